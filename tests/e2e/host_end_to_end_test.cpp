// The real quillspan-host on a virtual desktop, driven from outside as a user and a phone would:
// the phone finds the host by DNS-SD and asks to pair, a person answers the prompt with the
// pointer, and the session carries the screen and the computer's sound to the phone. The tests of
// this file share one desktop, one host and one session, in the order a session lives.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "kit/accesslog/access_log_verifier.h"
#include "kit/crypto/hash.h"
#include "kit/transfer/clip_block.h"
#include "kit/transfer/file_block.h"
#include "kit/transfer/file_limits.h"
#include "kit/wire/capability.h"
#include "kit/wire/pointer_datagram.h"
#include "tests/e2e/e2e_world.h"
#include "tests/platform/linux/stream_decoder.h"
#include "tests/support/access_log_files.h"
#include "tests/support/png_builder.h"

namespace qs::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* panelTitle = "Quillspan Host";
constexpr const char* filesBoxText = "Transfer files (into Downloads › Quillspan)";

// The file's shared state: the world, and the phone's session once paired.
struct World : E2eWorld {
  std::unique_ptr<RemoteDevice> phone;
  bool paired = false;
  bool streaming = false;
};

// Mean luma of a square in the middle of the decoded picture's `area`.
double meanLuma(const AVFrame& picture, DesktopPerson::Rect area) {
  double sum = 0;
  int count = 0;
  for (int y = area.y + area.height / 4; y < area.y + area.height * 3 / 4; ++y) {
    for (int x = area.x + area.width / 4; x < area.x + area.width * 3 / 4; ++x) {
      sum += picture.data[0][y * picture.linesize[0] + x];
      ++count;
    }
  }
  return sum / count;
}

// A picture whose halves differ, so a mirrored or cut picture shows: RGB rows, left half orange,
// right half teal.
Bytes halvesRgb(int width, int height) {
  Bytes rgb;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const bool left = x < width / 2;
      rgb.insert(rgb.end(), {std::uint8_t(left ? 240 : 10), std::uint8_t(left ? 140 : 128), std::uint8_t(left ? 20 : 128)});
    }
  }
  return rgb;
}

Bytes pngOf(const Bytes& rgb, int width, int height) {
  Bytes rows;
  for (int y = 0; y < height; ++y) {
    rows.push_back(0);
    rows.insert(rows.end(), rgb.begin() + y * width * 3, rgb.begin() + (y + 1) * width * 3);
  }
  PngBuilder png;
  png.ihdr(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), 8, 2).idat(rows).iend();
  return png.bytes();
}

// The RGB pixels of a PNG as ffmpeg decodes it: an oracle independent of the host's converter.
Bytes decodedRgb(const Bytes& png, const std::filesystem::path& folder) {
  const auto path = folder / "decode-me.png";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  }
  const std::string text = runCommand("ffmpeg -v error -i '" + path.string() + "' -f rawvideo -pix_fmt rgb24 -");
  return Bytes(text.begin(), text.end());
}

Bytes sha256Of(ByteView data) {
  const auto digest = sha256(data);
  return digest ? Bytes(digest->begin(), digest->end()) : Bytes();
}

// Luma of an sRGB colour as the stream carries it (BT.709, limited range).
double lumaOf(int red, int green, int blue) { return 16 + 219 * (0.2126 * red + 0.7152 * green + 0.0722 * blue) / 255; }

// What the recorder printed from line `from` on, for a failure's message.
std::string linesSince(const XEventRecorder& recorder, std::size_t from) {
  std::string out;
  const auto lines = recorder.lines();
  for (std::size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
  return out;
}

class HostEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
  }
  static void TearDownTestSuite() {
    if (world->phone) world->phone->closeStream();
    delete world;
    world = nullptr;
  }
  void SetUp() override { ASSERT_EQ(world->error(), ""); }
  void TearDown() override {
    if (HasFailure() && world->host) std::cerr << "host output:\n" << world->host->output() << "\n";
  }

  static World* world;
};

World* HostEndToEnd::world = nullptr;

TEST_F(HostEndToEnd, PhoneFindsTheHostAndAPersonAllowsThePairing) {
  std::string why;
  const std::uint16_t port = world->discover(why);
  ASSERT_NE(port, 0) << why;
  world->phone = std::make_unique<RemoteDevice>("Test Phone");
  // The person also lets the phone transfer files.
  ASSERT_EQ(world->pairAsPerson(*world->phone, port, {filesBoxText}), "");

  const auto rights = world->phone->waitFor([](const ControlMessage& m) { return m.is<ControlMessage::Permissions>(); }, 10s);
  ASSERT_TRUE(rights);
  const auto* granted = rights->as<ControlMessage::Permissions>();
  EXPECT_TRUE(granted->control);
  EXPECT_TRUE(granted->audio);
  EXPECT_TRUE(granted->files);
  // What this phone can take, as a phone says once it is in.
  ASSERT_TRUE(world->phone->send(ControlMessage::ClientCaps{{std::string(Capability::files), std::string(Capability::clipImage)}}));
  world->paired = true;
}

TEST_F(HostEndToEnd, StreamCarriesWhatTheScreenShowsAndTheComputersSound) {
  ASSERT_TRUE(world->paired) << "no session: the pairing failed";
  RemoteDevice& phone = *world->phone;
  DesktopPerson& person = *world->person;
  constexpr int width = VirtualDesktop::width;
  constexpr int height = VirtualDesktop::height;
  const auto picture = knownPicture(width, height);
  person.show(picture, width, height);

  ASSERT_EQ(E2eWorld::startStream(phone), "");
  world->streaming = true;

  // The drawn picture arrives.
  StreamDecoder decoder(VideoCodec::h264);
  PixelBuffer source{width, height, static_cast<std::size_t>(width) * 4, picture.data(), nullptr};
  double best = 0;
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  while (best < 30 && std::chrono::steady_clock::now() < deadline) {
    const auto frame = phone.nextFrame(5s);
    if (!frame) break;
    if (decoder.decode(*frame)) best = std::max(best, decoder.lumaPsnr(source));
  }
  ASSERT_GE(best, 30.0) << "the drawn picture did not arrive (best luma PSNR " << best << " dB)";
  EXPECT_EQ(decoder.picture()->width, width);
  EXPECT_EQ(decoder.picture()->height, height);

  // A change on the screen arrives within a few frames.
  const DesktopPerson::Rect block{560, 280, 160, 160};
  person.paint(block, 250, 20, 230);
  const double wanted = lumaOf(250, 20, 230);
  int frames = 0;
  bool arrived = false;
  while (!arrived && frames < 10) {
    const auto frame = phone.nextFrame(5s);
    if (!frame) break;
    ++frames;
    if (decoder.decode(*frame)) arrived = std::abs(meanLuma(*decoder.picture(), block) - wanted) < 8;
  }
  EXPECT_TRUE(arrived) << "the change had not arrived after " << frames << " frames";

  // A tone played on the computer arrives as sound: 1 kHz at about half scale.
  const std::size_t before = phone.sound().size();
  const pid_t player = world->desktop.playTone(1000, 1.5);
  std::vector<std::int16_t> tone;
  const bool loud = waitUntil([&] {
    const auto all = phone.sound();
    tone.clear();
    for (std::size_t i = before; i < all.size(); ++i) {
      if (std::abs(all[i]) > 4000 || !tone.empty()) tone.push_back(all[i]);
    }
    return tone.size() >= 9600;
  }, 10s);
  ::kill(player, SIGTERM);
  ::waitpid(player, nullptr, 0);
  ASSERT_TRUE(loud) << "no sound arrived (" << phone.sound().size() - before << " samples)";
  // Over 0.1 s in the middle of the tone: 200 zero crossings and a peak near half scale.
  int crossings = 0;
  int peak = 0;
  for (std::size_t i = 2400 + 1; i < 2400 + 4800; ++i) {
    crossings += (tone[i - 1] < 0) != (tone[i] < 0) ? 1 : 0;
    peak = std::max(peak, std::abs(static_cast<int>(tone[i])));
  }
  EXPECT_NEAR(crossings, 200, 6);
  EXPECT_NEAR(peak, 16383, 1500);
}


TEST_F(HostEndToEnd, PointerKeysAndTextReachTheDesktopsApplications) {
  ASSERT_TRUE(world->streaming) << "no stream: the stream test failed";
  RemoteDevice& phone = *world->phone;
  DesktopPerson& person = *world->person;
  person.hide();
  world->recorder = std::make_unique<XEventRecorder>(world->desktop.display());
  XEventRecorder& recorder = *world->recorder;
  ASSERT_EQ(recorder.error(), "");
  ASSERT_TRUE(recorder.request("input", "input "));

  // Pointer datagrams place the pointer at fractions of the streamed screen.
  struct Place {
    float x, y;
    int screenX, screenY;
  };
  const Place places[] = {{0.25f, 0.5f, 320, 360}, {0.75f, 0.25f, 960, 180}, {0.0f, 0.0f, 0, 0}};
  std::uint32_t sequence = 0;
  for (const Place& place : places) {
    ASSERT_TRUE(phone.sendDatagram(PointerDatagram{++sequence, place.x, place.y}.encoded()));
    std::pair<int, int> at;
    EXPECT_TRUE(waitUntil([&] {
      at = person.pointer();
      return std::abs(at.first - place.screenX) <= 1 && std::abs(at.second - place.screenY) <= 1;
    }, 5s)) << "pointer at " << at.first << "," << at.second << ", wanted " << place.screenX << "," << place.screenY;
  }

  const auto keyLine = [&](const std::string& name, std::size_t from) {
    return recorder.waitFor([&](const std::string& line) {
      return line.rfind("key press ", 0) == 0 && line.find(" name=" + name + " ") != std::string::npos;
    }, 5s, from);
  };
  // A key: "A" (Mac key code 0), pressed and released.
  std::size_t from = recorder.lineCount();
  ASSERT_TRUE(phone.send(ControlMessage::Key{0, true, KeyModifiers()}));
  ASSERT_TRUE(phone.send(ControlMessage::Key{0, false, KeyModifiers()}));
  EXPECT_TRUE(keyLine("a", from)) << "no key press of a";

  // Text outside the keyboard's layout arrives character by character.
  from = recorder.lineCount();
  ASSERT_TRUE(phone.send(ControlMessage::Text{"é€"}));
  for (const char* hex : {"text=c3a9 ", "text=e282ac "}) {
    EXPECT_TRUE(recorder.waitFor([&](const std::string& line) {
      return line.rfind("key press ", 0) == 0 && line.find(hex) != std::string::npos;
    }, 5s, from)) << "no key press with " << hex << "; the recorder saw:\n" << linesSince(recorder, from);
  }

  // Command+C acts as Control+C, as the person on the phone means it.
  from = recorder.lineCount();
  ASSERT_TRUE(phone.send(ControlMessage::Key{8, true, KeyModifiers::command}));
  ASSERT_TRUE(phone.send(ControlMessage::Key{8, false, KeyModifiers::command}));
  const auto copy = keyLine("c", from);
  ASSERT_TRUE(copy) << "no key press of c";
  const auto state = std::stoul(copy->substr(copy->find("state=0x") + 8), nullptr, 16);
  EXPECT_NE(state & 0x4, 0u) << *copy << " (no Control held)";
}

TEST_F(HostEndToEnd, ClipboardTextGoesBothWaysAndAWindowIsListedAndFocused) {
  ASSERT_TRUE(world->paired) << "no session: the pairing failed";
  RemoteDevice& phone = *world->phone;
  DesktopPerson& person = *world->person;

  const std::string fromPhone = "from the phone ✓";
  ASSERT_TRUE(phone.send(ControlMessage::Clipboard{fromPhone}));
  std::string pasted;
  EXPECT_TRUE(waitUntil([&] { return (pasted = person.clipboardText()) == fromPhone; }, 5s)) << "pasted: " << pasted;

  const std::string fromComputer = "from the computer ✓";
  const std::size_t from = phone.messageCount();
  ASSERT_TRUE(person.copyText(fromComputer));
  const auto offered = phone.waitFor([&](const ControlMessage& m) {
    const auto* clip = m.as<ControlMessage::Clipboard>();
    return clip && clip->value == fromComputer;
  }, 5s, from);
  EXPECT_TRUE(offered) << "the computer's clipboard did not reach the phone";
  person.stopCopying();

  if (!world->recorder) world->recorder = std::make_unique<XEventRecorder>(world->desktop.display());
  XEventRecorder& recorder = *world->recorder;
  ASSERT_EQ(recorder.error(), "");
  const auto made = recorder.request("window\ttitle=Field Notes\tx=100\ty=100\tw=400\th=300", "window ");
  ASSERT_TRUE(made);
  const unsigned long window = std::stoul(*made);
  std::optional<MacWindow> notes;
  std::string seen = "no list";
  ASSERT_TRUE(waitUntil([&] {
    // The window manager takes the new window in its own time: ask until the list holds it.
    const std::size_t listed = phone.messageCount();
    phone.send(ControlMessage::ListWindows{});
    const auto list = phone.waitFor([](const ControlMessage& m) { return m.is<ControlMessage::Windows>(); }, 2s, listed);
    if (!list) return false;
    seen = "listed:";
    for (const MacWindow& w : list->as<ControlMessage::Windows>()->value) {
      seen += " \"" + w.title + "\"";
      if (w.title == "Field Notes") notes = w;
    }
    return notes.has_value();
  }, 10s)) << "the window was not listed (" << seen << ")";
  ASSERT_TRUE(phone.send(ControlMessage::FocusWindow{notes->id}));
  EXPECT_TRUE(waitUntil([&] { return person.activeWindow() == window; }, 5s))
      << "the window was not focused: " << person.activeWindow() << " is active, not " << window << " (listed as "
      << notes->id << ")";
}

TEST_F(HostEndToEnd, AFileAndPicturesBetweenThePhoneAndTheComputerArriveWhole) {
  // The host watches its clipboard for the phone while it streams.
  ASSERT_TRUE(world->streaming) << "no stream: the stream test failed";
  RemoteDevice& phone = *world->phone;
  DesktopPerson& person = *world->person;

  // A file from the phone, in blocks, into the download folder.
  Bytes content(300'000);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 9));
  const std::string name = "field notes.bin";
  std::size_t from = phone.messageCount();
  ASSERT_TRUE(phone.send(ControlMessage::FileOffer{7, name, content.size()}));
  ASSERT_TRUE(phone.waitFor([](const ControlMessage& m) { return m.is<ControlMessage::FileAccept>(); }, 10s, from))
      << "the offer was not accepted";
  // Blocks of the agreed size, never more than the agreed window ahead of what the host reported.
  constexpr std::size_t blockSize = FileLimits::blockSize;
  constexpr std::size_t window = FileLimits::windowBlocks * blockSize;
  for (std::size_t at = 0; at < content.size(); at += blockSize) {
    if (at >= window) {
      ASSERT_TRUE(phone.waitFor([&](const ControlMessage& m) {
        const auto* progress = m.as<ControlMessage::FileProgress>();
        return progress && progress->id == 7 && progress->received + window > at;
      }, 10s, from)) << "no progress past " << at - window;
    }
    const auto end = std::min(content.size(), at + blockSize);
    const auto block = FileBlock::make(7, at, Bytes(content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(end)));
    ASSERT_TRUE(phone.device().sendPlaintext(block.encoded()));
  }
  ASSERT_TRUE(phone.send(ControlMessage::FileEnd{7, sha256Of(content)}));
  const auto ended = phone.waitFor([](const ControlMessage& m) {
    return m.is<ControlMessage::FileDone>() || m.is<ControlMessage::FileCancel>();
  }, 10s, from);
  ASSERT_TRUE(ended) << "no fileDone";
  ASSERT_TRUE(ended->is<ControlMessage::FileDone>()) << "cancelled: " << ended->as<ControlMessage::FileCancel>()->reason;
  const auto saved = world->desktop.downloads() / name;
  std::ifstream in(saved, std::ios::binary);
  const Bytes received((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(sha256Of(received), sha256Of(content)) << saved;

  // A file from the computer, chosen in the panel's picker as a person would, reaches the phone
  // whole. It fits in the transfer window, so the phone need report no progress.
  Bytes outgoing(100'000);
  for (std::size_t i = 0; i < outgoing.size(); ++i) outgoing[i] = static_cast<std::uint8_t>(i * 7 + (i >> 11));
  const std::string outgoingName = "to the phone.bin";
  const auto outgoingPath = world->desktop.home() / outgoingName;
  {
    std::ofstream out(outgoingPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(outgoing.data()), static_cast<std::streamsize>(outgoing.size()));
  }
  // The panel lies under the focused window: the person brings it up by starting the host again,
  // which shows the running host's panel and ends.
  HostProcess again(world->desktop.hostEnvironment(), (world->desktop.home() / "second-start.txt").string());
  ASSERT_TRUE(again.start());
  ASSERT_EQ(again.waitExit(10s), 0) << again.output();
  const std::string pickerTitle = "Choose the files to send to Test Phone";
  const auto centre = [](const DesktopPerson::Rect& r) { return std::make_pair(r.x + r.width / 2, r.y + r.height / 2); };
  std::optional<DesktopPerson::Rect> button;
  ASSERT_TRUE(waitUntil([&] {
    button = person.control(panelTitle, DesktopPerson::Role::pushButton, "Send file…");
    return button.has_value();
  }, 10s)) << "the panel shows no \"Send file…\"";
  person.click(centre(*button).first, centre(*button).second);
  ASSERT_TRUE(waitUntil([&] { return person.fillField(pickerTitle, "File name:", outgoingPath.string()); }, 10s))
      << "the picker has no file name field";
  ASSERT_TRUE(waitUntil([&] {
    button = person.control(pickerTitle, DesktopPerson::Role::pushButton, "Open");
    return button.has_value();
  }, 10s)) << "the picker has no \"Open\"";
  from = phone.messageCount();
  person.click(centre(*button).first, centre(*button).second);
  const auto fileOffer = phone.waitFor([](const ControlMessage& m) { return m.is<ControlMessage::FileOffer>(); }, 10s, from);
  ASSERT_TRUE(fileOffer) << "the computer offered no file";
  const auto offered = *fileOffer->as<ControlMessage::FileOffer>();
  EXPECT_EQ(offered.name, outgoingName);
  ASSERT_EQ(offered.size, outgoing.size());
  ASSERT_TRUE(phone.send(ControlMessage::FileAccept{offered.id}));
  const auto arrived = phone.blockData(FileBlock::kind, offered.id, offered.size, 10s);
  ASSERT_TRUE(arrived) << "the file's blocks did not all arrive";
  EXPECT_EQ(sha256Of(*arrived), sha256Of(outgoing));
  const auto fileEnd = phone.waitFor([&](const ControlMessage& m) {
    const auto* end = m.as<ControlMessage::FileEnd>();
    return end && end->id == offered.id;
  }, 10s, from);
  ASSERT_TRUE(fileEnd) << "no fileEnd";
  EXPECT_EQ(fileEnd->as<ControlMessage::FileEnd>()->sha256, sha256Of(outgoing));
  phone.send(ControlMessage::FileDone{offered.id});

  // A picture from the phone lands on the computer's clipboard as the same pixels.
  constexpr int width = 64, height = 48;
  const Bytes rgb = halvesRgb(width, height);
  const Bytes png = pngOf(rgb, width, height);
  from = phone.messageCount();
  ASSERT_TRUE(phone.send(ControlMessage::ClipOffer{11, png.size(), width, height, sha256Of(png)}));
  ASSERT_TRUE(phone.waitFor([](const ControlMessage& m) { return m.is<ControlMessage::ClipAccept>(); }, 10s, from))
      << "the picture was not accepted";
  ASSERT_TRUE(phone.device().sendPlaintext(ClipBlock::make(11, 0, png).encoded()));
  std::string pasted;
  EXPECT_TRUE(waitUntil([&] {
    pasted = person.clipboardText("image/png");
    return !pasted.empty() && decodedRgb(Bytes(pasted.begin(), pasted.end()), world->desktop.home()) == rgb;
  }, 10s)) << "the clipboard holds no such picture (" << pasted.size() << " bytes)";

  // A picture copied on the computer reaches the phone as the same pixels.
  const Bytes otherRgb = halvesRgb(width / 2, height * 2);
  const Bytes otherPng = pngOf(otherRgb, width / 2, height * 2);
  from = phone.messageCount();
  ASSERT_TRUE(person.copyText(std::string(otherPng.begin(), otherPng.end()), "image/png"));
  const auto offer = phone.waitFor([](const ControlMessage& m) { return m.is<ControlMessage::ClipOffer>(); }, 10s, from);
  ASSERT_TRUE(offer) << "the computer did not offer its picture";
  const auto* clip = offer->as<ControlMessage::ClipOffer>();
  EXPECT_EQ(clip->width, width / 2);
  EXPECT_EQ(clip->height, height * 2);
  ASSERT_TRUE(phone.send(ControlMessage::ClipAccept{clip->id}));
  const auto data = phone.blockData(ClipBlock::kind, clip->id, clip->size, 10s);
  ASSERT_TRUE(data) << "the picture's blocks did not all arrive";
  EXPECT_EQ(sha256Of(*data), clip->sha256);
  EXPECT_EQ(decodedRgb(*data, world->desktop.home()), otherRgb);
  phone.send(ControlMessage::ClipDone{clip->id});
  person.stopCopying();
}

TEST_F(HostEndToEnd, TheSessionEndsInTheLogAndSigtermEndsTheHostInOrder) {
  ASSERT_TRUE(world->paired) << "no session: the pairing failed";
  RemoteDevice& phone = *world->phone;
  phone.closeStream();
  phone.disconnect();
  const auto folder = world->desktop.accessLogFolder();
  const auto has = [](const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
  };
  ASSERT_TRUE(waitUntil([&] { return has(accessLogEvents(folder), "session.end"); }, 10s)) << "no session.end record";

  ASSERT_TRUE(world->host->signal(SIGTERM));
  const auto code = world->host->waitExit(20s);
  ASSERT_TRUE(code) << "the host did not end";
  EXPECT_EQ(*code, 0);

  const auto events = accessLogEvents(folder);
  for (const char* event : {"host.start", "pairing.requested", "pairing.allowed", "session.start", "session.end"}) {
    EXPECT_TRUE(has(events, event)) << event;
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "host.stop");
  EXPECT_EQ(std::count(events.begin(), events.end(), "host.stop"), 1);
  const auto verified = AccessLogVerifier::verifyDirectory(folder);
  EXPECT_TRUE(verified.isIntact()) << verified.summary();
}

}  // namespace
}  // namespace qs::test
