// libFuzzer target for the SLCAN line codec: frame lines, error reports, bus-load and
// echo-marker reports, the line classification of the receive path and version replies.
// Decoding must never fail or crash, and every decoded frame must be one the protocol can
// carry. The first input byte also drives an encode -> decode round trip.
//
// Only the codec is built in: no driver, no port, no thread. Its log lines go to a logger
// with a null sink at debug level, so that every log line is formatted as well.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

#include "hand/can_utils/slcan/internal/slcan_codec.hpp"

using hand::can_utils::slcan::slcan::RecvCanFrame;
using hand::can_utils::slcan::slcan::SLCAN;
namespace codec = hand::can_utils::slcan::slcan::detail;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool valid_fd_length(std::size_t n) {
  for (int v : SLCAN::CANFD_DLC_MAP)
    if (static_cast<std::size_t>(v) == n) return true;
  return false;
}

void check_frame(const RecvCanFrame& frame) {
  if (frame.is_fd) {
    check(valid_fd_length(frame.data.size()));
    check(frame.can_dlc >= 0 && frame.can_dlc <= 15);
    check(SLCAN::CANFD_DLC_MAP[static_cast<std::size_t>(frame.can_dlc)] == static_cast<int>(frame.data.size()));
  } else {
    check(frame.data.size() <= 8);
    check(frame.can_dlc >= 0 && frame.can_dlc <= 9);
  }
  check(frame.eff == 0 || frame.eff == 1);
  check(frame.eff == 1 || frame.can_id <= 0xFFF);
}

spdlog::logger* fuzz_logger() {
  static const auto logger = [] {
    auto l = std::make_shared<spdlog::logger>("slcan-fuzz", std::make_shared<spdlog::sinks::null_sink_mt>());
    l->set_level(spdlog::level::debug);
    return l;
  }();
  return logger.get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  spdlog::logger* const log = fuzz_logger();
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto frame = codec::parse_can_frame(text, log)) check_frame(*frame);
  if (const auto report = codec::parse_error_report(text, log)) {
    check(report->firmware_flags >= 0 && report->firmware_flags <= 255);
    check(report->tx_errors >= 0 && report->tx_errors <= 255);
    check(report->rx_errors >= 0 && report->rx_errors <= 255);
  }
  (void)codec::parse_bus_load(text);
  (void)codec::parse_tx_echo_marker(text);

  // The receive path's classification: a decoded frame is one the protocol can carry, and
  // an unhandled line is the input without its trailing CRs.
  std::visit(
      [&](const auto& line) {
        using T = std::decay_t<decltype(line)>;
        if constexpr (std::is_same_v<T, RecvCanFrame>) {
          check_frame(line);
        } else if constexpr (std::is_same_v<T, codec::UnhandledLine>) {
          check(!line.line.empty() && line.line.back() != codec::kCR);
          check(text.substr(0, line.line.size()) == line.line);
        }
      },
      codec::decode_line(text, log));

  hand::core::Record info = hand::core::Record::object();
  if (codec::parse_version_info(text, info)) (void)codec::slcan_version_of(info);

  // Round trip: flags, identifier and payload taken from the input.
  if (size >= 5) {
    const bool extended = data[0] & 1;
    const bool remote = data[0] & 2;
    const bool is_fd = data[0] & 4;
    const bool brs = data[0] & 8;
    const std::uint32_t id =
        (std::uint32_t{data[1]} << 24 | std::uint32_t{data[2]} << 16 | std::uint32_t{data[3]} << 8 | data[4]) &
        (extended ? 0x1FFFFFFFu : 0x7FFu);
    const std::vector<std::uint8_t> payload(data + 5, data + size);
    codec::FrameLine line;
    try {
      codec::encode_frame_line(id, payload, extended, remote, is_fd, brs, std::nullopt, line, log);
    } catch (const std::invalid_argument&) {
      check(payload.size() > (is_fd ? 64u : 8u));
      return 0;
    }
    check(line.with_cr().back() == codec::kCR);
    const auto back = codec::parse_can_frame(line.command(), log);
    check(back.has_value());
    check(back->can_id == id);
    check(back->is_fd == is_fd);
    check(back->data.size() >= payload.size());
    check(std::equal(payload.begin(), payload.end(), back->data.begin()));
  }
  return 0;
}
