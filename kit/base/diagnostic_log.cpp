/*
 * Keeps one process-wide sink behind a mutex and hands each line to the sink installed at that
 * moment.
 */
#include "kit/base/diagnostic_log.h"

#include <mutex>

namespace qs {
namespace {

struct Installed {
  std::mutex mutex;
  std::shared_ptr<DiagnosticSink> sink;
};

Installed& installed() {
  static Installed instance;
  return instance;
}

}  // namespace

void diagnosticLog(std::string_view line) {
  std::shared_ptr<DiagnosticSink> sink;
  {
    std::lock_guard lock(installed().mutex);
    // The copy keeps the sink alive once the lock is gone, so a slow write holds up no other
    // caller.
    sink = installed().sink;
  }
  if (!sink) return;
  try {
    sink->write(line);
  } catch (...) {
    // Logging never fails its caller.
  }
}

std::shared_ptr<DiagnosticSink> installDiagnosticSink(std::shared_ptr<DiagnosticSink> sink) {
  std::lock_guard lock(installed().mutex);
  std::swap(installed().sink, sink);
  return sink;
}

}  // namespace qs
