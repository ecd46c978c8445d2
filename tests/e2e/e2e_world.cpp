/*
 * Brings up the host on the virtual desktop and takes a phone through finding it, pairing and
 * starting a stream, with a simulated person answering the prompt. The constructor returns no
 * failure, so error() has to be asked before the other steps, as pairing uses the person
 * unchecked. discover() gives the port that pairAsPerson() connects to, and startStream() then
 * runs on that phone's session. Pairing and stream start report failure as text, empty for
 * success.
 */
#include "tests/e2e/e2e_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "host/platform/service_advertiser.h"
#include "tests/support/test_device/service_browser.h"

namespace qs::test {

namespace {

using namespace std::chrono_literals;

// Presses on Allow count only once the prompt has been in front a moment; the stray Return comes
// after that, so that it would count if Return answered at all.
constexpr auto promptGuard = 700ms;

}  // namespace

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition runs before the clock is read, so it is tried at least once even with a zero
  // limit; a slow condition can overrun the limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

E2eWorld::E2eWorld() {
  // Person and host stay null here; error() names the desktop's failure before it looks at either.
  if (!desktop.error().empty()) return;
  person = std::make_unique<DesktopPerson>(desktop.display());
  startHost();
}

E2eWorld::~E2eWorld() {
  // Member order alone would end the person before the host. The desktop, a member, goes after
  // this body, so the display outlasts its clients.
  recorder.reset();
  host.reset();
  person.reset();
}

bool E2eWorld::startHost() {
  host = std::make_unique<HostProcess>(desktop.hostEnvironment(), (desktop.home() / "host-output.txt").string());
  return host->start();
}

std::string E2eWorld::error() const {
  if (!desktop.error().empty()) return desktop.error();
  if (!person || !person->connected()) return "the person's X connection failed";
  if (!host || !host->running()) return "the host did not start";
  return {};
}

bool acceptsConnections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake for a listening socket, so success does not show that the
  // program has called accept().
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

std::uint16_t E2eWorld::discover(std::string& why) {
  const auto found = ServiceBrowser::find(ServiceAdvertiser::serviceType, 20s, std::nullopt, &why);
  if (!found) return 0;
  if (found->address != "127.0.0.1") {
    why = "the host was found at " + found->address;
    return 0;
  }
  return found->port;
}

std::string E2eWorld::pairAsPerson(RemoteDevice& phone, std::uint16_t port, const std::vector<std::string>& extraRights) {
  // The person's own full-screen picture would stand between them and the prompt.
  person->hide();
  if (!phone.begin(port, true)) return "could not connect";
  if (!waitUntil([&] { return !person->windowsTitled(promptTitle).empty(); }, 15s)) return "no pairing prompt";
  std::optional<DesktopPerson::Rect> allow;
  // The assignment keeps the last rectangle found for the click on Allow below, which relies on
  // the prompt not moving meanwhile.
  if (!waitUntil([&] { return (allow = person->control(promptTitle, DesktopPerson::Role::pushButton, allowText)).has_value(); },
                 10s)) {
    return "the prompt's Allow button is not on the accessibility bus";
  }
  // The person allows only when the prompt shows the code the phone shows.
  const std::string code = phone.pairingCode();
  if (code.empty()) return "the phone has no pairing code";
  if (!person->control(promptTitle, DesktopPerson::Role::label, code)) return "the prompt does not show the code " + code;
  std::this_thread::sleep_for(promptGuard);
  person->pressKey("Return");
  if (phone.verdict(500ms)) return "a stray Return answered the prompt";
  // Exactly one, so a second prompt fails here as well as a vanished one.
  if (person->windowsTitled(promptTitle).size() != 1) return "the prompt went away after a stray Return";
  for (const std::string& right : extraRights) {
    const auto box = person->control(promptTitle, DesktopPerson::Role::checkBox, right);
    if (!box) return "no box \"" + right + "\"";
    person->click(box->x + box->width / 2, box->y + box->height / 2);
  }
  person->click(allow->x + allow->width / 2, allow->y + allow->height / 2);
  const auto verdict = phone.verdict(10s);
  // An empty optional differs from "accepted", so a timeout also ends here, as "(none)".
  if (verdict != "accepted") return "the verdict was " + verdict.value_or("(none)");
  if (!waitUntil([&] { return person->windowsTitled(promptTitle).empty(); }, 5s)) return "the prompt stayed";
  return {};
}

StreamRequest E2eWorld::wholeScreen() {
  StreamRequest request;
  request.viewportPixelWidth = VirtualDesktop::width;
  request.viewportPixelHeight = VirtualDesktop::height;
  request.fps = 30;
  request.bitrateMbps = 8;
  request.codec = VideoCodec::h264;
  request.displayMode = DisplayMode::mirrorMain;
  request.audio = true;
  return request;
}

std::string E2eWorld::startStream(RemoteDevice& phone) {
  // Counted before sending, so a quick answer is not missed and an earlier stream's Started does
  // not pass for this one.
  const std::size_t from = phone.messageCount();
  if (!phone.send(ControlMessage::Start{wholeScreen()})) return "could not send the start";
  if (!phone.waitFor([](const ControlMessage& m) { return m.is<ControlMessage::Started>(); }, 15s, from)) {
    return "no started message";
  }
  if (!phone.openStream(10s)) return "the host did not acknowledge the hello";
  return {};
}

std::vector<std::uint8_t> knownPicture(int width, int height) {
  std::vector<std::uint8_t> bgr0(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &bgr0[(static_cast<std::size_t>(y) * width + x) * 4];
      // Blocks of 160 by 120 alternate like a chessboard: pixel (200, 50) gives 1 + 0, a ramp;
      // (200, 130) gives 1 + 1, a flat block.
      const bool block = (x / 160 + y / 120) % 2 == 0;
      // In a 1280 by 720 picture, ramp pixel (200, 50) gets blue 13, green 39 and red 216.
      p[0] = static_cast<std::uint8_t>(block ? 40 : 200 * y / height);
      p[1] = static_cast<std::uint8_t>(block ? 180 : 255 * x / width);
      p[2] = static_cast<std::uint8_t>(block ? 60 : 255 - 255 * x / width);
      p[3] = 0;
    }
  }
  return bgr0;
}

}  // namespace qs::test
