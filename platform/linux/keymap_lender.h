#pragma once
// Lends the keymap's spare key codes characters it has no key for, on behalf of every injector of one
// X display (the session's and each assistant reply's): one lender per display, so that a code one of
// them is typing on is never taken by another.
//
// Contract. lend() gives each asked character a slot, one of the two levels of a lent code, and holds
// it until release(); a held slot never changes. A lent code carries its characters in one group
// (every active group wraps to it) under the explicit two-level alphabetic type: Shift and Lock are
// both consumed, so neither Caps Lock nor a client's capitalisation changes what arrives, and the
// injector picks the level with XkbKeymap::pressFor. A code that carries one character carries it on
// both levels. Slots keep their characters across loans, so the next text finds them lent already.
// A slot takes another character, and a code goes back to the keymap (tidy), only once no loan holds
// it and the last key event on it went through the server `hold` ago: a client looks a key event up
// in the keymap of when it handles it, not of when it was sent. Codes someone else changed since are
// not given back (nor used).
//
// Crashes. Every code is named in the state file (owner-only; the host's state folder) before it is
// lent and left out once it is back; recover() at the next start gives back every code the file names
// that still carries what was lent. close() (quit) gives every code back at once and lends nothing
// more.
//
// Thread safety: every member may be called from any thread; one lock guards the lender and its own X
// connection, which opens at the first lend. Injectors type one batch at a time (typingTurn).

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

struct _XDisplay;

namespace qs {

class XConnection;


class KeymapLender {
 public:
  // An X key code and keysym (Xlib's KeyCode and KeySym), without Xlib's macros in this header.
  using KeyCode = std::uint8_t;
  using KeySym = unsigned long;

  // How long a code keeps its characters after the server sent the last key event that used it on
  // to clients. A client that handles a key event later than this after its code changed again reads
  // the later character; text waits for it only when every slot carries a character already.
  static constexpr std::chrono::milliseconds hold{1000};

  struct Slot {
    KeyCode code = 0;
    int level = 0;  // 0 or 1
    friend bool operator==(const Slot&, const Slot&) = default;
  };
  struct Loan {
    std::map<char32_t, Slot> slots;  // the characters that have a slot; the others wait (untilFree)
    // When a code of its slots last changed (monotonicMicros), for this loan or another: key events
    // on it wait for clients to reload the keymap.
    std::uint64_t changedAt = 0;
    bool impossible = false;  // no code can ever carry anything (none is spare)
  };

  // The lender of the display (empty: $DISPLAY), made at the first call and shared until the last
  // holder lets go. The first caller's state file counts; empty: none is written.
  static std::shared_ptr<KeymapLender> forDisplay(const std::string& displayName, const std::string& stateFile = {});
  // At start, before any lender of the display lends: gives back what the state file names and still
  // carries what was lent, then removes the file. Answers how many codes went back.
  static int recover(const std::string& displayName, const std::string& stateFile);

  ~KeymapLender();
  KeymapLender(const KeymapLender&) = delete;
  KeymapLender& operator=(const KeymapLender&) = delete;

  // Slots for as many of the characters as can have one now, in their order; each held until release.
  Loan lend(const std::vector<char32_t>& characters);
  // Ends the holds of a loan; its key events went through the server just now.
  void release(const Loan& loan);
  // The codes lent now: their characters are the lender's to hand out.
  std::set<KeyCode> lentCodes() const;
  // Until a slot may take another character (at least a millisecond).
  std::chrono::microseconds untilFree() const;
  // Until every slot no loan holds may go back (0: none is waiting).
  std::chrono::microseconds untilIdle() const;
  // Gives back every code no loan holds whose slots are idle.
  void tidy();
  // Gives every code back now and lends nothing more.
  void close();
  // The display's turn to type: an injector holds it from reading the keyboard's state until the
  // server has taken its batch of key events, so the modifier keys one injector holds down never
  // reach another's keys, nor the state it reads.
  std::unique_lock<std::mutex> typingTurn() { return std::unique_lock<std::mutex>(turn_); }

 private:
  struct Lent {
    std::array<KeySym, 2> syms{0, 0};  // 0 (NoSymbol): a free level
    std::array<int, 2> holds{0, 0};
    std::array<std::uint64_t, 2> lastUse{0, 0};
    std::uint64_t changedAt = 0;
    // What the code carries on its two levels (a single character on both).
    std::array<KeySym, 2> written() const;
  };

  KeymapLender(std::string displayName, std::string stateFile);
  ::_XDisplay* display();
  bool idle(const Lent& lent, int level, std::uint64_t now) const;
  // Gives back the codes (those still carrying what was lent) and forgets them.
  void giveBack(const std::vector<KeyCode>& codes);
  void writeState();

  const std::string displayName_;
  const std::string stateFile_;
  mutable std::mutex lock_;
  std::mutex turn_;  // never taken while lock_ is held
  std::shared_ptr<XConnection> connection_;
  std::map<KeyCode, Lent> lent_;
  bool closed_ = false;
};

}  // namespace qs
