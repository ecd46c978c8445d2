// Reading a large chat window through AT-SPI: elements per second of the assistant reader's walk
// (which reads each element's seven attributes and builds the chat tree) against a bare libatspi
// walk (role and children only) over the same Qt window in the same run, their ratio, and the share
// of the window a read within the session's 1.5 s reaches. Starts its own Xvfb, openbox and
// accessibility bus. Prints figures; asserts nothing.
#include <atspi/atspi.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "host/assistant/assistant_reader.h"
#include "platform/linux/atspi_accessibility.h"
#include "tests/support/atspi_session.h"
#include "tests/support/openbox_wm.h"
#include "tests/support/qt_chat_program.h"
#include "tests/support/xvfb_display.h"

namespace {

constexpr int messages = 15000;

// Counts elements depth first. The whole recursion shares `budget`, which drops by one per element
// visited, so it limits the total and not the depth. An element whose role or child count cannot
// be read still counts as 1, but its children are not visited.
int bareWalk(AtspiAccessible* object, int& budget) {
  if (budget <= 0 || object == nullptr) return 0;
  --budget;
  GError* error = nullptr;
  atspi_accessible_get_role(object, &error);
  if (error != nullptr) {
    g_error_free(error);
    return 1;
  }
  const gint count = atspi_accessible_get_child_count(object, &error);
  if (error != nullptr) {
    g_error_free(error);
    return 1;
  }
  int total = 1;
  // Goes from the last child to the first: a count of 3 reads indexes 2, 1 and 0. A count of zero
  // or less skips the loop.
  for (gint i = count; i > 0 && budget > 0; --i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(object, i - 1, &error);
    if (error != nullptr) {
      g_error_free(error);
      // GLib expects the error pointer to be null at the next call, so it is reset before the walk
      // goes on with the next sibling.
      error = nullptr;
      continue;
    }
    total += bareWalk(child, budget);
    if (child != nullptr) g_object_unref(child);
  }
  return total;
}

// The caller owns the returned reference and must release it; null means no application on the
// desktop has this process id. Applications that do not match are released in the loop.
AtspiAccessible* applicationOf(pid_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  const gint count = atspi_accessible_get_child_count(desktop, nullptr);
  AtspiAccessible* found = nullptr;
  for (gint i = 0; i < count && found == nullptr; ++i) {
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr);
    if (app != nullptr && static_cast<pid_t>(atspi_accessible_get_process_id(app, nullptr)) == pid) {
      found = app;
    } else if (app != nullptr) {
      g_object_unref(app);
    }
  }
  g_object_unref(desktop);
  return found;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using namespace qs;
  // The order of these objects matters: the window manager and the accessibility session need the
  // display's name, and destruction in reverse order ends the chat program first and Xvfb last.
  XvfbDisplay xvfb("1280x800x24");
  // The comma operator prints the message and then makes 1 the exit status.
  if (!xvfb.running()) return std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str()), 1;
  OpenboxWm openbox(xvfb.name());
  AtspiSession session(xvfb.name());
  if (!session.error().empty()) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
  QtChatProgram chat({"many", std::to_string(messages)});
  if (chat.line(std::chrono::seconds(120)) != "ready") return std::fprintf(stderr, "chat window did not start\n"), 1;
  Display* display = XOpenDisplay(xvfb.name().c_str());
  const auto windows = chat.windows(display);
  XCloseDisplay(display);
  if (windows.empty()) return std::fprintf(stderr, "no chat window\n"), 1;

  AtspiAccessibility ax(xvfb.name());
  AssistantReader reader(ax, nullptr, AssistantClock::system());
  const auto target = reader.target(windows.front());
  if (!target) return std::fprintf(stderr, "window does not resolve\n"), 1;

  AtspiAccessible* app = applicationOf(chat.pid());
  // Starts from the reader's own node limit, so the bare walk does not count beyond it.
  int budget = AssistantReader::maxNodes;
  auto start = std::chrono::steady_clock::now();
  const int bare = bareWalk(app, budget);
  const double bareSeconds = secondsSince(start);
  if (app != nullptr) g_object_unref(app);

  int walked = 0;
  start = std::chrono::steady_clock::now();
  // The deadline is in microseconds: 600'000'000 is ten minutes, ample time for a full walk, while
  // the second read below gets 1'500'000, which is 1.5 s. The last argument receives the number of
  // elements reached.
  reader.collect(target->window, false, AssistantClock::system().nowMicros() + 600'000'000, walked);
  const double walkSeconds = secondsSince(start);

  int withinDeadline = 0;
  reader.collect(target->window, false, AssistantClock::system().nowMicros() + 1'500'000, withinDeadline);

  const double bareRate = bare / bareSeconds;
  const double walkRate = walked / walkSeconds;
  std::printf("bare libatspi walk:    %6d elements in %.2f s = %8.0f elements/s\n", bare, bareSeconds, bareRate);
  std::printf("assistant reader walk: %6d elements in %.2f s = %8.0f elements/s\n", walked, walkSeconds, walkRate);
  std::printf("reader / bare: %.2f\n", walkRate / bareRate);
  // The full walk's count is the whole, with 1 in its place when it is 0 to avoid dividing by
  // zero: 3000 of 12000 elements prints 25 %.
  std::printf("a 1.5 s read reaches %d of %d elements (%.0f %%)\n", withinDeadline, walked,
              100.0 * withinDeadline / (walked > 0 ? walked : 1));
  return 0;
}
