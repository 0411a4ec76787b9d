// A small program that uses the library's logging the way an application does, so tests can
// look at what reaches the terminal and the disk from outside the process (also from an
// installed copy of the package run by an unprivileged user).
//
// Usage: lurvo_probe ACTION...; the actions run in the order given:
//   disable     hand::lurvo::disable_all_logs()
//   app-root    installs the application's own default logger: standard output, "<name> - <message>",
//               level INFO
//   stock-debug sets the level of spdlog's own default logger to DEBUG
//   mapping     builds the first family's motor mapping (a module that takes a logger when built)
//   managed     logs INFO, WARNING through the managed logger "hand.can_utils.slcan.slcan"
//   plain       logs DEBUG, INFO, WARNING, ERROR through the plain framework logger
//               "hand.can_utils.tavisk"
//   dir         prints the log folder on standard output
// Exit status 0; 1 with the error on standard error when an action throws.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "hand/lurvo.hpp"
#include "hand/veltrahand/zabrec.hpp"

namespace {

void run(std::string_view action) {
  namespace lurvo = hand::lurvo;
  if (action == "disable") {
    lurvo::disable_all_logs();
  } else if (action == "app-root") {
    auto sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    sink->set_pattern("%n - %v");
    auto root = std::make_shared<spdlog::logger>("", std::move(sink));
    root->set_level(spdlog::level::info);
    spdlog::set_default_logger(std::move(root));
  } else if (action == "stock-debug") {
    spdlog::default_logger()->set_level(spdlog::level::debug);
  } else if (action == "mapping") {
    const hand::veltrahand::zabrec::MotorMappingManager mapping;
    (void)mapping;
  } else if (action == "managed") {
    auto log = lurvo::get_logger("hand.can_utils.slcan.slcan");
    log->info("Serial port connected: /dev/ttyACM0 @ 115200");
    log->warn("Failed to get version info, using legacy mode");
  } else if (action == "plain") {
    auto log = lurvo::framework_logger("hand.can_utils.tavisk");
    log->debug("Linux VCI API: baudrate 1000000");
    log->info("Using /opt/hand/lib/libusbcan.so for CAN mode");
    log->warn("Unsupported baudrate 123456, using 1000000");
    log->error("Connection failed: no device");
  } else if (action == "dir") {
    std::printf("%s\n", lurvo::lurvo().log_dir().c_str());
  } else {
    std::fprintf(stderr, "unknown action %.*s\n", static_cast<int>(action.size()), action.data());
    std::exit(2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    for (int i = 1; i < argc; ++i) run(argv[i]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fflush(stdout);
  return 0;
}
