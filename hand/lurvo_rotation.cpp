// Log file rotation by operating system: the file sink flavour each system gets, and the
// Windows-safe rotation step with its injectable rename and pause.
#include "hand/lurvo.hpp"

#include <fstream>
#include <thread>

namespace hand::lurvo {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Rotation by operating system

std::string_view current_os_name() noexcept {
#if defined(_WIN32)
  return "Windows";
#elif defined(__APPLE__)
  return "Darwin";
#else
  return "Linux";
#endif
}

RotateOps RotateOps::system() {
  RotateOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return ec;
  };
  ops.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return ops;
}

namespace detail {

FileSinkKind get_file_handler_class(std::string_view os_name) noexcept {
  return os_name == "Windows" ? FileSinkKind::WINDOWS_SAFE_ROTATING : FileSinkKind::ROTATING;
}

WindowsSafeRotatingFileHandler::WindowsSafeRotatingFileHandler(fs::path path, std::int64_t max_bytes,
                                                               std::int64_t backup_count, RotateOps ops)
    : RotatingFileSink(std::move(path), max_bytes, backup_count), ops_(std::move(ops)) {}

void WindowsSafeRotatingFileHandler::rotate(const fs::path& source, const fs::path& dest) {
  if (!fs::exists(source)) return;
  constexpr int kAttempts = 5;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const std::error_code ec = ops_.rename(source, dest);
    if (!ec) return;
    const bool permission = ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
    if (!permission) throw fs::filesystem_error("cannot rotate log file", source, dest, ec);
    if (attempt < kAttempts - 1) {
      ops_.sleep(std::chrono::milliseconds(100 * (attempt + 1)));
    } else {
      // Last resort: empty the file so logging can go on; errors here are ignored.
      std::ofstream truncate(source, std::ios::out | std::ios::trunc);
    }
  }
}

}  // namespace detail

}  // namespace hand::lurvo
