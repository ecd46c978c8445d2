#pragma once
// Small X11 helpers for the application's tests: ask the window manager's way to close a window
// (WM_DELETE_WINDOW), run a command line program on the test display and read its output.

#include <string>
#include <vector>

namespace qs::test {

// Sends WM_PROTOCOLS/WM_DELETE_WINDOW to the window, as a window manager's close button does.
bool sendDeleteWindow(unsigned long window);

struct ProgramResult {
  int status = -1;
  std::string output;
};
// Runs the program (no shell) and waits; stdout and stderr together.
ProgramResult runProgram(const std::vector<std::string>& arguments);

}  // namespace qs::test
