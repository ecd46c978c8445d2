#pragma once
// A file system mounted on a folder for a test's scope (tests run as root), taken away again, lazily,
// when the scope ends.

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qs {

class ScopedMount {
 public:
  ScopedMount(const std::string& where, const char* type, const char* options) : where_(where) {
    std::error_code ignored;
    std::filesystem::create_directories(where, ignored);
    if (::mount(type, where.c_str(), type, 0, options) != 0) {
      error_ = std::string("mount ") + type + ": " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~ScopedMount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;

  // Empty when mounted.
  const std::string& error() const { return error_; }

 private:
  std::string where_;
  std::string error_;
  bool mounted_ = false;
};

}  // namespace qs
