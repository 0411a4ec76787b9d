/*
 * Records the logging manager's global settings and each logger's own values when a guard is made,
 * then on destruction sets back only what differs from that record. The manager has no call to
 * drop a per-logger value, so a value a logger lacked before is set to the global value it stood
 * in for. An exception from restoring is printed to stderr instead of leaving the destructor.
 */
#include "tests/support/process_settings.hpp"

#include <cstdio>
#include <exception>

namespace hand::testing {

namespace {

namespace lurvo = hand::lurvo;

// The per-logger keys that restore compares; any other key in a logger's record is left as it is.
const char* const kScriptKeys[] = {"enabled", "level", "output", "file_path"};

/// The global setting that a logger without its own value `key` follows.
core::Record global_value(const lurvo::GlobalConfig& global, const std::string& key) {
  if (key == "enabled") return global.enabled;
  if (key == "level") return std::string(lurvo::to_value(global.level));
  if (key == "output") return std::string(lurvo::to_value(global.output));
  // Only "file_path" reaches here; an unset global path gives "".
  return global.file_path.value_or("");
}

}  // namespace

LogSettingsGuard::LogSettingsGuard()
    : global_(lurvo::lurvo().global_config()), scripts_(lurvo::lurvo().get_log_status()["script_configs"]) {}

LogSettingsGuard::~LogSettingsGuard() {
  try {
    restore();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LogSettingsGuard: the log settings could not be put back: %s\n", e.what());
  }
}

void LogSettingsGuard::restore() {
  auto& manager = lurvo::lurvo();
  // Setting the global config is skipped when nothing there changed.
  if (manager.global_config() != global_) {
    manager.set_global_config({.enabled = global_.enabled,
                               .level = global_.level,
                               .output = global_.output,
                               .file_path = global_.file_path.value_or(""),
                               .max_file_size = global_.max_file_size,
                               .backup_count = global_.backup_count});
  }
  const auto now = manager.get_log_status()["script_configs"];
  for (const auto& [name, record] : now.items()) {
    // A logger that was not recorded compares against an empty object, so each of its keys falls
    // back to the global value.
    const auto before = scripts_.contains(name) ? scripts_[name] : core::Record::object();
    if (record == before) continue;
    lurvo::ScriptConfigUpdate update;
    for (const std::string key : kScriptKeys) {
      if (!record.contains(key)) continue;
      // Example: a logger that had no "level" before but has "DEBUG" now gets the global level.
      const auto value = before.contains(key) ? before[key] : global_value(global_, key);
      if (value == record[key]) continue;
      if (key == "enabled")
        update.enabled = value.get<bool>();
      else if (key == "level")
        update.level = value.get<std::string>();
      else if (key == "output")
        update.output = value.get<std::string>();
      else
        update.file_path = value.get<std::string>();
    }
    manager.set_script_config(name, update);
  }
}

}  // namespace hand::testing
