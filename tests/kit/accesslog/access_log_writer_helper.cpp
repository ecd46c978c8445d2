// A separate program for the kill test: writes records into an access log as fast as it can and
// prints, after each batch it flushed, the number of the last record of that batch. The test kills
// it with SIGKILL at some moment and then checks the folder.
//   access_log_writer_helper <folder> <run number>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kit/accesslog/access_log.h"
#include "kit/base/asio_executor.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string folder = argv[1];
  const int run = std::atoi(argv[2]);
  qs::ExecutorPool pool(2);
  qs::SecretBytes key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key.data()[i] = static_cast<std::uint8_t>(7 * i);
  auto log = qs::AccessLog::create(
      folder, qs::AccessLog::Marker{[key] { return std::optional<qs::SecretBytes>(key); }}, 12,
      [] { return std::chrono::system_clock::now(); }, pool.makeExecutor());
  constexpr int batch = 7;
  for (int written = 0; written < 1'000'000;) {
    for (int i = 0; i < batch; ++i) log->log("test.record", {{"run", run}, {"i", ++written}});
    log->flush();
    const std::string ack = std::to_string(written) + "\n";
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
  return 0;
}
