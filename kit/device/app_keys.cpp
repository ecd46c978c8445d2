/*
 * Looks up a list of keyboard shortcuts by application bundle identifier. The whole table is built
 * on first use and never changes afterwards, so the references that defaultKeys() and keys()
 * return stay valid until static objects are destroyed. An application's own list replaces the
 * defaults instead of adding to them. Without an identifier, or with one the table does not hold,
 * keys() falls back to the defaults; hasKeys() tells the two cases apart.
 */
#include "kit/device/app_keys.h"

#include <map>

namespace qs::AppKeys {
namespace {

using K = MacKey;
// Default-constructed, to stand for a key pressed without modifiers.
const KeyModifiers none;
const KeyModifiers cmd = KeyModifiers::command;
const KeyModifiers opt = KeyModifiers::option;
const KeyModifiers ctrl = KeyModifiers::control;
const KeyModifiers shift = KeyModifiers::shift;

// std::less<> lets the map be searched with a string_view directly, without building a std::string
// for each lookup.
struct Table {
  std::vector<AppKey> defaults;
  std::map<std::string, std::vector<AppKey>, std::less<>> byBundle;
};

const Table& table() {
  // A function-local static is initialised once even when several threads make the first call
  // together; the lambda lets it be filled step by step and still be const.
  static const Table built = [] {
    Table t;
    // Each row holds a title, a symbol name, a key and its modifiers. Rows may share a key when
    // the modifiers differ: Undo and Redo are both Z, and only Shift separates them.
    t.defaults = {
        {"Copy", "doc.on.doc", K::c, cmd},
        {"Undo", "arrow.uturn.backward", K::z, cmd},
        {"Redo", "arrow.uturn.forward", K::z, cmd | shift},
        {"Close Window", "xmark.square", K::w, cmd},
        {"Save", "square.and.arrow.down", K::s, cmd},
        {"Find", "magnifyingglass", K::f, cmd},
    };
    // Since the defaults are not merged in, a browser offers just these eight rows: Find is
    // repeated here, while Copy, Undo and Save are absent. Command-W is kept as well but titled
    // Close Tab instead of Close Window.
    const std::vector<AppKey> browsers = {
        {"New Tab", "plus.square.on.square", K::t, cmd},
        {"Close Tab", "xmark.square", K::w, cmd},
        {"Address Bar", "link", K::l, cmd},
        {"Back", "chevron.backward", K::leftBracket, cmd},
        {"Forward", "chevron.forward", K::rightBracket, cmd},
        {"Reload", "arrow.clockwise", K::r, cmd},
        {"Find", "magnifyingglass", K::f, cmd},
        {"Reopen Tab", "arrow.uturn.backward.square", K::t, cmd | shift},
    };
    // Most of these use Control because they address the shell or the terminal line, not the
    // application's menus. The modifier matters: Control-C interrupts the running program, whereas
    // Command-C is Copy in the defaults, and Control-R searches the history where Command-R
    // reloads a browser page.
    const std::vector<AppKey> terminals = {
        {"Interrupt", "stop.circle", K::c, ctrl},
        {"Clear", "eraser", K::k, cmd},
        {"New Tab", "plus.square.on.square", K::t, cmd},
        {"End of Input", "arrow.down.to.line", K::d, ctrl},
        {"Search History", "clock.arrow.circlepath", K::r, ctrl},
        {"Line Start", "arrow.left.to.line", K::a, ctrl},
        {"Line End", "arrow.right.to.line", K::e, ctrl},
        {"Paste", "doc.on.clipboard", K::v, cmd},
    };
    // Quick Open and Command Palette share P and differ only in Shift. The last two rows use
    // Control, not Command.
    const std::vector<AppKey> editors = {
        {"Save", "square.and.arrow.down", K::s, cmd},
        {"Quick Open", "doc.text.magnifyingglass", K::p, cmd},
        {"Command Palette", "command.square", K::p, cmd | shift},
        {"Find", "magnifyingglass", K::f, cmd},
        {"Comment", "text.bubble", K::slash, cmd},
        {"Toggle Terminal", "terminal", K::grave, ctrl},
        {"Go Back", "chevron.backward", K::minus, ctrl},
    };
    // Each identifier gets its own copy of the list. emplace() leaves an existing entry alone, so
    // if an identifier were listed twice, the first list would win without any error; a new one
    // must not already appear elsewhere in the table.
    for (const char* id : {"com.apple.Safari", "com.google.Chrome", "company.thebrowser.Browser",
                           "org.mozilla.firefox", "com.microsoft.edgemac", "com.brave.Browser"}) {
      t.byBundle.emplace(id, browsers);
    }
    for (const char* id : {"com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable",
                           "com.mitchellh.ghostty"}) {
      t.byBundle.emplace(id, terminals);
    }
    for (const char* id : {"com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92", "dev.zed.Zed"}) {
      t.byBundle.emplace(id, editors);
    }
    // Separate from the editors' list because the same action can have another shortcut here: Go
    // Back is Command-Control-Left instead of Control-Minus.
    t.byBundle.emplace("com.apple.dt.Xcode", std::vector<AppKey>{
                                                 {"Run", "play.fill", K::r, cmd},
                                                 {"Stop", "stop.fill", K::period, cmd},
                                                 {"Build", "hammer", K::b, cmd},
                                                 {"Test", "checkmark.diamond", K::u, cmd},
                                                 {"Open Quickly", "doc.text.magnifyingglass", K::o, cmd | shift},
                                                 {"Find in Project", "magnifyingglass", K::f, cmd | shift},
                                                 {"Comment", "text.bubble", K::slash, cmd},
                                                 {"Go Back", "chevron.backward", K::left, cmd | ctrl},
                                             });
    // Quick Look is the one row in the table without a modifier, a bare Space. New Window and New
    // Folder share N and are told apart by Shift.
    t.byBundle.emplace("com.apple.finder", std::vector<AppKey>{
                                               {"New Window", "macwindow.badge.plus", K::n, cmd},
                                               {"New Folder", "folder.badge.plus", K::n, cmd | shift},
                                               {"Go to Folder", "arrow.right.doc.on.clipboard", K::g, cmd | shift},
                                               {"Quick Look", "eye", K::space, none},
                                               {"Get Info", "info.circle", K::i, cmd},
                                               {"Move to Trash", "trash", K::deleteKey, cmd},
                                               {"Enclosing Folder", "arrow.up", K::up, cmd},
                                           });
    // Titles and shortcuts have meaning only within their own list. Forward here passes a message
    // on with Command-Shift-F, while in a browser it is navigation with Command-]; Command-Shift-N
    // is Get Mail here and New Folder in the Finder's list.
    t.byBundle.emplace("com.apple.mail", std::vector<AppKey>{
                                             {"New Message", "square.and.pencil", K::n, cmd},
                                             {"Reply", "arrowshape.turn.up.left", K::r, cmd},
                                             {"Reply All", "arrowshape.turn.up.left.2", K::r, cmd | shift},
                                             {"Forward", "arrowshape.turn.up.right", K::f, cmd | shift},
                                             {"Send", "paperplane", K::d, cmd | shift},
                                             {"Archive", "archivebox", K::a, cmd | ctrl},
                                             {"Get Mail", "arrow.clockwise", K::n, cmd | shift},
                                         });
    // Search takes Option as well as Command, unlike the Find rows elsewhere, which use plain
    // Command-F.
    t.byBundle.emplace("com.apple.Notes", std::vector<AppKey>{
                                              {"New Note", "square.and.pencil", K::n, cmd},
                                              {"Checklist", "checklist", K::l, cmd | shift},
                                              {"Bold", "bold", K::b, cmd},
                                              {"Title", "textformat.size", K::t, cmd | shift},
                                              {"Search", "magnifyingglass", K::f, cmd | opt},
                                          });
    // Undo is repeated from the defaults, which would otherwise be lost once this application has
    // a list of its own.
    t.byBundle.emplace("com.apple.iWork.Keynote", std::vector<AppKey>{
                                                      {"Play", "play.rectangle", K::p, cmd | opt},
                                                      {"New Slide", "plus.rectangle", K::n, cmd | shift},
                                                      {"Duplicate", "plus.square.on.square", K::d, cmd},
                                                      {"Group", "square.on.square.dashed", K::g, cmd | opt},
                                                      {"Undo", "arrow.uturn.backward", K::z, cmd},
                                                  });
    // Save, Find and Undo are repeated for the same reason. Command-D fills down here, though it
    // duplicates in the list above.
    t.byBundle.emplace("com.microsoft.Excel", std::vector<AppKey>{
                                                  {"Save", "square.and.arrow.down", K::s, cmd},
                                                  {"Edit Cell", "pencil", K::u, ctrl},
                                                  {"Sum", "sum", K::t, cmd | shift},
                                                  {"Fill Down", "arrow.down.square", K::d, cmd},
                                                  {"Find", "magnifyingglass", K::f, cmd},
                                                  {"Undo", "arrow.uturn.backward", K::z, cmd},
                                              });
    return t;
  }();
  return built;
}

}  // namespace

const std::vector<AppKey>& defaultKeys() { return table().defaults; }

// Tells whether keys() would return a list made for this application, which its result alone does
// not show. A missing identifier gives false, and is tested first because dereferencing an empty
// optional is undefined.
bool hasKeys(std::optional<std::string_view> bundleID) {
  return bundleID && table().byBundle.find(*bundleID) != table().byBundle.end();
}

const std::vector<AppKey>& keys(std::optional<std::string_view> bundleID) {
  if (!bundleID) return defaultKeys();
  // The match is exact and case-sensitive: "com.apple.Safari" finds the browser list,
  // "com.apple.safari" gets the defaults.
  const auto found = table().byBundle.find(*bundleID);
  // Both arms are lvalues of the same const vector type, so the result refers into the table and
  // nothing is copied. An arm that produced a temporary would leave the caller with a dangling
  // reference.
  return found == table().byBundle.end() ? defaultKeys() : found->second;
}

}  // namespace qs::AppKeys
