// hand-sim: starts a simulated SLCAN adapter on a pseudo-terminal, prints the device
// path the driver should open, and runs until Ctrl-C or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "sim/slcan_adapter.hpp"

namespace {

void usage(const char* program) {
  std::cout << "usage: " << program << " [options]\n"
            << "  --version-reply TEXT   reply to the version query (default: +Slcan:100\\tHW:hand-sim\\tFW:1.0;\n"
            << "                         \\t in TEXT stands for a TAB)\n"
            << "  --no-version           do not answer the version query (legacy adapter)\n"
            << "  --ack MODE             acknowledgements: always (default), after-mf, never\n"
            << "  -h, --help             this text\n";
}

std::string unescape_tabs(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 't') {
      out += '\t';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  hand::sim::SlcanAdapterOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(argv[0]);
      return 0;
    }
    if (arg == "--no-version") {
      options.version_reply.reset();
    } else if (arg == "--version-reply" && i + 1 < argc) {
      options.version_reply = unescape_tabs(argv[++i]);
    } else if (arg == "--ack" && i + 1 < argc) {
      const std::string_view mode = argv[++i];
      if (mode == "always") {
        options.ack_mode = hand::sim::AckMode::Always;
      } else if (mode == "after-mf") {
        options.ack_mode = hand::sim::AckMode::AfterFeedback;
      } else if (mode == "never") {
        options.ack_mode = hand::sim::AckMode::Never;
      } else {
        std::cerr << "unknown --ack mode: " << mode << "\n";
        return 2;
      }
    } else {
      std::cerr << "unknown option: " << arg << "\n";
      usage(argv[0]);
      return 2;
    }
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    hand::sim::SlcanAdapter adapter(options);
    std::cout << "SLCAN adapter: " << adapter.device_path() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    std::cout << "stopping (" << strsignal(received) << ")" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "hand-sim: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
