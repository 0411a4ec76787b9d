#pragma once
/// @file
/// Folders in the system's temporary folder that a test, benchmark or fuzz program removes
/// again when it exits, so that running the programs over and over leaves nothing behind.
///
/// @code
///   hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-slcan-test"));
/// @endcode
///
/// The folders go when the program ends normally (return from `main`, `std::exit`), after the
/// objects made since the first folder (the logging manager, say) are destroyed. A program
/// that leaves through `_exit` (a death test's child) calls `remove_temp_dirs` first; one
/// killed by a signal leaves its folders. A forked child that exits removes nothing: the
/// folders belong to the process that made them.

#include <errno.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace hand::testing {

namespace detail {

/// The folders made by `temp_dir` in this process; removes them when it is destroyed.
class TempDirRegistry {
 public:
  ~TempDirRegistry() { remove_all(); }
  void remove_all() {
    if (::getpid() != owner_) return;
    const std::lock_guard lock(mutex_);
    for (const auto& dir : dirs_) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
    dirs_.clear();
  }
  void add(std::filesystem::path dir) {
    const std::lock_guard lock(mutex_);
    dirs_.push_back(std::move(dir));
  }

 private:
  const pid_t owner_ = ::getpid();
  std::mutex mutex_;
  std::vector<std::filesystem::path> dirs_;
};

inline TempDirRegistry& temp_dir_registry() {
  static TempDirRegistry registry;
  return registry;
}

}  // namespace detail

/// A new empty folder "<temp>/<stem>-<pid>-XXXXXX" (<temp>: `TMPDIR` or /tmp), removed with
/// everything in it when the program exits.
/// @throw std::system_error when the folder cannot be made.
inline std::filesystem::path temp_dir(const std::string& stem) {
  auto& registry = detail::temp_dir_registry();  // made before the folder: destroyed after its users
  std::string name =
      (std::filesystem::temp_directory_path() / (stem + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(name.data()) == nullptr)
    throw std::system_error(errno, std::generic_category(), "cannot make a folder like " + name);
  registry.add(name);
  return name;
}

/// Removes the folders `temp_dir` made in this process now, for a program about to leave
/// through `_exit`.
inline void remove_temp_dirs() { detail::temp_dir_registry().remove_all(); }

}  // namespace hand::testing
