#pragma once
// Helpers shared by the logging manager tests: a fresh log folder per test process,
// file reading, and the handler kinds of a managed logger.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "hand/lurvo.hpp"

namespace hand::lurvo::test {

/// A new empty folder below the build tree's scratch area, unique to this process.
inline std::filesystem::path scratch_dir(const std::string& tag) {
  auto dir =
      std::filesystem::path(HAND_BINARY_DIR) / "test-scratch" / "lurvo" / (tag + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

/// Points the manager at a fresh folder; call first in every test.
inline std::filesystem::path use_fresh_log_dir(const std::string& tag) {
  auto dir = scratch_dir(tag) / "logs";
  set_log_directory_override(dir);
  return dir;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// The logger's handler list (its distribution sink).
inline std::shared_ptr<spdlog::sinks::dist_sink_mt> handlers_of(const std::shared_ptr<spdlog::logger>& logger) {
  return std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger->sinks().at(0));
}

/// The shared file sink behind the logger's handler at `index`, or null.
inline std::shared_ptr<RotatingFileSink> file_sink_at(const std::shared_ptr<spdlog::logger>& logger,
                                                      std::size_t index) {
  auto handler = std::dynamic_pointer_cast<LogFileHandler>(handlers_of(logger)->sinks().at(index));
  return handler ? handler->file() : nullptr;
}

/// Kinds of the logger's handlers in order: "null", "console", "file", then "root" when its
/// records pass on to the root logger (its forwarding sink, beside the handler list, is on).
inline std::vector<std::string> handler_kinds(const std::shared_ptr<spdlog::logger>& logger) {
  std::vector<std::string> kinds;
  for (const auto& s : handlers_of(logger)->sinks()) {
    if (std::dynamic_pointer_cast<spdlog::sinks::null_sink_mt>(s))
      kinds.push_back("null");
    else if (std::dynamic_pointer_cast<spdlog::sinks::stderr_sink_mt>(s))
      kinds.push_back("console");
    else if (std::dynamic_pointer_cast<LogFileHandler>(s))
      kinds.push_back("file");
    else if (std::dynamic_pointer_cast<RootForwardSink>(s))
      kinds.push_back("root (inside the handler list)");
    else
      kinds.push_back("other");
  }
  for (std::size_t i = 1; i < logger->sinks().size(); ++i) {
    const auto& s = logger->sinks()[i];
    if (std::dynamic_pointer_cast<RootForwardSink>(s) && s->level() != spdlog::level::off) kinds.push_back("root");
  }
  return kinds;
}

/// Runs /usr/bin/python3 with `script` and returns its exit status.
inline int run_python(const std::string& script, const std::filesystem::path& workdir) {
  const auto file = workdir / "oracle.py";
  std::ofstream(file) << script;
  const std::string cmd = "/usr/bin/python3 '" + file.string() + "' '" + workdir.string() + "'";
  return std::system(cmd.c_str());
}

}  // namespace hand::lurvo::test
