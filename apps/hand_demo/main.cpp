// hand-demo: shows what the library offers so far. Loggers are obtained through the logging
// manager, each writes a line, and the program prints where those lines went.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "hand/lurvo.hpp"

namespace {

namespace lurvo = hand::lurvo;

/// Prints the settings and the files the lines went to.
void report(lurvo::LogManager& manager, const std::vector<std::string>& names) {
  const auto status = manager.get_log_status();
  std::cout << "log folder:      " << manager.log_dir().string() << "\n"
            << "global settings: " << status["global_config"].dump() << "\n"
            << "per logger:      " << status["script_configs"].dump() << "\n";
  for (const auto& name : names) {
    const auto config = manager._get_effective_config(name);
    std::cout << "  " << name << ": level " << lurvo::to_value(config.level) << ", output "
              << lurvo::to_value(config.output);
    if (config.output != lurvo::LogOutput::CONSOLE) std::cout << " -> " << manager._get_log_file_path(name, config).string();
    std::cout << "\n";
  }
  std::cout << "log files, newest first:\n";
  for (const auto& file : manager.list_log_files())
    std::cout << "  " << std::filesystem::path(file).filename().string() << " ("
              << std::filesystem::file_size(file) << " bytes)\n";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << "usage: hand-demo\n"
                   "Shows what the library offers so far: loggers configured through the logging\n"
                   "manager write a line each (console lines on standard error), then the program\n"
                   "prints the log folder, the settings and the log files those lines went to.\n";
      return 0;
    }
    std::cerr << "hand-demo: unknown option '" << arg << "' (see hand-demo --help)\n";
    return 2;
  }
  try {
    auto& manager = lurvo::lurvo();
    // Console lines go to standard error; the motor logger also shows its debug lines.
    manager.set_script_config("hand.veltrahand.motor", {.level = lurvo::LogLevel::DEBUG});
    const std::vector<std::string> names{"hand.can_utils.slcan.slcan", "hand.veltrahand.motor", "hand.demo"};
    lurvo::get_logger(names[0])->info("SLCAN driver logger ready");
    lurvo::get_logger(names[1])->debug("motor driver logger ready (debug level for this logger)");
    lurvo::get_logger(names[2])->warn("no hand controller yet: this demo shows the logging manager");
    report(manager, names);
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "hand-demo: " << e.what() << "\n";
    return 1;
  }
}
