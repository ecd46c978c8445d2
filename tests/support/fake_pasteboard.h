#pragma once
// An in-memory Pasteboard: contents as a map from type to bytes, a change count raised by every write
// and by setFromOtherProgram(), and a record of what was written. Not thread-safe beyond
// changeCount(), like the real one.
// Keeps of QClipboard: a change count raised by every write, ours and other programs', and no
// thread safety beyond changeCount().

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/platform/pasteboard.h"

namespace qs {

class FakePasteboard final : public Pasteboard {
 public:
  static constexpr const char* textType = "text/plain;charset=utf-8";

  std::uint64_t changeCount() const override { return changeCount_.load(); }

  std::vector<std::string> types() const override {
    std::vector<std::string> out;
    for (const auto& [type, bytes] : contents_) out.push_back(type);
    return out;
  }

  std::optional<std::string> text() const override {
    const auto it = contents_.find(textType);
    if (it == contents_.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }

  std::optional<Bytes> imageData() const override {
    for (const char* type : imageTypes) {
      const auto it = contents_.find(type);
      if (it != contents_.end()) return it->second;
    }
    return std::nullopt;
  }

  std::uint64_t setText(const std::string& value) override {
    writes.push_back({textType, Bytes(value.begin(), value.end())});
    return replace({{textType, Bytes(value.begin(), value.end())}});
  }

  std::uint64_t setPng(const Bytes& png) override {
    writes.push_back({pngType, png});
    return replace({{pngType, png}});
  }

  // Contents put there by another program: not recorded as our write.
  std::uint64_t setFromOtherProgram(std::map<std::string, Bytes> contents) { return replace(std::move(contents)); }

  struct Write {
    std::string type;
    Bytes bytes;
  };
  std::vector<Write> writes;

 private:
  std::uint64_t replace(std::map<std::string, Bytes> contents) {
    contents_ = std::move(contents);
    return ++changeCount_;
  }

  std::map<std::string, Bytes> contents_;
  std::atomic<std::uint64_t> changeCount_{0};
};

}  // namespace qs
