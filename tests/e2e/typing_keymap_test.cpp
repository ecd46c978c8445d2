// Typed text through the real host leaves the desktop's keymap as it found it: a host asked to quit
// while it types gives every key code it lent back before it ends, and one killed while it types
// leaves them lent until its next start gives them back.
#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include "kit/base/utf8.h"
#include "tests/e2e/e2e_world.h"
// After the test's own headers: Xlib defines Status, None and Bool as macros.
#include <X11/Xlib.h>

namespace qs::test {
namespace {

using namespace std::chrono_literals;

// The key codes that carry nothing on any level (the keymap's spare codes), read on a connection of
// their own; empty when the display cannot be opened.
std::vector<int> spareCodes(const std::string& displayName) {
  Display* d = XOpenDisplay(displayName.c_str());
  if (d == nullptr) return {};
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(d, &min, &max);
  KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per);
  std::vector<int> spares;
  for (int code = min; syms != nullptr && code <= max; ++code) {
    bool empty = true;
    for (int l = 0; l < per; ++l) empty = empty && syms[(code - min) * per + l] == NoSymbol;
    if (empty) spares.push_back(code);
  }
  if (syms != nullptr) XFree(syms);
  XCloseDisplay(d);
  return spares;
}

// The longest text message, of far more different letters off the layout than the spare codes
// carry: codes are lent all along while it is typed.
std::string offLayoutLetters() {
  std::string text;
  for (int i = 0; i < 4000; ++i) {
    const int letter = i % 56;
    appendUtf8(text, letter < 32 ? U'\u0430' + static_cast<char32_t>(letter) : U'\u03b1' + static_cast<char32_t>(letter - 32));
  }
  return text;
}

class TypingKeymap : public testing::Test {
 protected:
  static void SetUpTestSuite() { world = new E2eWorld; }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // The test before may have ended the host: started again, it is found once it takes connections
    // (the announcement of the one before may linger a moment).
    if (world->host && !world->host->running() && world->startHost()) {
      EXPECT_TRUE(waitUntil([] {
        std::string why;
        const std::uint16_t port = world->discover(why);
        return port != 0 && acceptsConnections(port);
      }, 30s)) << "the restarted host does not take connections";
    }
    ASSERT_EQ(world->error(), "");
  }
  void TearDown() override {
    if (HasFailure() && world->host) std::cerr << "host output:\n" << world->host->output() << "\n";
  }

  // A newly paired phone whose text is being typed, once the host has lent some of the spare codes.
  static std::string typing(std::unique_ptr<RemoteDevice>& phone, const std::string& name, std::size_t spares) {
    std::string why;
    const std::uint16_t port = world->discover(why);
    if (port == 0) return why;
    phone = std::make_unique<RemoteDevice>(name);
    if (auto failed = world->pairAsPerson(*phone, port); !failed.empty()) return failed;
    if (!phone->send(ControlMessage::Text{offLayoutLetters()})) return "the text could not be sent";
    const bool lent = waitUntil([&] { return spareCodes(world->desktop.display()).size() < spares; }, 10s);
    return lent ? "" : "no key code was lent";
  }

  static E2eWorld* world;
};

E2eWorld* TypingKeymap::world = nullptr;

TEST_F(TypingKeymap, AHostThatQuitsWhileItTypesGivesEveryLentCodeBack) {
  const std::vector<int> spares = spareCodes(world->desktop.display());
  ASSERT_FALSE(spares.empty());
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(typing(phone, "Typing Phone", spares.size()), "");

  ASSERT_TRUE(world->host->signal(SIGTERM));
  const auto code = world->host->waitExit(20s);
  ASSERT_TRUE(code) << "the host did not end";
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(spareCodes(world->desktop.display()), spares);
  phone->disconnect();
}

TEST_F(TypingKeymap, AHostKilledWhileItTypesHasItsLentCodesGivenBackAtTheNextStart) {
  const std::vector<int> spares = spareCodes(world->desktop.display());
  ASSERT_FALSE(spares.empty());
  std::unique_ptr<RemoteDevice> phone;
  ASSERT_EQ(typing(phone, "Crashing Phone", spares.size()), "");

  ASSERT_TRUE(world->host->signal(SIGKILL));
  ASSERT_EQ(world->host->waitExit(10s), 128 + SIGKILL);
  phone->disconnect();
  ASSERT_LT(spareCodes(world->desktop.display()).size(), spares.size()) << "the killed host left nothing lent";

  ASSERT_TRUE(world->startHost());
  EXPECT_TRUE(waitUntil([&] { return spareCodes(world->desktop.display()) == spares; }, 20s))
      << "the codes the killed host lent were not given back";
}

}  // namespace
}  // namespace qs::test
