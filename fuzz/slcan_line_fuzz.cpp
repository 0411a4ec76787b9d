// libFuzzer target for the SLCAN driver's line decoders: frame lines, error reports,
// bus-load and echo-marker reports, version replies and the line dispatcher. Decoding
// must never fail or crash, and every decoded frame must be one the protocol can carry.
// The first input byte also drives an encode -> decode round trip.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/lurvo.hpp"
#include "tests/support/temp_dir.hpp"

using hand::can_utils::slcan::slcan::SLCAN;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool valid_fd_length(std::size_t n) {
  for (int v : SLCAN::CANFD_DLC_MAP)
    if (static_cast<std::size_t>(v) == n) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hand::lurvo::set_log_directory_override(hand::testing::temp_dir("hand-slcan-fuzz"));
  hand::lurvo::lurvo().disable_all_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto frame = SLCAN::_parse_can_frame(text)) {
    if (frame->is_fd) {
      check(valid_fd_length(frame->data.size()));
      check(frame->can_dlc >= 0 && frame->can_dlc <= 15);
      check(SLCAN::CANFD_DLC_MAP[static_cast<std::size_t>(frame->can_dlc)] == static_cast<int>(frame->data.size()));
    } else {
      check(frame->data.size() <= 8);
      check(frame->can_dlc >= 0 && frame->can_dlc <= 9);
    }
    check(frame->eff == 0 || frame->eff == 1);
    check(frame->eff == 1 || frame->can_id <= 0xFFF);
  }
  if (const auto report = SLCAN::_parse_error_report(text)) {
    check(report->firmware_flags >= 0 && report->firmware_flags <= 255);
    check(report->tx_errors >= 0 && report->tx_errors <= 255);
    check(report->rx_errors >= 0 && report->rx_errors <= 255);
  }
  (void)SLCAN::_parse_bus_load(text);
  (void)SLCAN::_parse_tx_echo_marker(text);

  static SLCAN driver({.port = "fuzz"});
  driver._process_response(text);
  while (driver.receive_frame(0.0)) {
  }
  driver._parse_version_info(text);

  // Round trip: flags, identifier and payload taken from the input.
  if (size >= 5) {
    const bool extended = data[0] & 1;
    const bool remote = data[0] & 2;
    const bool is_fd = data[0] & 4;
    const bool brs = data[0] & 8;
    const std::uint32_t id = (std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 |
                              std::uint32_t{data[3]} << 8 | data[4]) &
                             (extended ? 0x1FFFFFFFu : 0x7FFu);
    const std::vector<std::uint8_t> payload(data + 5, data + size);
    std::string line;
    try {
      line = SLCAN::_encode_frame(id, payload, extended, remote, is_fd, brs, std::nullopt);
    } catch (const std::invalid_argument&) {
      check(payload.size() > (is_fd ? 64u : 8u));
      return 0;
    }
    const auto back = SLCAN::_parse_can_frame(line);
    check(back.has_value());
    check(back->can_id == id);
    check(back->is_fd == is_fd);
    check(back->data.size() >= payload.size());
    check(std::equal(payload.begin(), payload.end(), back->data.begin()));
  }
  return 0;
}
