/*
 * Checks how a reader picks the window a device named and turns its accessibility tree into a
 * transcript. The tests build trees of fake nodes, register them under process 42 and window
 * number 10, and go through two steps: target() decides whether the window may be read, and read()
 * walks the chosen one within a character budget and a time limit. Nodes are shared references, so
 * a test can change a tree after registering it and read again. Table tests build a new fake for
 * each case, so no case sees what another left behind.
 */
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

// The control character that opens each header line of a transcript; the expected texts below put
// it before the speaker or the word terminal.
const std::string RS = "\x1e";

// A window made without a frame here gets the listed one from addApp, provided it is the first
// window.
Node titled(std::string role, std::string title, std::optional<Rect> frame = std::nullopt) {
  Node n = FakeAccessibility::node(std::move(role));
  n->title = std::move(title);
  n->frame = frame;
  return n;
}

// A heading that names the speaker of a turn. Its child text "nested" must not turn up in a
// transcript: the title alone supplies the speaker, and the expected text of the chat test would
// differ if the children were walked too.
Node speakerHeading(std::string text) {
  Node n = titled("AXHeading", std::move(text));
  n->classes = {"sr-only"};
  n->children = {FakeAccessibility::text("AXStaticText", "nested")};
  return n;
}

Node staticText(std::string s) { return FakeAccessibility::text("AXStaticText", std::move(s)); }

// One turn of a chat; the subrole is what sets it apart from an ordinary group.
Node article(std::vector<Node> children) {
  Node n = FakeAccessibility::node("AXGroup", std::move(children));
  n->subrole = "AXDocumentArticle";
  return n;
}

constexpr Rect listedBounds{100, 100, 800, 600};

class AssistantReaderTest : public ::testing::Test {
 protected:
  // The fake and the reader share one clock, so the time the fake charges for a read counts
  // against the reader's limit.
  AssistantReaderTest() { ax.clock = &clock; }

  // One application with the given windows; window 10 is listed with bounds and title, and the
  // first window has that frame and title unless the test gave it its own.
  void addApp(std::string id, std::string name, std::vector<Node> appWindows, std::string title = "Claude",
              std::optional<Rect> bounds = listedBounds) {
    // Window and list entry must agree in frame and title or target() finds nothing, so whatever
    // the test left open is copied from the listed values. The title is moved away only in the
    // last line, after this copy.
    if (!appWindows.empty()) {
      if (!appWindows.front()->frame) appWindows.front()->frame = bounds;
      if (!appWindows.front()->title) appWindows.front()->title = title;
    }
    ax.addApplication(42, {std::move(id), std::move(name)}, std::move(appWindows));
    ax.windowInfos[10] = {42, bounds, std::move(title)};
  }

  // Resolves the window anew on each call, so changes to title or tree since the last one count.
  // "<no target>" keeps a refused window apart from a readable one without text, which gives an
  // empty string.
  std::string readWindow(std::uint32_t number = 10, long budget = 12000) {
    const auto t = reader.target(number);
    if (!t) return "<no target>";
    return reader.read(*t, budget, 1.5);
  }

  FakeAccessibility ax;
  VirtualAssistantClock clock;
  FakeWindowManager windows;
  // Declared last because it is built from the three members above, and members are initialised in
  // the order of their declaration.
  AssistantReader reader{ax, &windows, clock};
};

// The window read is the one the device named, by frame and title together: two maximized windows
// of one browser share their frame, and the webmail one comes first.
TEST_F(AssistantReaderTest, ReadsOnlyTheWindowWhoseFrameAndTitleMatchTheNamedOne) {
  const std::string mail = "Inbox (3) - Webmail - Chromium";
  const std::string chat = "ChatGPT - Chromium";
  const Rect maximized{0, 0, 1280, 800};
  struct Window {
    std::string title;
    Rect frame;
  };
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::optional<Rect> listedFrame;  // absent: the window server gives no frame
    std::optional<std::size_t> chosen;
  };
  // The tolerance ends before 3: the second case is off by 2.9 in x, y, width and height and still
  // matches, while the third is off by 3 in x alone and does not. Two windows that both match give
  // no target instead of the first one, since nothing tells which was meant.
  const Case cases[] = {
      {"two maximized windows", {{mail, maximized}, {chat, maximized}}, maximized, 1},
      {"within the frame tolerance", {{mail, maximized}, {chat, {2.9, -2.9, 1282.9, 797.1}}}, maximized, 1},
      {"three pixels off", {{mail, maximized}, {chat, {3, 0, 1280, 800}}}, maximized, std::nullopt},
      {"only the title matches", {{chat, {0, 0, 640, 800}}}, maximized, std::nullopt},
      {"only the frame matches", {{mail, maximized}}, maximized, std::nullopt},
      {"two windows match", {{chat, maximized}, {chat, maximized}}, maximized, std::nullopt},
      {"no frame from the window server", {{chat, maximized}}, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Node> windowNodes;
    for (const Window& w : c.windows) {
      Node node = FakeAccessibility::node("AXWindow", {FakeAccessibility::node("AXWebArea", {staticText("text of " + w.title)})});
      node->title = w.title;
      node->frame = w.frame;
      windowNodes.push_back(node);
    }
    FakeAccessibility fresh;
    fresh.addApplication(42, {"chromium", "Chromium"}, windowNodes);
    // The listed title is the chat's in every case, so a case differs from the next only in its
    // windows and the listed frame.
    fresh.windowInfos[10] = {42, c.listedFrame, chat};
    AssistantReader r(fresh, nullptr, clock);
    const auto t = r.target(10);
    // An assertion and not an expectation: past it, a target implies that c.chosen holds an index
    // to dereference.
    ASSERT_EQ(t.has_value(), c.chosen.has_value());
    if (!t) continue;
    EXPECT_EQ(t->window, windowNodes[*c.chosen]);
    EXPECT_EQ(t->title, chat);
    EXPECT_EQ(t->pid, 42);
    EXPECT_EQ(t->bundleID, "chromium");
    EXPECT_EQ(r.read(*t, 12000, 1.5), "text of " + chat);
  }
}

TEST_F(AssistantReaderTest, ResolvesOnlyWindowsTheListMarksAsAssistants) {
  // Both lengths are built around the 120 listed characters. 119 letters and a space fill them, so
  // nothing of the following word is listed. 113 letters and a space leave six, so "claudette" is
  // cut to exactly "claude" and counts as the whole word.
  const std::string longTitle(119, 'x');
  const std::string cutTitle(113, 'x');
  struct Case {
    const char* name;
    std::string id;
    std::string app;
    std::string title;
    bool resolves;
  };
  // The program's name is enough for an ordinary application, but not for a browser: the one named
  // like an assistant is still known by its id, and its title decides. One id is refused although
  // both its name and its title would fit.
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
    fresh.addApplication(42, {c.id, c.app}, {titled("AXWindow", c.title, listedBounds)});
    fresh.windowInfos[10] = {42, listedBounds, c.title};
    AssistantReader r(fresh, nullptr, clock);
    EXPECT_EQ(r.target(10).has_value(), c.resolves);
    // A refusal has to come before any request reaches the program; an accepted one gets a timeout
    // and attributes set, which the log would show.
    if (!c.resolves) {
      EXPECT_TRUE(fresh.log.empty()) << "the program was touched";
    }
  }
}

// The title that decides is the window's title now, not the one listed earlier: a browser that
// switched from the assistant's tab to another is no longer readable.
TEST_F(AssistantReaderTest, ABrowserThatLeftTheAssistantsTabIsGone) {
  Node window = titled("AXWindow", "Claude - Chromium");
  addApp("chromium", "Chromium", {window}, "Claude - Chromium");
  ASSERT_TRUE(reader.target(10));
  // List entry and window change together, so frame and title still match each other. Only the
  // check for an assistant's title can refuse the window now.
  ax.windowInfos[10].name = "Online Banking - Chromium";
  window->title = "Online Banking - Chromium";
  EXPECT_FALSE(reader.target(10));
}

TEST_F(AssistantReaderTest, SetsUpTheApplicationAndMarksBrowsers) {
  addApp("chromium", "Chromium", {FakeAccessibility::node("AXWindow")}, "Claude - Chromium");
  ASSERT_TRUE(reader.target(10));
  // The log is compared whole, so the order counts and an additional logged request fails the
  // test: the timeout stands before the first attribute is set.
  EXPECT_EQ(ax.log, (std::vector<std::string>{"timeout 1.0", "set AXManualAccessibility true on AXApplication",
                                              "set AXEnhancedUserInterface true on AXApplication"}));
}

TEST_F(AssistantReaderTest, UnresolvableWindows) {
  addApp("claude", "Claude", {FakeAccessibility::node("AXWindow")});
  // Shows that window 10 resolves as set up, so each later refusal of it comes from the one thing
  // changed before it.
  ASSERT_TRUE(reader.target(10));
  EXPECT_FALSE(reader.target(11));  // neither the window server nor the cache knows it

  // Known only to the window list's cache: without the window server's frame nothing says which of
  // the program's windows it is.
  windows.setWindows({{MacWindow{11, "Claude", "Claude", "claude"}, {42, "Claude"}}});
  windows.windows();
  EXPECT_FALSE(reader.target(11));

  ax.trusted = false;
  EXPECT_FALSE(reader.target(10));
  // Trust is given back so that the last refusal can come only from the empty window list.
  ax.trusted = true;
  ax.appElements[42]->windows.clear();
  EXPECT_FALSE(reader.target(10));  // an owner without windows
}

TEST_F(AssistantReaderTest, WalksAChatIntoItsTranscript) {
  // The first item brings its own marker, which is kept as "1."; the second has none and gets a
  // dash.
  Node list = FakeAccessibility::node("AXList", {FakeAccessibility::node("AXGroup", {
                                                     FakeAccessibility::text("AXListMarker", "1."), staticText("one")}),
                                                 FakeAccessibility::node("AXGroup", {staticText("two")})});
  Node strong = FakeAccessibility::node("AXGroup", {staticText("bold")});
  strong->subrole = "AXStrongStyleGroup";
  // The link's own title must not appear: its text comes from the child, "docs".
  Node link = titled("AXLink", "ignored title", std::nullopt);
  link->children = {staticText("docs")};
  Node heading = FakeAccessibility::node("AXHeading", {staticText("Plan")});
  // A heading's value normally gives its level. This one is no number, and the heading comes out
  // at level two, "## Plan".
  heading->value = std::string("not a number");
  Node status = FakeAccessibility::node("AXGroup");
  status->subrole = "AXApplicationStatus";
  Node broken = FakeAccessibility::node("AXGroup", {staticText("lost")});
  // A node that cannot be read loses its own subtree, here "lost", but does not stop the walk.
  broken->unreadable = true;
  // With an empty title the button's description is used, and it comes out as the quoted line ">
  // Ran tests". The button titled "Copy" further down leaves no trace.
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

  // Blocks are parted by one blank line, list items by a single line break, and the pieces of the
  // inline group join into one line.
  EXPECT_EQ(readWindow(), RS + "user\n\nHi\n\n" + RS + "assistant:Claude\n\n## Plan\n\n1. one\n- two\n\n" +
                              "Use **bold** docs\n\n> Ran tests");
}

TEST_F(AssistantReaderTest, BrowserReadsItsWebAreaOrElseTheWindow) {
  Node web = FakeAccessibility::node("AXWebArea", {FakeAccessibility::node("AXGroup", {staticText("page")})});
  Node window = FakeAccessibility::node(
      "AXWindow", {FakeAccessibility::node("AXToolbar", {staticText("address bar")}),
                   FakeAccessibility::node("AXGroup", {web})});
  addApp("firefox-esr", "Firefox", {window});
  // The web area sits one group below the window, beside the toolbar; once it is found, nothing
  // outside it is read.
  EXPECT_EQ(readWindow(), "page");

  // The toolbar is still in the window, yet "address bar" stays out of the result: reading the
  // whole window skips toolbars.
  window->children[1]->children = {FakeAccessibility::node("AXGroup", {staticText("no web area")})};
  EXPECT_EQ(readWindow(), "no web area");
}

// A tabbed browser or terminal holds the pages of its background tabs too: the one read is the one
// that shows, wherever it stands among them.
TEST_F(AssistantReaderTest, ReadsTheTabThatShows) {
  struct Case {
    const char* name;
    std::string id;
    std::string title;
    std::string role;
    bool terminal;
  };
  const Case cases[] = {
      {"browser", "firefox-esr", "ChatGPT \u2014 Mozilla Firefox", "AXWebArea", false},
      {"terminal", "gnome-terminal-server", "\u2733 claude", "AXTextArea", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A terminal's area carries the text as its own value, while a browser's web area holds it in
    // a child.
    auto tab = [&](const std::string& text, bool hidden) {
      Node area = c.terminal ? FakeAccessibility::text(c.role, text)
                             : FakeAccessibility::node(c.role, {staticText(text)});
      Node page = FakeAccessibility::node("AXGroup", {area});
      page->hidden = hidden;
      area->hidden = hidden;  // as a backend reports it: everything inside a hidden tab is hidden
      return page;
    };
    // The visible tab stands in the middle, so picking simply the first or the last one would
    // fail.
    Node tabs = FakeAccessibility::node(
        "AXGroup", {tab("mail of the bank", true), tab("the chat", false), tab("another background tab", true)});
    FakeAccessibility fresh;
    fresh.addApplication(42, {c.id, "Program"}, {titled("AXWindow", c.title, listedBounds)});
    fresh.appElements[42]->windows[0]->children = {tabs};
    fresh.windowInfos[10] = {42, listedBounds, c.title};
    AssistantReader r(fresh, nullptr, clock);
    const auto t = r.target(10);
    ASSERT_TRUE(t);
    // Searched and not compared whole, because a terminal's text is wrapped in a header and a
    // fence and a browser's is not.
    const std::string read = r.read(*t, 12000, 1.5);
    EXPECT_NE(read.find("the chat"), std::string::npos) << read;
    EXPECT_EQ(read.find("bank"), std::string::npos) << read;

    // Only tabs in the background: the terminal reads nothing, the browser none of their pages.
    tabs->children[1]->hidden = true;
    tabs->children[1]->children[0]->hidden = true;
    // The target from before is used again: which tab shows is looked up at each read, not
    // remembered from target().
    const std::string none = r.read(*t, 12000, 1.5);
    EXPECT_EQ(none.find("bank"), std::string::npos) << none;
    EXPECT_EQ(none.find("the chat"), std::string::npos) << none;
  }
}

// Of 1,000 children the last 600 stay, l400 to l999: the newest part of a conversation stands at
// the end. The rfind from position 0 checks that the result begins with l400.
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

  // Set back to zero so that only the reads of the walk are counted, not those of target().
  ax.batchReads = 0;
  // The budget is out of the way here: 20,000 texts of at most 8 characters make 160,000 at the
  // most, so the node limit alone ends the walk. That the last text is present and the first is
  // not shows the limit is spent from the end.
  std::string out = reader.read(*t, 1'000'000, 1.5);
  EXPECT_EQ(ax.batchReads, AssistantReader::maxNodes);
  EXPECT_NE(out.find("g499t39"), std::string::npos);
  EXPECT_EQ(out.find("g0t0 "), std::string::npos);

  ax.batchReads = 0;
  ax.batchReadCost = std::chrono::microseconds(1000);  // 1.5 s pass after 1,500 reads
  out = reader.read(*t, 1'000'000, 1.5);
  // A group costs 41 reads, itself and its 40 texts, so 1,500 reads cover about 36 groups from the
  // end, down to around g463. g400 is well out of reach.
  EXPECT_EQ(ax.batchReads, 1500);
  EXPECT_NE(out.find("g499t39"), std::string::npos);
  EXPECT_EQ(out.find("g400t0 "), std::string::npos);
}

TEST_F(AssistantReaderTest, DeepTreesAreCutNotFollowed) {
  Node inner = staticText("deepest");
  // The text lies below 5,000 nested groups. The walk gives up on the way down and returns
  // nothing, and the window still counts as resolved.
  for (int i = 0; i < 5000; ++i) inner = FakeAccessibility::node("AXGroup", {inner});
  addApp("claude", "Claude", {FakeAccessibility::node("AXWindow", {inner})});
  EXPECT_EQ(readWindow(), "");
}

TEST_F(AssistantReaderTest, TerminalText) {
  Node area = FakeAccessibility::node("AXTextArea");
  Node window = FakeAccessibility::node("AXWindow", {FakeAccessibility::node("AXScrollArea", {area})});
  addApp("gnome-terminal-server", "Terminal", {window}, "claude");

  // Blanks at the end of a line and empty lines at the end of the text are dropped, as the
  // expected block shows.
  area->value = std::string("$ claude\n> hello   \n\n");
  EXPECT_EQ(readWindow(), RS + "terminal\n\n```\n$ claude\n> hello\n```");

  // The terminal budget is 6,000 characters whatever the caller asks; the text is cut to its last 20,000.
  std::string big;
  // 3,000 lines come to 28,890 characters, more than the 20,000 kept, so both cuts take effect.
  for (int i = 0; i < 3000; ++i) big += "line " + std::to_string(i) + "\n";
  area->value = big;
  // The caller asks for 50 characters and gets over 5,000. The upper bound of 6,100 leaves room
  // for the header and the fence around the 6,000.
  const std::string out = readWindow(10, 50);
  EXPECT_NE(out.find("line 2999"), std::string::npos);
  EXPECT_GT(out.size(), 5000u);
  EXPECT_LT(out.size(), 6100u);

  // A value that is a number is no text and reads as empty; so does a window without a text area.
  area->value = 3.0;
  EXPECT_EQ(readWindow(), "");
  window->children.clear();
  EXPECT_EQ(readWindow(), "");
}

TEST(AssistantReaderSuffixTest, LastCharacters) {
  EXPECT_EQ(AssistantReader::suffix(3, "abcdef"), "def");
  EXPECT_EQ(AssistantReader::suffix(10, "abc"), "abc");
  // Counts characters as a person sees them: the letter and its combining accent are one, so
  // asking for one returns both code points and never a bare accent.
  EXPECT_EQ(AssistantReader::suffix(1, "ae\u0301"), "e\u0301");
  EXPECT_EQ(AssistantReader::suffix(0, "abc"), "");
}

}  // namespace
}  // namespace qs
