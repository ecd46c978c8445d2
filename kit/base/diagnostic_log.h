#pragma once
// The host's diagnostic log as the core sees it: one line of text per event, for the person who has
// to find out what happened (what was dropped and why). Core code only writes lines; where they go is
// decided once per process by installing a sink. Until then, and after uninstalling, lines are
// dropped. The real sink (a file, written on a queue of its own) comes with the host.

#include <memory>
#include <string_view>

namespace qs {

class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  // One line, without a line end (it may contain line breaks of its own). Called from any thread,
  // possibly from several at once; must not block for long and must not throw. A sink must not write
  // diagnostic lines itself.
  virtual void write(std::string_view line) = 0;
};

// Writes one line to the installed sink. Any thread; never throws.
void diagnosticLog(std::string_view line);

// Installs the process-wide sink (nullptr: drop every line) and returns the one it replaces. A line
// being written while the sink is replaced still reaches the sink it started with, which stays alive
// until that write returns.
std::shared_ptr<DiagnosticSink> installDiagnosticSink(std::shared_ptr<DiagnosticSink> sink);

}  // namespace qs
