#pragma once
// The records of an access-log folder as its files hold them, read apart from the log's own code:
// every ".log" file in name order (names sort by date), one JSON record per line; a line that is not
// JSON is left out.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs {

inline std::vector<nlohmann::json> accessLogRecords(const std::filesystem::path& folder) {
  std::vector<nlohmann::json> out;
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object()) out.push_back(std::move(record));
    }
  }
  return out;
}

// The "event" of each record, in order.
inline std::vector<std::string> accessLogEvents(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  for (const auto& record : accessLogRecords(folder)) out.push_back(record.value("event", ""));
  return out;
}

}  // namespace qs
