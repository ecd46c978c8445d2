#include "host/assistant/assistant_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_accessibility.h"
#include "tests/support/fake_window_manager.h"
#include "tests/support/virtual_assistant_clock.h"

namespace qs {
namespace {

using Node = FakeAccessibility::NodeRef;
using Rect = Accessibility::Rect;

const std::string RS = "\x1e";

Node titled(std::string role, std::string title, std::optional<Rect> frame = std::nullopt) {
  Node n = FakeAccessibility::node(std::move(role));
  n->title = std::move(title);
  n->frame = frame;
  return n;
}

Node speakerHeading(std::string text) {
  Node n = titled("AXHeading", std::move(text));
  n->classes = {"sr-only"};
  n->children = {FakeAccessibility::text("AXStaticText", "nested")};
  return n;
}

Node staticText(std::string s) { return FakeAccessibility::text("AXStaticText", std::move(s)); }

Node article(std::vector<Node> children) {
  Node n = FakeAccessibility::node("AXGroup", std::move(children));
  n->subrole = "AXDocumentArticle";
  return n;
}

class AssistantReaderTest : public ::testing::Test {
 protected:
  AssistantReaderTest() { ax.clock = &clock; }

  // One application with the given windows; window 10 is listed with bounds and title.
  void addApp(std::string id, std::string name, std::vector<Node> appWindows,
              std::optional<Rect> bounds = std::nullopt, std::string title = "Claude") {
    ax.addApplication(42, {std::move(id), std::move(name)}, std::move(appWindows));
    ax.windowInfos[10] = {42, bounds, std::move(title)};
  }

  std::string readWindow(std::uint32_t number = 10, long budget = 12000) {
    const auto t = reader.target(number);
    if (!t) return "<no target>";
    return reader.read(*t, budget, 1.5);
  }

  FakeAccessibility ax;
  VirtualAssistantClock clock;
  FakeWindowManager windows;
  AssistantReader reader{ax, &windows, clock};
};

TEST_F(AssistantReaderTest, ChoosesTheWindowByFrameThenTitleThenFirst) {
  const Rect listed{100, 100, 800, 600};
  struct Case {
    const char* name;
    Rect firstFrame;
    std::optional<Rect> bounds;
    std::string listedTitle;
    std::string expectedTitle;
  };
  const Case cases[] = {
      {"WithinTolerance", {102.9, 97.1, 802.9, 597.1}, listed, "Second", "First"},
      {"ThreePointsOffFallsBackToTitle", {103, 100, 800, 600}, listed, "Second", "Second"},
      {"NoBoundsTitle", {100, 100, 800, 600}, std::nullopt, "Second", "Second"},
      {"NothingMatchesTakesFirst", {0, 0, 10, 10}, listed, "Other", "First"},
  };
  for (const Case& c : cases) {
    FakeAccessibility fresh;
    fresh.addApplication(42, {"com.anthropic.claudefordesktop", "Claude"},
                         {titled("AXWindow", "First", c.firstFrame), titled("AXWindow", "Second", Rect{0, 0, 1, 1})});
    fresh.windowInfos[10] = {42, c.bounds, c.listedTitle};
    AssistantReader r(fresh, nullptr, clock);
    const auto t = r.target(10);
    ASSERT_TRUE(t) << c.name;
    EXPECT_EQ(t->title, c.expectedTitle) << c.name;
    EXPECT_EQ(t->pid, 42) << c.name;
    EXPECT_EQ(t->bundleID, "com.anthropic.claudefordesktop") << c.name;
  }
}

TEST_F(AssistantReaderTest, EqualTitlesTakeTheFirstAndTheTitleComesFromTheWindow) {
  Node a = titled("AXWindow", "Chat");
  Node b = titled("AXWindow", "Chat");
  addApp("claude", "Claude", {a, b}, std::nullopt, "Chat");
  const auto t = reader.target(10);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->window, a);

  // Chosen by frame: an empty window title still counts as its title; without one, the listed title.
  a->frame = Rect{0, 0, 500, 400};
  ax.windowInfos[10].bounds = a->frame;
  a->title = "";
  EXPECT_EQ(reader.target(10)->title, "");
  a->title.reset();
  EXPECT_EQ(reader.target(10)->title, "Chat");
}

TEST_F(AssistantReaderTest, ResolvesOnlyWindowsTheListMarksAsAssistants) {
  const std::string longTitle(119, 'x');
  const std::string cutTitle(113, 'x');
  struct Case {
    const char* name;
    std::string id;
    std::string app;
    std::string title;
    bool resolves;
  };
  const Case cases[] = {
      {"assistant app", "com.anthropic.claudefordesktop", "Claude", "New chat", true},
      {"assistant app by its name", "org.example.app", "ChatGPT", "anything", true},
      {"browser tab naming an assistant", "firefox-esr", "Firefox", "Claude \u2014 Mozilla Firefox", true},
      {"terminal running an assistant", "gnome-terminal-server", "Terminal", "\u2733 Fix the tests", true},
      {"editor running an assistant", "code", "Code", "gemini \u2013 project", true},
      {"browser tab", "firefox-esr", "Firefox", "Inbox (3) - Webmail \u2014 Mozilla Firefox", false},
      {"browser named like an assistant", "chromium", "claude", "Online Banking - Chromium", false},
      {"terminal", "gnome-terminal-server", "Terminal", "~/src", false},
      {"password manager", "org.keepassxc.keepassxc", "KeePassXC", "Passwords.kdbx", false},
      {"mail", "thunderbird", "Thunderbird", "Inbox", false},
      {"never an assistant", "com.raycast.macos", "claude", "Claude", false},
      // The list shows 120 characters of a title: a word beyond them is not in the list either.
      {"assistant named past the listed title", "firefox-esr", "Firefox", longTitle + " claude", false},
      {"assistant ending the listed title", "firefox-esr", "Firefox", cutTitle + " claudette", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAccessibility fresh;
    fresh.addApplication(42, {c.id, c.app}, {titled("AXWindow", c.title)});
    fresh.windowInfos[10] = {42, std::nullopt, c.title};
    AssistantReader r(fresh, nullptr, clock);
    EXPECT_EQ(r.target(10).has_value(), c.resolves);
    if (!c.resolves) EXPECT_TRUE(fresh.log.empty()) << "the program was touched";
  }
}

// The title that decides is the window's title now, not the one listed earlier: a browser that
// switched from the assistant's tab to another is no longer readable.
TEST_F(AssistantReaderTest, ABrowserThatLeftTheAssistantsTabIsGone) {
  addApp("chromium", "Chromium", {titled("AXWindow", "Claude - Chromium")}, std::nullopt, "Claude - Chromium");
  ASSERT_TRUE(reader.target(10));
  ax.windowInfos[10].name = "Online Banking - Chromium";
  EXPECT_FALSE(reader.target(10));
}

TEST_F(AssistantReaderTest, SetsUpTheApplicationAndMarksBrowsers) {
  addApp("chromium", "Chromium", {titled("AXWindow", "Claude - Chromium")});
  ASSERT_TRUE(reader.target(10));
  EXPECT_EQ(ax.log, (std::vector<std::string>{"timeout 1.0", "set AXManualAccessibility true on AXApplication",
                                              "set AXEnhancedUserInterface true on AXApplication"}));
}

TEST_F(AssistantReaderTest, UnresolvableWindows) {
  addApp("claude", "Claude", {titled("AXWindow", "Claude")});
  EXPECT_FALSE(reader.target(11));  // neither the window server nor the cache knows it

  // Known only to the window list's cache: pid and title from there.
  windows.setWindows({{MacWindow{11, "Claude", "Claude", "claude"}, {42, "Claude"}}});
  windows.windows();
  EXPECT_TRUE(reader.target(11));

  ax.appElements[42]->windows.clear();
  EXPECT_FALSE(reader.target(10));  // an owner without windows
  ax.trusted = false;
  EXPECT_FALSE(reader.target(11));
}

TEST_F(AssistantReaderTest, WalksAChatIntoItsTranscript) {
  Node list = FakeAccessibility::node("AXList", {FakeAccessibility::node("AXGroup", {
                                                     FakeAccessibility::text("AXListMarker", "1."), staticText("one")}),
                                                 FakeAccessibility::node("AXGroup", {staticText("two")})});
  Node strong = FakeAccessibility::node("AXGroup", {staticText("bold")});
  strong->subrole = "AXStrongStyleGroup";
  Node link = titled("AXLink", "ignored title", std::nullopt);
  link->children = {staticText("docs")};
  Node heading = FakeAccessibility::node("AXHeading", {staticText("Plan")});
  heading->value = std::string("not a number");
  Node status = FakeAccessibility::node("AXGroup");
  status->subrole = "AXApplicationStatus";
  Node broken = FakeAccessibility::node("AXGroup", {staticText("lost")});
  broken->unreadable = true;
  Node copy = titled("AXButton", "");
  copy->description = "Ran tests";
  Node chat = FakeAccessibility::node(
      "AXGroup",
      {article({speakerHeading("You said:"), staticText("Hi")}),
       article({speakerHeading("Claude said:"), heading, list,
                FakeAccessibility::node("AXGroup", {staticText("Use "), strong, staticText(" "), link}), copy,
                titled("AXButton", "Copy"), status, broken, FakeAccessibility::node("AXTextArea"),
                FakeAccessibility::node("AXImage")})});
  addApp("com.anthropic.claudefordesktop", "Claude", {FakeAccessibility::node("AXWindow", {chat})});

  EXPECT_EQ(readWindow(), RS + "user\n\nHi\n\n" + RS + "assistant:Claude\n\n## Plan\n\n1. one\n- two\n\n" +
                              "Use **bold** docs\n\n> Ran tests");
}

TEST_F(AssistantReaderTest, BrowserReadsItsWebAreaOrElseTheWindow) {
  Node web = FakeAccessibility::node("AXWebArea", {FakeAccessibility::node("AXGroup", {staticText("page")})});
  Node window = FakeAccessibility::node(
      "AXWindow", {FakeAccessibility::node("AXToolbar", {staticText("address bar")}),
                   FakeAccessibility::node("AXGroup", {web})});
  addApp("firefox-esr", "Firefox", {window});
  EXPECT_EQ(readWindow(), "page");

  window->children[1]->children = {FakeAccessibility::node("AXGroup", {staticText("no web area")})};
  EXPECT_EQ(readWindow(), "no web area");
}

TEST_F(AssistantReaderTest, KeepsTheLastSixHundredChildren) {
  std::vector<Node> lines;
  for (int i = 0; i < 1000; ++i) lines.push_back(FakeAccessibility::node("AXGroup", {staticText("l" + std::to_string(i))}));
  addApp("claude", "Claude", {FakeAccessibility::node("AXWindow", lines)});
  const std::string out = readWindow();
  EXPECT_EQ(out.find("l399\n"), std::string::npos);
  EXPECT_EQ(out.rfind("l400\n\n", 0), 0u);
  EXPECT_NE(out.find("l999"), std::string::npos);
}

TEST_F(AssistantReaderTest, NodeLimitAndDeadlineKeepTheEnd) {
  // 500 groups of 40 texts: 20,501 elements, more than one walk reads.
  std::vector<Node> groups;
  for (int g = 0; g < 500; ++g) {
    std::vector<Node> texts;
    for (int t = 0; t < 40; ++t) texts.push_back(staticText("g" + std::to_string(g) + "t" + std::to_string(t) + " "));
    groups.push_back(FakeAccessibility::node("AXGroup", texts));
  }
  Node window = FakeAccessibility::node("AXWindow", groups);
  addApp("claude", "Claude", {window});
  const auto t = reader.target(10);
  ASSERT_TRUE(t);

  ax.batchReads = 0;
  std::string out = reader.read(*t, 1'000'000, 1.5);
  EXPECT_EQ(ax.batchReads, AssistantReader::maxNodes);
  EXPECT_NE(out.find("g499t39"), std::string::npos);
  EXPECT_EQ(out.find("g0t0 "), std::string::npos);

  ax.batchReads = 0;
  ax.batchReadCost = std::chrono::microseconds(1000);  // 1.5 s pass after 1,500 reads
  out = reader.read(*t, 1'000'000, 1.5);
  EXPECT_EQ(ax.batchReads, 1500);
  EXPECT_NE(out.find("g499t39"), std::string::npos);
  EXPECT_EQ(out.find("g400t0 "), std::string::npos);
}

TEST_F(AssistantReaderTest, DeepTreesAreCutNotFollowed) {
  Node inner = staticText("deepest");
  for (int i = 0; i < 5000; ++i) inner = FakeAccessibility::node("AXGroup", {inner});
  addApp("claude", "Claude", {FakeAccessibility::node("AXWindow", {inner})});
  EXPECT_EQ(readWindow(), "");
}

TEST_F(AssistantReaderTest, TerminalText) {
  Node area = FakeAccessibility::node("AXTextArea");
  Node window = FakeAccessibility::node("AXWindow", {FakeAccessibility::node("AXScrollArea", {area})});
  addApp("gnome-terminal-server", "Terminal", {window}, std::nullopt, "claude");

  area->value = std::string("$ claude\n> hello   \n\n");
  EXPECT_EQ(readWindow(), RS + "terminal\n\n```\n$ claude\n> hello\n```");

  // The terminal budget is 6,000 characters whatever the caller asks; the text is cut to its last 20,000.
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  area->value = big;
  const std::string out = readWindow(10, 50);
  EXPECT_NE(out.find("line 2999"), std::string::npos);
  EXPECT_GT(out.size(), 5000u);
  EXPECT_LT(out.size(), 6100u);

  area->value = 3.0;
  EXPECT_EQ(readWindow(), "");
  window->children.clear();
  EXPECT_EQ(readWindow(), "");
}

TEST(AssistantReaderSuffixTest, LastCharacters) {
  EXPECT_EQ(AssistantReader::suffix(3, "abcdef"), "def");
  EXPECT_EQ(AssistantReader::suffix(10, "abc"), "abc");
  EXPECT_EQ(AssistantReader::suffix(1, "ae\u0301"), "e\u0301");
  EXPECT_EQ(AssistantReader::suffix(0, "abc"), "");
}

}  // namespace
}  // namespace qs
