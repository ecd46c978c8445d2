#include "platform/linux/keymap_lender.h"

#include <X11/XKBlib.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "kit/base/clock.h"
#include "kit/base/diagnostic_log.h"
#include "platform/linux/x_connection.h"
#include "platform/linux/xkb_keymap.h"

namespace qs {

namespace {

constexpr const char* stateHeader = "quillspan-lent-key-codes 1";

std::uint64_t micros(std::chrono::microseconds d) { return static_cast<std::uint64_t>(d.count()); }

// Gives the code one group of two levels under the explicit alphabetic type, or (absent) no group at
// all, as a spare code has. Part of a checked() batch.
void writeCode(Display* d, XkbDescPtr xkb, KeyCode code, const std::optional<std::array<KeySym, 2>>& syms) {
  XkbMapChangesRec changes{};
  if (syms) {
    int types[XkbNumKbdGroups] = {XkbAlphabeticIndex, XkbAlphabeticIndex, XkbAlphabeticIndex, XkbAlphabeticIndex};
    if (XkbChangeTypesOfKey(xkb, code, 1, XkbGroup1Mask, types, &changes) != Success) return;
    KeySym* out = XkbResizeKeySyms(xkb, code, 2);
    if (out == nullptr) return;
    out[0] = (*syms)[0];
    out[1] = (*syms)[1];
    xkb->server->c_explicit[code] |= XkbExplicitKeyType1Mask;
  } else {
    if (XkbChangeTypesOfKey(xkb, code, 0, XkbAllGroupsMask, nullptr, &changes) != Success) return;
    xkb->server->c_explicit[code] &= static_cast<unsigned char>(~XkbExplicitKeyTypesMask);
  }
  changes.changed |= XkbKeySymsMask | XkbExplicitComponentsMask;
  changes.first_key_sym = code;
  changes.num_key_syms = 1;
  changes.first_key_explicit = code;
  changes.num_key_explicit = 1;
  XkbChangeMap(d, xkb, &changes);
}

bool carries(const XkbKeymap& map, KeyCode code, const std::array<KeySym, 2>& syms) {
  bool oneGroup = false;
  const auto [first, second] = map.firstGroup(code, &oneGroup);
  return oneGroup && first == syms[0] && second == syms[1];
}

// The codes and what they carried, as the state file names them; nothing for a file that is not one.
std::map<KeyCode, std::array<KeySym, 2>> readState(const std::string& path) {
  std::map<KeyCode, std::array<KeySym, 2>> out;
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line != stateHeader) return {};
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    unsigned int code = 0;
    unsigned long first = 0, second = 0;
    if (!(fields >> word >> code >> std::hex >> first >> second) || word != "code" || code < 8 || code > 255) return {};
    out[static_cast<KeyCode>(code)] = {first, second};
  }
  return out;
}

std::mutex registryLock;
std::map<std::string, std::weak_ptr<KeymapLender>>& registry() {
  static auto* lenders = new std::map<std::string, std::weak_ptr<KeymapLender>>();
  return *lenders;
}

}  // namespace

std::array<KeySym, 2> KeymapLender::Lent::written() const {
  return {syms[0] != NoSymbol ? syms[0] : syms[1], syms[1] != NoSymbol ? syms[1] : syms[0]};
}

std::shared_ptr<KeymapLender> KeymapLender::forDisplay(const std::string& displayName, const std::string& stateFile) {
  std::lock_guard guard(registryLock);
  std::weak_ptr<KeymapLender>& entry = registry()[displayName];
  if (auto existing = entry.lock()) return existing;
  std::shared_ptr<KeymapLender> made(new KeymapLender(displayName, stateFile));
  entry = made;
  return made;
}

KeymapLender::KeymapLender(std::string displayName, std::string stateFile)
    : displayName_(std::move(displayName)), stateFile_(std::move(stateFile)) {}

KeymapLender::~KeymapLender() {
  // The last injector let go: whatever it left lent goes back now.
  close();
}

int KeymapLender::recover(const std::string& displayName, const std::string& stateFile) {
  const auto named = readState(stateFile);
  int returned = 0;
  if (!named.empty()) {
    const auto connection = XConnection::create(displayName);
    Display* d = connection->display();
    if (d == nullptr) return 0;  // the file stays for a start that has a display
    if (const auto map = XkbKeymap::read(d)) {
      connection->checked([&](Display* display) {
        for (const auto& [code, syms] : named) {
          if (!carries(*map, code, syms)) continue;  // someone else's since
          writeCode(display, map->description(), code, std::nullopt);
          ++returned;
        }
      });
    }
    if (returned > 0) diagnosticLog("input: key codes lent by an earlier run given back");
  }
  ::unlink(stateFile.c_str());
  return returned;
}

_XDisplay* KeymapLender::display() {
  if (!connection_) connection_ = XConnection::create(displayName_);
  if (connection_->lost()) return nullptr;
  return connection_->display();
}

bool KeymapLender::idle(const Lent& lent, int level, std::uint64_t now) const {
  const auto l = static_cast<std::size_t>(level);
  // A free level carries the other level's character: it is in use while that one is.
  if (lent.syms[l] == NoSymbol && lent.holds[1 - l] > 0) return false;
  return lent.holds[l] == 0 && now >= lent.lastUse[l] + micros(hold);
}

KeymapLender::Loan KeymapLender::lend(const std::vector<char32_t>& characters) {
  std::lock_guard guard(lock_);
  Loan loan;
  Display* d = closed_ ? nullptr : display();
  const std::optional<XkbKeymap> map = d != nullptr ? XkbKeymap::read(d) : std::nullopt;
  if (!map) {
    loan.impossible = true;
    return loan;
  }
  // Codes someone else changed are theirs now.
  for (auto it = lent_.begin(); it != lent_.end();) {
    it = carries(*map, it->first, it->second.written()) ? std::next(it) : lent_.erase(it);
  }
  std::vector<KeyCode> spares = map->spareCodes();
  loan.impossible = spares.empty() && lent_.empty();
  const std::uint64_t now = monotonicMicros();
  std::set<Slot, bool (*)(const Slot&, const Slot&)> fresh([](const Slot& a, const Slot& b) {
    return a.code != b.code ? a.code < b.code : a.level < b.level;
  });
  std::map<KeyCode, std::array<KeySym, 2>> before;  // the codes this loan changes, as they were
  auto take = [&](char32_t c, KeySym sym, KeyCode code, int level) {
    Lent& l = lent_[code];
    if (before.count(code) == 0) before[code] = l.syms;
    l.syms[static_cast<std::size_t>(level)] = sym;
    l.holds[static_cast<std::size_t>(level)] += 1;
    fresh.insert(Slot{code, level});
    loan.slots[c] = Slot{code, level};
  };
  for (const char32_t c : characters) {
    if (loan.slots.count(c) != 0) continue;
    const KeySym sym = XkbKeymap::keysymFor(c);
    // A slot that carries it already.
    bool found = false;
    for (auto& [code, l] : lent_) {
      for (int level = 0; level < 2 && !found; ++level) {
        if (l.syms[static_cast<std::size_t>(level)] != sym) continue;
        l.holds[static_cast<std::size_t>(level)] += 1;
        loan.slots[c] = Slot{code, level};
        loan.changedAt = std::max(loan.changedAt, l.changedAt);
        found = true;
      }
      if (found) break;
    }
    if (found) continue;
    // A free second level, then a spare code: what the other level carries stays as it is.
    // A code carrying one character carries it on both levels, and key events may have used the
    // copy: its second level is free once they are `hold` old, or when it was lent in this loan.
    std::optional<KeyCode> free;
    for (const auto& [code, l] : lent_) {
      if (l.syms[1] == NoSymbol && (fresh.count(Slot{code, 0}) != 0 || idle(l, 1, now))) {
        free = code;
        break;
      }
    }
    if (free) {
      take(c, sym, *free, 1);
      continue;
    }
    if (!spares.empty()) {
      const KeyCode code = spares.front();
      spares.erase(spares.begin());
      take(c, sym, code, 0);
      continue;
    }
    // The least recently used slot that is idle.
    std::optional<Slot> oldest;
    for (const auto& [code, l] : lent_) {
      for (int level = 0; level < 2; ++level) {
        if (!idle(l, level, now) || fresh.count(Slot{code, level}) != 0) continue;
        if (!oldest || l.lastUse[static_cast<std::size_t>(level)] <
                           lent_.at(oldest->code).lastUse[static_cast<std::size_t>(oldest->level)]) {
          oldest = Slot{code, level};
        }
      }
    }
    if (!oldest) break;  // every slot is in use: the rest waits
    take(c, sym, oldest->code, oldest->level);
  }
  if (before.empty()) return loan;

  // Named in the state file before the keymap carries them.
  writeState();
  const XkbDescPtr xkb = map->description();
  const int error = connection_->checked([&](Display* display) {
    for (const auto& entry : before) writeCode(display, xkb, entry.first, lent_.at(entry.first).written());
  });
  if (error != Success) {
    // Nothing of this loan's changes counts: its new slots are dropped, the codes forgotten unless
    // the server kept what they carried before.
    diagnosticLog("input: the keymap refused a lent key code");
    for (const auto& [code, syms] : before) {
      Lent& l = lent_.at(code);
      for (int level = 0; level < 2; ++level) {
        if (fresh.count(Slot{code, level}) == 0) continue;
        l.holds[static_cast<std::size_t>(level)] -= 1;
        l.syms[static_cast<std::size_t>(level)] = syms[static_cast<std::size_t>(level)];
      }
      if (l.syms[0] == NoSymbol && l.syms[1] == NoSymbol) lent_.erase(code);
    }
    for (auto it = loan.slots.begin(); it != loan.slots.end();) {
      it = fresh.count(it->second) != 0 ? loan.slots.erase(it) : std::next(it);
    }
    writeState();
    return loan;
  }
  for (const Slot& s : fresh) lent_.at(s.code).lastUse[static_cast<std::size_t>(s.level)] = now;
  const std::uint64_t changed = monotonicMicros();
  for (const auto& entry : before) lent_.at(entry.first).changedAt = changed;
  for (const auto& [c, slot] : loan.slots) {
    (void)c;
    loan.changedAt = std::max(loan.changedAt, lent_.at(slot.code).changedAt);
  }
  return loan;
}

void KeymapLender::release(const Loan& loan) {
  std::lock_guard guard(lock_);
  const std::uint64_t now = monotonicMicros();
  for (const auto& [c, slot] : loan.slots) {
    (void)c;
    const auto it = lent_.find(slot.code);
    if (it == lent_.end()) continue;
    const auto level = static_cast<std::size_t>(slot.level);
    if (it->second.holds[level] > 0) it->second.holds[level] -= 1;
    it->second.lastUse[level] = now;
    if (it->second.syms[1 - level] == NoSymbol) it->second.lastUse[1 - level] = now;  // the copy
  }
}

std::set<KeyCode> KeymapLender::lentCodes() const {
  std::lock_guard guard(lock_);
  std::set<KeyCode> out;
  for (const auto& entry : lent_) out.insert(entry.first);
  return out;
}

std::chrono::microseconds KeymapLender::untilFree() const {
  std::lock_guard guard(lock_);
  const std::uint64_t now = monotonicMicros();
  std::uint64_t earliest = now + micros(hold);
  for (const auto& [code, l] : lent_) {
    (void)code;
    for (std::size_t level = 0; level < 2; ++level) {
      if (l.holds[level] == 0) earliest = std::min(earliest, l.lastUse[level] + micros(hold));
    }
  }
  return std::chrono::microseconds(std::max<std::uint64_t>(earliest, now + 1000) - now);
}

std::chrono::microseconds KeymapLender::untilIdle() const {
  std::lock_guard guard(lock_);
  const std::uint64_t now = monotonicMicros();
  std::uint64_t latest = now;
  for (const auto& [code, l] : lent_) {
    (void)code;
    for (std::size_t level = 0; level < 2; ++level) {
      if (l.holds[level] == 0) latest = std::max(latest, l.lastUse[level] + micros(hold));
    }
  }
  return std::chrono::microseconds(latest - now);
}

void KeymapLender::tidy() {
  std::lock_guard guard(lock_);
  const std::uint64_t now = monotonicMicros();
  std::vector<KeyCode> idleCodes;
  for (const auto& [code, l] : lent_) {
    if (idle(l, 0, now) && idle(l, 1, now)) idleCodes.push_back(code);
  }
  giveBack(idleCodes);
}

void KeymapLender::close() {
  std::lock_guard guard(lock_);
  closed_ = true;
  std::vector<KeyCode> all;
  for (const auto& entry : lent_) all.push_back(entry.first);
  giveBack(all);
}

void KeymapLender::giveBack(const std::vector<KeyCode>& codes) {
  if (codes.empty()) return;
  Display* d = connection_ ? display() : nullptr;
  const std::optional<XkbKeymap> map = d != nullptr ? XkbKeymap::read(d) : std::nullopt;
  if (map) {
    connection_->checked([&](Display* display) {
      for (const KeyCode code : codes) {
        if (carries(*map, code, lent_.at(code).written())) writeCode(display, map->description(), code, std::nullopt);
      }
    });
  }
  for (const KeyCode code : codes) lent_.erase(code);
  writeState();
}

// Written whole and renamed into place. Not synced: the file only has to outlive this process, and
// the keymap it describes does not outlive a power cut (the X server starts afresh).
void KeymapLender::writeState() {
  if (stateFile_.empty()) return;
  if (lent_.empty()) {
    ::unlink(stateFile_.c_str());
    return;
  }
  std::string text = std::string(stateHeader) + "\n";
  for (const auto& [code, l] : lent_) {
    const auto syms = l.written();
    char line[64];
    std::snprintf(line, sizeof line, "code %u %lx %lx\n", static_cast<unsigned>(code),
                  static_cast<unsigned long>(syms[0]), static_cast<unsigned long>(syms[1]));
    text += line;
  }
  const std::string temporary = stateFile_ + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || ::rename(temporary.c_str(), stateFile_.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace qs
