// Converts one picture file as the host does and reports the conversion's peak resident size, for the
// test of the conversion's memory bound. Built from the converter's own sources without the
// sanitizers (their shadow memory and quarantine would be most of what is measured), and run as a
// process of its own, so the peak the kernel keeps (VmHWM) is this conversion's and nothing else's.
//
//   picture_peak_probe received FILE WIDTH HEIGHT   the picture as a device sends it (sanitised)
//   picture_peak_probe clipboard FILE               the picture as the clipboard holds it
//
// Prints "converted" or "refused", then "peak <bytes>"; exits 2 on bad arguments or an unreadable file.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/qt/qt_picture_converter.h"

namespace {

std::uint64_t peakResidentBytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc < 3 || (mode == "received" && argc != 5) || (mode != "received" && mode != "clipboard")) return 2;
  std::ifstream file(argv[2], std::ios::binary);
  const qs::Bytes data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (!file.good() && !file.eof()) return 2;

  const qs::QtPictureConverter converter;
  bool converted = false;
  if (mode == "received") {
    converted = converter.sanitised(data, std::atoll(argv[3]), std::atoll(argv[4]), nullptr).has_value();
  } else {
    converted = converter.picture(data, nullptr).ok();
  }
  std::printf("%s\npeak %llu\n", converted ? "converted" : "refused",
              static_cast<unsigned long long>(peakResidentBytes()));
  return 0;
}
