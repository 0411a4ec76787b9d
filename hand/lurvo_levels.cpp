// The logging manager's levels and outputs: their value texts and member names, the spdlog
// level each selects, Python's level names, and levels and outputs given as text.
#include "hand/lurvo.hpp"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

namespace hand::lurvo {

// ---------------------------------------------------------------------------------------
// Levels and outputs

namespace {

constexpr std::pair<LogLevel, std::string_view> kLevels[] = {
    {LogLevel::DEBUG, "DEBUG"},     {LogLevel::INFO, "INFO"},         {LogLevel::WARNING, "WARNING"},
    {LogLevel::ERROR, "ERROR"},     {LogLevel::CRITICAL, "CRITICAL"},
};

struct OutputRow {
  LogOutput output;
  std::string_view value;
  std::string_view name;
};
constexpr OutputRow kOutputs[] = {
    {LogOutput::CONSOLE, "console", "CONSOLE"},
    {LogOutput::FILE, "file", "FILE"},
    {LogOutput::BOTH, "both", "BOTH"},
};

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string_view to_value(LogLevel level) noexcept {
  for (const auto& [l, v] : kLevels)
    if (l == level) return v;
  return "INFO";
}
std::string_view name(LogLevel level) noexcept { return to_value(level); }
std::string_view to_value(LogOutput output) noexcept {
  for (const auto& row : kOutputs)
    if (row.output == output) return row.value;
  return "both";
}
std::string_view name(LogOutput output) noexcept {
  for (const auto& row : kOutputs)
    if (row.output == output) return row.name;
  return "BOTH";
}
std::optional<LogLevel> level_from_value(std::string_view value) noexcept {
  for (const auto& [l, v] : kLevels)
    if (v == value) return l;
  return std::nullopt;
}
std::optional<LogOutput> output_from_value(std::string_view value) noexcept {
  for (const auto& row : kOutputs)
    if (row.value == value) return row.output;
  return std::nullopt;
}

spdlog::level::level_enum to_spdlog(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::DEBUG: return spdlog::level::debug;
    case LogLevel::INFO: return spdlog::level::info;
    case LogLevel::WARNING: return spdlog::level::warn;
    case LogLevel::ERROR: return spdlog::level::err;
    case LogLevel::CRITICAL: return spdlog::level::critical;
  }
  return spdlog::level::info;
}

std::string_view python_level_name(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

LogLevel LevelArg::resolve() const {
  if (const auto* level = std::get_if<LogLevel>(&value_)) return *level;
  const std::string& text = std::get<std::string>(value_);
  if (auto level = level_from_value(upper(text))) return *level;
  throw std::invalid_argument(fmt::format("'{}' is not a valid LogLevel", text));
}

LogOutput OutputArg::resolve() const {
  if (const auto* output = std::get_if<LogOutput>(&value_)) return *output;
  const std::string& text = std::get<std::string>(value_);
  if (auto output = output_from_value(lower(text))) return *output;
  throw std::invalid_argument(fmt::format("'{}' is not a valid LogOutput", text));
}

}  // namespace hand::lurvo
