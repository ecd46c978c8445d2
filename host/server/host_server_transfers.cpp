// The transfers list of every session, the last files received, the last file problem and the
// file-received banner.
#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>

#include "kit/crypto/random_source.h"
#include "host/host_log.h"
#include "host/random_uuid.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr std::string_view openQuote = "“";
constexpr std::string_view closeQuote = "”";

std::string curlyQuoted(std::string_view name) {
  std::string out(openQuote);
  out += name;
  out += closeQuote;
  return out;
}

}  // namespace

void HostServer::handleFileEvent(const FileTransferHub::Event& event, const ServerSession& session) {
  using Kind = FileTransferHub::Event::Kind;
  // The session id in front keeps equal transfer ids of two sessions apart: transfer 3 of session
  // "A" gets the line id "A-3".
  std::string lineID = session.id();
  lineID += "-";
  lineID += std::to_string(event.info.id);
  // connectedDeviceName_ is used only for the active session; events of any other session are
  // shown under unnamedDevice.
  const std::string device = isActive(session) ? connectedDeviceName_ : std::string(unnamedDevice);
  const bool incoming = event.info.direction == FileTransferHub::Direction::incoming;
  const std::string_view direction = incoming ? "incoming" : "outgoing";
  // Gives back a changed copy and leaves transfers_ alone, so that publish gets the member and its
  // new value separately. If no line matches, the copy equals the current list.
  auto withoutLine = [&] {
    auto lines = transfers_;
    std::erase_if(lines, [&](const FileLine& line) { return line.id == lineID; });
    return lines;
  };

  switch (event.kind) {
    case Kind::started:
    case Kind::progress: {
      auto lines = transfers_;
      FileLine fresh{lineID, device, event.info};
      // A known transfer is replaced where it stands, so lines don't jump about as progress
      // arrives. A progress event without an earlier line adds one.
      auto it = std::find_if(lines.begin(), lines.end(), [&](const FileLine& line) { return line.id == lineID; });
      if (it == lines.end()) {
        lines.push_back(std::move(fresh));
      } else {
        *it = std::move(fresh);
      }
      publish(Field::transfers, transfers_, std::move(lines));
      // A transfer that starts or moves on clears the last file problem, whichever transfer that
      // came from.
      publish(Field::fileProblem, fileProblem_, std::optional<std::string>());
      return;
    }
    case Kind::completed: {
      publish(Field::transfers, transfers_, withoutLine());
      std::string line("file ");
      line += direction;
      line += " done: \"";
      line += event.info.name;
      line += "\"";
      if (event.path) {
        line += " -> ";
        line += *event.path;
      }
      hostLog(line);
      std::string text;
      // Set only for a received file with a path; the banner gets it along with the text.
      std::optional<std::string> location;
      if (!incoming || !event.path) {
        text = curlyQuoted(event.info.name);
        text += " was sent to ";
        text += device;
      } else {
        // The name is taken from the path where the file was stored, which may differ from
        // event.info.name: "/data/in/report (1).pdf" gives "report (1).pdf".
        const std::string name = std::filesystem::path(*event.path).filename().string();
        auto files = receivedFiles_;
        const auto date = services_.wallClock ? services_.wallClock() : std::chrono::system_clock::now();
        files.insert(files.begin(), ReceivedFile{randomUUID(), device, name, *event.path, date});
        // New entries go in at the front, so cutting the tail drops the oldest: a full list grows
        // to maxReceivedFiles + 1 and loses its last entry.
        if (files.size() > maxReceivedFiles) files.resize(maxReceivedFiles);
        publish(Field::receivedFiles, receivedFiles_, std::move(files));
        text = curlyQuoted(name);
        text += " arrived from ";
        text += device;
        location = *event.path;
      }
      if (banner_) banner_(text, location);
      return;
    }
    case Kind::failed: {
      publish(Field::transfers, transfers_, withoutLine());
      std::string line("file ");
      line += direction;
      line += " failed: \"";
      line += event.info.name;
      line += "\" (";
      line += event.reason;
      line += ")";
      hostLog(line);
      std::string problem = curlyQuoted(event.info.name);
      problem += ": ";
      problem += event.reason;
      publish(Field::fileProblem, fileProblem_, std::optional<std::string>(std::move(problem)));
      return;
    }
  }
}

void HostServer::reportFileProblem(std::optional<std::string> text) {
  // An absent text changes nothing, so this call can't be used to clear a problem; started and
  // progress events do that.
  if (!text) return;
  // The text moves into the task, which gets the server as an argument instead of capturing this.
  onMain([text = std::move(*text)](HostServer& self) {
    self.publish(Field::fileProblem, self.fileProblem_, std::optional<std::string>(text));
  });
}

}  // namespace qs
