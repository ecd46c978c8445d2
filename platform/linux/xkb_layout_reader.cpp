/*
 * Reads the X server's keyboard layout names and turns the first one into a language code or a
 * QWERTZ yes or no. The free functions keep no state; the reader class puts a cache in front of
 * them. Its first layout() call with a display subscribes to change notices, whose handler only
 * raises a shared flag, and a raised flag makes the next call read the names again. language()
 * takes the same path.
 */
#include "platform/linux/xkb_layout_reader.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XKBrules.h>

#include <array>
#include <cstdlib>
#include <utility>

namespace qs {
namespace {

// Without a comma, find gives npos and the whole list is taken; ",nodeadkeys" gives an empty
// string, so the first layout is not paired with the second one's variant.
std::string firstItem(const char* list) {
  if (list == nullptr) return {};
  std::string_view all(list);
  return std::string(all.substr(0, all.find(',')));
}

struct LayoutLanguage {
  std::string_view layout;
  std::string_view language;
};

// XKB names layouts by country more often than by language; these are the languages their users
// type. Layouts not listed give no language rather than a guess.
constexpr std::array<LayoutLanguage, 58> layoutLanguages{{
    {"us", "en"},   {"gb", "en"},   {"au", "en"},   {"ie", "en"},   {"nz", "en"},   {"za", "en"},
    {"ng", "en"},   {"gh", "en"},   {"ke", "sw"},   {"ca", "fr"},   {"fr", "fr"},   {"be", "fr"},
    {"de", "de"},   {"at", "de"},   {"ch", "de"},   {"es", "es"},   {"latam", "es"}, {"it", "it"},
    {"pt", "pt"},   {"br", "pt"},   {"nl", "nl"},   {"se", "sv"},   {"no", "nb"},   {"dk", "da"},
    {"fi", "fi"},   {"is", "is"},   {"ee", "et"},   {"lv", "lv"},   {"lt", "lt"},   {"pl", "pl"},
    {"cz", "cs"},   {"sk", "sk"},   {"hu", "hu"},   {"si", "sl"},   {"hr", "hr"},   {"rs", "sr"},
    {"ba", "bs"},   {"mk", "mk"},   {"bg", "bg"},   {"ro", "ro"},   {"gr", "el"},   {"tr", "tr"},
    {"ru", "ru"},   {"ua", "uk"},   {"by", "be"},   {"kz", "kk"},   {"il", "he"},   {"ara", "ar"},
    {"ir", "fa"},   {"in", "hi"},   {"th", "th"},   {"vn", "vi"},   {"cn", "zh"},   {"tw", "zh"},
    {"jp", "ja"},   {"kr", "ko"},   {"epo", "eo"},  {"ge", "ka"},
}};

}  // namespace

std::optional<XkbLayout> readXkbLayout(Display* display) {
  if (display == nullptr) return std::nullopt;
  char* rulesFile = nullptr;
  XkbRF_VarDefsRec names{};
  if (!XkbRF_GetNamesProp(display, &rulesFile, &names)) return std::nullopt;
  XkbLayout result{firstItem(names.layout), firstItem(names.variant)};
  // The strings are the caller's to free, and result already holds its own copies. Fields the
  // property left out are still null from names{}, which free accepts.
  std::free(rulesFile);
  std::free(names.model);
  std::free(names.layout);
  std::free(names.variant);
  std::free(names.options);
  if (result.layout.empty()) return std::nullopt;
  return result;
}

// Variants are tested before the table, which has one language per layout: "ch" with
// "fr_nodeadkeys" matches the prefix and gives "fr", while plain "ch" falls through to "de".
std::string keyboardLanguageOfLayout(const XkbLayout& layout) {
  // The Swiss and Belgian layouts come in language variants.
  if (layout.layout == "ch" && layout.variant.rfind("fr", 0) == 0) return "fr";
  if (layout.layout == "be" && layout.variant.rfind("nl", 0) == 0) return "nl";
  if (layout.layout == "ca" && layout.variant == "eng") return "en";
  for (const LayoutLanguage& entry : layoutLanguages)
    if (entry.layout == layout.layout) return std::string(entry.language);
  return {};
}

// Looks at the layout alone: "ch" with variant "fr" counts, although its language is "fr".
bool isQwertzLayout(const XkbLayout& layout) {
  return layout.layout == "de" || layout.layout == "at" || layout.layout == "ch";
}

// The flag starts raised so that the first call reads.
XkbLayoutReader::XkbLayoutReader(std::shared_ptr<XConnection> connection)
    : connection_(std::move(connection)), stale_(std::make_shared<std::atomic<bool>>(true)) {}

XkbLayoutReader::~XkbLayoutReader() {
  if (handler_ != 0) connection_->removeEventHandler(handler_);
}

std::optional<XkbLayout> XkbLayoutReader::layout() {
  Display* d = connection_->display();
  if (d == nullptr) return std::nullopt;
  if (!selected_) {
    selected_ = true;
    int opcode = 0, errorBase = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(d, &opcode, &xkbEventBase_, &errorBase, &major, &minor)) {
      XkbSelectEvents(d, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                      XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    }
    // setxkbmap rewrites the rules names on the root window.
    XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    const Atom rulesNames = XInternAtom(d, "_XKB_RULES_NAMES", False);
    const int xkbBase = xkbEventBase_;
    // Captures the shared flag, not the reader; a negative base means there are no XKB events to
    // match.
    handler_ = connection_->addEventHandler([stale = stale_, rulesNames, xkbBase](const XEvent& e) {
      if (e.type == MappingNotify || (xkbBase >= 0 && e.type == xkbBase) ||
          (e.type == PropertyNotify && e.xproperty.atom == rulesNames))
        stale->store(true);
    });
  }
  connection_->drain();
  // Lowered before the read, so a notice handled during it still causes another. An absent result
  // is cached too, until the next notice.
  if (stale_->exchange(false)) cached_ = readXkbLayout(d);
  return cached_;
}

std::string XkbLayoutReader::language() {
  auto current = layout();
  return current ? keyboardLanguageOfLayout(*current) : std::string();
}

}  // namespace qs
