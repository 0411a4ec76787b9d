// hand-sim: starts a simulated SLCAN adapter on a pseudo-terminal, prints the device
// path the driver should open, and runs until Ctrl-C or SIGTERM. With --send-through it
// instead sends one CAN FD frame through an SLCAN driver to the simulated adapter, prints
// the frame line the adapter received and the native library that carried it (if any), and
// ends.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hand/can_utils/slcan/driver.hpp"
#include "hand/can_utils/slcan/ressik.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "sim/slcan_adapter.hpp"

namespace {

void usage(const char* program) {
  std::cout << "usage: " << program << " [options]\n"
            << "  --version-reply TEXT   reply to the version query (default: +Slcan:100\\tHW:hand-sim\\tFW:1.0;\n"
            << "                         \\t in TEXT stands for a TAB)\n"
            << "  --no-version           do not answer the version query (legacy adapter)\n"
            << "  --ack MODE             acknowledgements: always (default), after-mf, never\n"
            << "  --send-through DRIVER  send one CAN FD frame (id 0x7F0, 20 bytes, bit-rate switch)\n"
            << "                         through the SLCAN driver DRIVER to the simulated adapter,\n"
            << "                         print the line the adapter received and the native\n"
            << "                         library that carried it (\"not loaded\" for protocol), and\n"
            << "                         end; DRIVER is protocol (SLCAN) or native (SLCANCore over\n"
            << "                         libgristen)\n"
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

// Connects the chosen driver to the simulated adapter, sends one CAN FD frame and prints the
// frame line the adapter received. Returns the exit status.
int send_through(hand::sim::SlcanAdapter& adapter, std::string_view backend) {
  namespace slcan = hand::can_utils::slcan;
  const slcan::DriverOptions options{.port = adapter.device_path(),
                                     .tty_baudrate = 921600,
                                     .arbitration_bitrate = 1000000,
                                     .data_bitrate = 2000000,
                                     .timeout = 1.0,
                                     .enable_feedback = true};
  std::unique_ptr<slcan::Driver> driver;
  if (backend == "protocol") {
    driver = std::make_unique<slcan::slcan::SLCAN>(options);
  } else {
    driver = std::make_unique<slcan::ressik::SLCANCore>(options);
  }
  driver->connect();
  std::vector<std::uint8_t> data;
  for (std::uint8_t i = 1; i <= 20; ++i) data.push_back(i);
  driver->send_frame(0x7F0, data, false, false, true, true);
  std::optional<std::string> line;
  adapter.wait_until(
      [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          if (l.starts_with("b7F0")) line = l;
        }
        return line.has_value();
      },
      std::chrono::seconds(5));
  driver->disconnect();
  if (!line) {
    std::cerr << "hand-sim: the adapter received no frame line\n";
    return 1;
  }
  std::cout << "adapter received through " << backend << ": " << *line << "\n";
  // Which library carried the frame: the native driver sends only through libgristen, so a
  // native run that did not load it did not go through it.
  if (slcan::ressik::detail::slcan_dll_loaded()) {
    std::cout << "native library: " << slcan::ressik::detail::load_slcan_dll().path.string() << std::endl;
  } else {
    std::cout << "native library: not loaded" << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  hand::sim::SlcanAdapterOptions options;
  std::optional<std::string> send_backend;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      usage(argv[0]);
      return 0;
    }
    if ((arg == "--version-reply" || arg == "--ack" || arg == "--send-through") && i + 1 >= argc) {
      std::cerr << "hand-sim: " << arg << " needs a value (see hand-sim --help)\n";
      return 2;
    }
    if (arg == "--no-version") {
      options.version_reply.reset();
    } else if (arg == "--version-reply") {
      options.version_reply = unescape_tabs(argv[++i]);
    } else if (arg == "--ack") {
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
    } else if (arg == "--send-through") {
      send_backend = argv[++i];
      if (*send_backend != "protocol" && *send_backend != "native") {
        std::cerr << "unknown --send-through driver: " << *send_backend << "\n";
        return 2;
      }
    } else {
      std::cerr << "unknown option: " << arg << "\n";
      usage(argv[0]);
      return 2;
    }
  }

  if (send_backend) {
    try {
      hand::sim::SlcanAdapter adapter(options);
      std::cout << "SLCAN adapter: " << adapter.device_path() << std::endl;
      return send_through(adapter, *send_backend);
    } catch (const std::exception& e) {
      std::cerr << "hand-sim: " << e.what() << "\n";
      return 1;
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
