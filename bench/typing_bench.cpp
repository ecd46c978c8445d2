// Typing text off the keyboard layout into another X client: characters per second of the XTest
// injector typing a reply the way the assistant writer does (pieces of 20 characters, each once the
// one before is typed), against `xdotool type` with its default settings on the same text into the
// same client, in the same run, and their ratio. A run ends when the client has received every
// character (or has received nothing new for 10 s: the share received is printed). Two texts: German
// and emoji (fewer characters off the layout than spare key codes) and German, Cyrillic and emoji
// (more). Then replies of 19, 20 and 38 different letters off the layout: how long until the client
// has them all. Each run also says whether the text arrived exactly as sent. What still differs:
// xdotool lends one code per character and sleeps between keys (and gives a capital the code alone,
// which clients read as its small letter without Shift); the injector keeps lent codes across pieces.
//
// Before that, a flood: a paired device with the control right sends text messages (CJK among ASCII)
// at full speed into a session whose injector is the real one on a thread of its own, against the
// same session with a quiet device, in the same run, for the same time: how long a no-op posted to
// the host queue every 2 ms waits (median, p99, longest), the process's resident growth, and the
// device's pings sent and answered while the flood lasts. The host queue is a manual queue this program pumps; no client
// listens to the flood's keys. Starts its own Xvfb. Prints figures; asserts nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/platform/input_injector.h"
#include "kit/base/asio_executor.h"
#include "kit/base/graphemes.h"
#include "kit/base/hex.h"
#include "kit/base/utf8.h"
#include "platform/linux/keymap_lender.h"
#include "platform/linux/xtest_injector.h"
#include "tests/platform/linux/typing_flood.h"
#include "tests/support/temp_folder.h"
#include "tests/support/x_event_recorder.h"
#include "tests/support/xvfb_display.h"

namespace {

using namespace std::chrono_literals;

constexpr std::size_t characters = 1000;

// `count` characters of the sample, repeated.
std::string repeated(const std::string& sample, std::size_t count) {
  std::string text;
  while (qs::graphemeCount(text) < count) text += sample;
  return qs::cutToGraphemes(text, count);
}

// German and emoji: fewer characters off the layout than there are spare key codes.
const std::string germanSample = "Gr\u00fc\u00dfe aus K\u00f6ln, \u00c4rger \u00fcber \u00d6l! \U0001F600\U0001F680 ok ";
// With Cyrillic: more characters off the layout than there are spare key codes.
const std::string cyrillicSample =
    "Gr\u00fc\u00dfe aus K\u00f6ln, \u00c4rger \u00fcber \u00d6l! "
    "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
    "\u043c\u044f\u0433\u043a\u0438\u0445 \u0431\u0443\u043b\u043e\u043a, \u0434\u0430 "
    "\u0432\u044b\u043f\u0435\u0439 \u0447\u0430\u044e. \U0001F600\U0001F680\U0001F389\U0001F44D ok ";

// The text of the key presses the client reported from line `from` on.
std::string received(const qs::XEventRecorder& recorder, std::size_t from) {
  std::string text;
  const std::vector<std::string> lines = recorder.lines();
  for (std::size_t i = from; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (l.rfind("key press", 0) != 0) continue;
    const auto at = l.find(" text=");
    if (at == std::string::npos) continue;
    const auto end = l.find(' ', at + 6);
    if (const auto bytes = qs::hexDecode(l.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6)))
      text.append(bytes->begin(), bytes->end());
  }
  return text;
}

struct Run {
  double seconds = 0;
  std::size_t receivedCharacters = 0;
  bool exact = false;  // the very text, byte for byte
};

// Starts the typing, then waits until the client has every character or falls silent.
Run measure(qs::XEventRecorder& recorder, const std::string& text, const std::function<void()>& type) {
  const std::size_t from = recorder.lineCount();
  const auto start = std::chrono::steady_clock::now();
  type();
  std::size_t have = 0;
  auto lastGrowth = std::chrono::steady_clock::now();
  auto lastArrival = start;
  for (;;) {
    const std::string got = received(recorder, from);
    if (got.size() > have) {
      have = got.size();
      lastGrowth = lastArrival = std::chrono::steady_clock::now();
    }
    if (got.size() >= text.size() || std::chrono::steady_clock::now() - lastGrowth > 10s) {
      return {std::chrono::duration<double>(lastArrival - start).count(),
              qs::graphemeCount(qs::cutToGraphemes(got, qs::graphemeCount(text))), got == text};
    }
    std::this_thread::sleep_for(2ms);
  }
}

struct FloodRun {
  std::vector<double> delays;  // ms, sorted
  double residentGrowthMB = 0;
  std::uint64_t pings = 0;
  std::uint64_t pongs = 0;
};

// One session for `length`: flooding or quiet, the host queue pumped throughout.
FloodRun floodRun(const std::string& display, bool flooding, std::chrono::seconds length) {
  using qs::ControlMessage;
  qs::ExecutorPool input(1);
  qs::test::DispatchSession session(qs::test::withXTest(display, input));
  session.send(qs::test::floodMessages().back());
  session.sync();
  FloodRun run;
  const std::uint64_t before = qs::test::residentBytes();
  qs::test::QueueDelays delays(session.harness().queue());
  if (flooding) session.flood(qs::test::floodMessages(), 5);
  const auto until = std::chrono::steady_clock::now() + length;
  while (std::chrono::steady_clock::now() < until) session.harness().pumpUntil([] { return false; }, 500ms);
  run.residentGrowthMB = (static_cast<double>(qs::test::residentBytes()) - static_cast<double>(before)) / (1 << 20);
  delays.stop();
  session.harness().pumpUntil([] { return false; }, 50ms);
  run.delays = delays.delays();
  // What the flooding device sent waits in the connection's buffers: the session ends and the device
  // reads what the host answered meanwhile.
  session.stopFlood();
  session.session().end(std::nullopt, std::nullopt, qs::SessionEndCause::disconnectedHere);
  for (const ControlMessage& m : session.drain()) {
    const auto* pong = m.as<ControlMessage::Pong>();
    if (pong != nullptr && pong->value >= qs::test::DispatchSession::floodPingBase) ++run.pongs;
  }
  run.pings = session.floodPings();
  return run;
}

void printFlood(const char* name, const FloodRun& run) {
  const auto at = [&run](double share) {
    return run.delays.empty() ? 0.0 : run.delays[std::min(run.delays.size() - 1, static_cast<std::size_t>(share * run.delays.size()))];
  };
  std::printf("%-14s host queue no-op wait median %6.2f ms  p99 %6.2f ms  longest %7.2f ms  resident %+7.1f MB  "
              "pings %llu answered %llu\n",
              name, at(0.5), at(0.99), run.delays.empty() ? 0.0 : run.delays.back(), run.residentGrowthMB,
              static_cast<unsigned long long>(run.pings), static_cast<unsigned long long>(run.pongs));
}

// Types the text as the assistant writer types a reply, through an injector of its own, then waits
// until the codes it lent are back.
Run typeAsAReply(qs::XEventRecorder& recorder, qs::ExecutorPool& pool, const std::string& display,
                 const std::string& text) {
  qs::XTestInjector::Options options;
  options.displayName = display;
  auto injector = std::make_unique<qs::XTestInjector>(pool.makeExecutor(), options);
  const Run run = measure(recorder, text, [&] {
    for (const std::string& piece : qs::InputInjector::chunks(20, text)) {
      std::promise<bool> typed;
      injector->text(piece, true, [&typed](bool whole) { typed.set_value(whole); });
      typed.get_future().wait();
      injector->text(piece, false, nullptr);
    }
  });
  injector.reset();
  std::this_thread::sleep_for(qs::KeymapLender::hold + 1s);
  return run;
}

void print(const char* name, const Run& run) {
  std::printf("%-32s %5zu of %zu characters in %6.2f s = %8.1f characters/s, %s\n", name, run.receivedCharacters,
              characters, run.seconds, run.receivedCharacters / (run.seconds > 0 ? run.seconds : 1),
              run.exact ? "exactly as sent" : "NOT as sent");
}

}  // namespace

int main() {
  qs::XvfbDisplay xvfb;
  if (!xvfb.running()) return std::fprintf(stderr, "Xvfb: %s\n", xvfb.error().c_str()), 1;
  {
    // No client listens yet: the flood's keys would pile up in this process's record of them.
    const FloodRun quiet = floodRun(xvfb.name(), false, 10s);
    const FloodRun flood = floodRun(xvfb.name(), true, 10s);
    std::printf("== Text flood against a quiet device, 10 s each (goal: p99 at most 5 ms, growth at most 32 MB)\n");
    printFlood("quiet:", quiet);
    printFlood("flood:", flood);
  }
  qs::XEventRecorder recorder(xvfb.name());
  if (!recorder.error().empty() || !recorder.request("input", "input ")) {
    return std::fprintf(stderr, "recorder: %s\n", recorder.error().c_str()), 1;
  }
  qs::ExecutorPool pool(2);
  qs::TempFolder folder("qs-typing-bench");
  const struct {
    const char* name;
    const std::string& sample;
  } texts[] = {{"German and emoji", germanSample}, {"German, Cyrillic and emoji", cyrillicSample}};
  for (const auto& t : texts) {
    const std::string text = repeated(t.sample, characters);
    // The lent key codes are given back before xdotool looks for a spare one of its own.
    const Run ours = typeAsAReply(recorder, pool, xvfb.name(), text);

    const std::string file = folder.path() + "/text";
    std::ofstream(file) << text;
    const Run xdotool = measure(recorder, text, [&] {
      const pid_t child = fork();
      if (child == 0) {
        setenv("DISPLAY", xvfb.name().c_str(), 1);
        execlp("xdotool", "xdotool", "type", "--file", file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
      }
      int status = 0;
      waitpid(child, &status, 0);
    });

    std::printf("== %s\n", t.name);
    print("XTest injector, pieces of 20:", ours);
    print("xdotool type:", xdotool);
    const double oursRate = ours.receivedCharacters / (ours.seconds > 0 ? ours.seconds : 1);
    const double theirRate = xdotool.receivedCharacters / (xdotool.seconds > 0 ? xdotool.seconds : 1);
    std::printf("injector / xdotool: %.2f\n", theirRate > 0 ? oursRate / theirRate : 0.0);
  }
  // One reply of n different letters off the layout, pieces of 20, each once the one before is typed,
  // every spare code free at the start: up to twice as many letters as spare codes go without
  // waiting for a code to come free (a second).
  std::printf("== Different letters off the layout in one reply, until the client has them all\n");
  for (const int letters : {19, 20, 38}) {
    std::string text;
    for (int i = 0; i < letters; ++i) qs::appendUtf8(text, static_cast<char32_t>(U'\u0430' + i));
    const Run run = typeAsAReply(recorder, pool, xvfb.name(), text);
    std::printf("%2d different letters: %2zu received in %7.1f ms\n", letters, run.receivedCharacters, run.seconds * 1000);
  }
  return 0;
}
