// yantle: the CAN bus exerciser. Everything but the process entry lives in
// hand/can_utils/yantle.hpp.
//
// The stop signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT) do not end the process at once: they are
// blocked in every thread (before any thread starts) and taken by one watcher thread
// (apps/stop_signals.hpp), which requests the running scenario's interrupt. The scenario then
// stops, closes the adapter's channel, and the program ends with status 128 + the signal's
// number (130 for SIGINT, 143 for SIGTERM). Output that could not be written makes the exit
// status a failure (apps/output_check.hpp).

#include <filesystem>
#include <string>
#include <vector>

#include "apps/output_check.hpp"
#include "apps/stop_signals.hpp"
#include "hand/can_utils/yantle.hpp"

int main(int argc, char** argv) {
  const std::string prog =
      argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "yantle";
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);

  hand::can_utils::yantle::Interrupt interrupt;
  const hand::apps::StopSignals signals([&interrupt](int signal_number) { interrupt.request(signal_number); });
  return hand::apps::checked_exit_status(prog, hand::can_utils::yantle::run_main(arguments, prog, &interrupt));
}
