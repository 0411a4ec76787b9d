// The logging manager's levels and outputs: their value texts and member names, the spdlog
// level each selects, Python's level names, and levels and outputs given as text.
#include "hand/lurvo.hpp"

#include <cctype>
#include <stdexcept>

#include <fmt/format.h>

#include "hand/core/enum_table.hpp"

namespace hand::lurvo {

// ---------------------------------------------------------------------------------------
// Levels and outputs

namespace {

// A level's value is its name; an output's value is its name in lower case.
constexpr auto kLevels =
    core::make_enum_table<LogLevel, std::string_view>("LogLevel", {
                                                                      {LogLevel::DEBUG, "DEBUG", "DEBUG"},
                                                                      {LogLevel::INFO, "INFO", "INFO"},
                                                                      {LogLevel::WARNING, "WARNING", "WARNING"},
                                                                      {LogLevel::ERROR, "ERROR", "ERROR"},
                                                                      {LogLevel::CRITICAL, "CRITICAL", "CRITICAL"},
                                                                  });
// An output's name and value differ in case only, so name() and to_value() give different texts:
// FILE gives "FILE" and "file".
constexpr auto kOutputs =
    core::make_enum_table<LogOutput, std::string_view>("LogOutput", {
                                                                        {LogOutput::CONSOLE, "CONSOLE", "console"},
                                                                        {LogOutput::FILE, "FILE", "file"},
                                                                        {LogOutput::BOTH, "BOTH", "both"},
                                                                    });

// Each byte passes through unsigned char so that bytes above 127 never reach toupper as negative
// values; letters change only as the current C locale defines.
std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}
// Lower-cases output text before lookup, because output values are stored in lower case.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// A value outside an enumeration reads as the default (INFO, BOTH).
std::string_view to_value(LogLevel level) noexcept {
  // Membership is checked first, so a LogLevel cast from an unlisted integer yields "INFO" and is
  // never looked up.
  return kLevels.contains(level) ? kLevels.to_value(level) : "INFO";
}
// A level's name and its value are the same text, so this delegates and shares the "INFO"
// fallback.
std::string_view name(LogLevel level) noexcept { return to_value(level); }
std::string_view to_value(LogOutput output) noexcept {
  return kOutputs.contains(output) ? kOutputs.to_value(output) : "both";
}
// Unlike to_value for outputs, the fallback here is upper-case "BOTH", which matches the table's
// names.
std::string_view name(LogOutput output) noexcept { return kOutputs.contains(output) ? kOutputs.name(output) : "BOTH"; }
// Looks up by value text; LevelArg::resolve upper-cases user text before calling this, so
// "warning" becomes "WARNING" and matches.
std::optional<LogLevel> level_from_value(std::string_view value) noexcept { return kLevels.find_value(value); }
std::optional<LogOutput> output_from_value(std::string_view value) noexcept { return kOutputs.find_value(value); }

// Spdlog's names differ from the level names: WARNING maps to warn and ERROR maps to err.
spdlog::level::level_enum to_spdlog(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::DEBUG:
      return spdlog::level::debug;
    case LogLevel::INFO:
      return spdlog::level::info;
    case LogLevel::WARNING:
      return spdlog::level::warn;
    case LogLevel::ERROR:
      return spdlog::level::err;
    case LogLevel::CRITICAL:
      return spdlog::level::critical;
  }
  // Reached only by a value outside the enumeration, which then logs at info, like the "INFO"
  // fallback of to_value.
  return spdlog::level::info;
}

// Trace has no Python name and is folded into DEBUG; off and any other unlisted value print
// "NOTSET".
std::string_view python_level_name(spdlog::level::level_enum level) noexcept {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      return "NOTSET";
  }
}

// A stored enumerator is returned as is. Text is matched regardless of case by upper-casing it, so
// "Debug" gives DEBUG. An unknown text throws, and the message quotes it as it was given.
LogLevel LevelArg::resolve() const {
  if (const auto* level = std::get_if<LogLevel>(&value_)) return *level;
  const std::string& text = std::get<std::string>(value_);
  if (auto level = level_from_value(upper(text))) return *level;
  throw std::invalid_argument(fmt::format("'{}' is not a valid LogLevel", text));
}

// Works like LevelArg::resolve but lower-cases the text, so "Console" becomes "console" and
// resolves to CONSOLE.
LogOutput OutputArg::resolve() const {
  if (const auto* output = std::get_if<LogOutput>(&value_)) return *output;
  const std::string& text = std::get<std::string>(value_);
  if (auto output = output_from_value(lower(text))) return *output;
  throw std::invalid_argument(fmt::format("'{}' is not a valid LogOutput", text));
}

}  // namespace hand::lurvo
