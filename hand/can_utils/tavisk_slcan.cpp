// The SLCAN box: the CAN controller's box for a serial-line SLCAN adapter, over either
// SLCAN driver (the protocol driver or the native binding).

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "hand/can_utils/internal/can_box.hpp"
#include "hand/can_utils/slcan/ressik.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/can_utils/tavisk.hpp"

namespace hand::can_utils::tavisk::detail {

namespace {

// The valid CAN FD payload lengths, indexed by data length code.
constexpr std::array<std::size_t, 16> kCanfdLengths = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};

// Test payloads of `test_send`.
const core::Bytes kClassicTestPayload = {0x01, 0x01, 0, 0, 0, 0, 0, 0};
// Both test payloads already have a valid frame length (8 bytes for classic CAN, 12 for CAN FD),
// so `test_send` passes them to the driver without padding.
const core::Bytes kCanfdTestPayload = {0x01, 0x01, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};

}  // namespace

/// Refuses identifiers that the frame's identifier width cannot carry, so that no other
/// frame than the one asked for reaches the bus.
void check_can_id(std::uint32_t can_id, bool extended) {
  // An extended identifier has 29 bits and a standard one has 11. For example, 0x800 is refused as
  // a standard identifier but accepted as an extended one.
  if (extended && can_id > 0x1FFFFFFFu) {
    throw std::invalid_argument(
        fmt::format("Invalid CAN ID 0x{:X}: an extended identifier must be at most 0x1FFFFFFF", can_id));
  }
  if (!extended && can_id > 0x7FFu) {
    throw std::invalid_argument(
        fmt::format("Invalid CAN ID 0x{:X}: a standard identifier must be at most 0x7FF", can_id));
  }
}

// Returns a driver constructor rather than a driver. `PROTOCOL` selects `slcan::slcan::SLCAN`, and
// every other backend value selects `ressik::SLCANCore`.
SlcanDriverClass slcan_class_for_backend(SLCANBackend backend) {
  if (backend == SLCANBackend::PROTOCOL) {
    return [](const slcan::DriverOptions& options) -> std::unique_ptr<slcan::Driver> {
      return std::make_unique<slcan::slcan::SLCAN>(options);
    };
  }
  return [](const slcan::DriverOptions& options) -> std::unique_ptr<slcan::Driver> {
    return std::make_unique<slcan::ressik::SLCANCore>(options);
  };
}

// Returns the smallest entry of `kCanfdLengths` that is at least `n`. For example, 13 gives 16, 9
// gives 12 and 0 gives 0. Anything above 64 also yields 64, but `send` refuses such payloads
// before asking.
std::size_t SLCanBox::canfd_length_for(std::size_t n) noexcept {
  for (std::size_t length : kCanfdLengths) {
    if (length >= n) return length;
  }
  return 64;
}

// The data bit rate is kept only in CAN FD mode, so a classic box never passes one to its driver.
SLCanBox::SLCanBox(const SLCanBoxOptions& options, const SlcanDriverFactory& factory)
    : channel_(options.channel),
      tty_baudrate_(options.tty_baudrate),
      arbitration_bitrate_(options.arbitration_bitrate),
      data_bitrate_(options.canfd_mode ? options.data_bitrate : std::nullopt),
      canfd_mode_(options.canfd_mode),
      slcan_backend_(normalize_slcan_backend(options.backend)) {
  slcan::DriverOptions driver_options;
  driver_options.port = channel_;
  driver_options.tty_baudrate = tty_baudrate_;
  driver_options.arbitration_bitrate = arbitration_bitrate_;
  driver_options.data_bitrate = data_bitrate_;
  driver_options.enable_feedback = options.enable_feedback;
  // A caller's factory takes precedence and receives the normalised backend. Without one, the
  // default class for that backend builds the driver. A factory that yields null makes
  // construction fail.
  slcan_ = factory ? factory(slcan_backend_, driver_options) : slcan_class_for_backend(slcan_backend_)(driver_options);
  if (!slcan_) throw std::runtime_error("SLCAN driver factory returned no driver");
}

void SLCanBox::connect() {
  // Connecting again first closes the existing driver link, so `connect` can be called repeatedly.
  if (is_connected_.load()) close();
  slcan_->connect();
  is_connected_.store(true);
}

// Driver errors are only logged, and a failing logger is swallowed too, so `close` keeps its
// noexcept promise. The box is marked disconnected in every case.
void SLCanBox::close() noexcept {
  try {
    slcan_->disconnect();
  } catch (const std::exception& e) {
    try {
      logger()->warn("Error during close: {}", e.what());
    } catch (...) {
    }
  }
  is_connected_.store(false);
}

void SLCanBox::send_one(std::uint32_t id, const core::Bytes& payload, bool extended, bool brs) {
  check_can_id(id, extended);
  // The bit-rate switch is forwarded only in CAN FD mode. Outside CAN FD mode, `brs` is ignored.
  slcan_->send_frame(id, payload, extended, false, canfd_mode_, brs && canfd_mode_);
}

void SLCanBox::send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                    std::vector<std::uint32_t> ids, bool brs) {
  // With no identifiers given, every frame goes to identifier 1.
  if (ids.empty()) ids = {1};
  if (!is_connected_.load()) throw CANConnectionError(std::string(kNotConnectedText));
  const bool extended = ext_flag == 1;
  for (int i = 0; i < transmit_can_num; ++i) {
    const auto index = static_cast<std::size_t>(i);
    // Frames past the end of `ids` reuse its first entry. For example, ids {5, 6} with three
    // frames sends to 5, 6, 5.
    const std::uint32_t id = index < ids.size() ? ids[index] : ids.front();
    // The emptiness check sits inside the loop, so a count of zero with empty `datas` sends
    // nothing and raises nothing.
    if (datas.empty()) {
      throw std::out_of_range(fmt::format("no payload for frame {}: datas is empty", i));
    }
    // Payloads wrap the same way as identifiers: frames past the end of `datas` use
    // `datas.front()`.
    const core::Bytes& payload = index < datas.size() ? datas[index] : datas.front();
    // Frames go out one by one, so when a payload is refused, the earlier frames of the same call
    // have already been sent.
    if (!canfd_mode_) {
      if (payload.size() > 8) {
        throw std::invalid_argument(fmt::format("CAN mode only supports up to 8 bytes, got {} bytes", payload.size()));
      }
      send_one(id, payload, extended, brs);
      continue;
    }
    if (payload.size() > 64) {
      throw std::invalid_argument(fmt::format("CANFD mode only supports up to 64 bytes, got {} bytes", payload.size()));
    }
    // CAN FD accepts only the lengths in `kCanfdLengths`. A 10-byte payload is therefore sent as
    // 12 bytes, with two zero bytes appended to a copy.
    const std::size_t length = canfd_length_for(payload.size());
    if (length == payload.size()) {
      send_one(id, payload, extended, brs);
    } else {
      core::Bytes padded = payload;
      padded.resize(length, 0);
      send_one(id, padded, extended, brs);
    }
  }
}

// At most one frame is returned per call. An empty vector means the driver delivered nothing
// within `timeout`.
std::vector<RecvCanFrame> SLCanBox::receive(std::optional<double> timeout) {
  if (!is_connected_.load()) throw CANConnectionError(std::string(kNotConnectedText));
  std::optional<slcan::DriverFrame> frame = slcan_->receive_frame(timeout);
  if (!frame) return {};
  return {
      RecvCanFrame{frame->timestamp, frame->can_id, frame->can_dlc, frame->eff, frame->rtr, std::move(frame->data)}};
}

// `datas` is ignored. The fixed test payload for the current mode goes to each identifier, and
// identifier 20 is used when none is given.
void SLCanBox::test_send(const std::vector<core::Bytes>& /*datas*/, int transmit_can_num, int ext_flag,
                         std::vector<std::uint32_t> ids, bool brs) {
  if (ids.empty()) ids = {20};
  if (!is_connected_.load()) throw CANConnectionError(std::string(kNotConnectedText));
  const bool extended = ext_flag == 1;
  const core::Bytes& payload = canfd_mode_ ? kCanfdTestPayload : kClassicTestPayload;
  for (int i = 0; i < transmit_can_num; ++i) {
    const auto index = static_cast<std::size_t>(i);
    send_one(index < ids.size() ? ids[index] : ids.front(), payload, extended, brs);
  }
}

// ---- The SLCAN box as the controller's box ----------------------------------------------

namespace {

// Adapts `SLCanBox` to the controller's `CanBox` interface by forwarding every call unchanged,
// `brs` included.
class SlcanTransport final : public CanBox {
 public:
  SlcanTransport(const SLCanBoxOptions& options, const SlcanDriverFactory& factory) : box_(options, factory) {}

  void connect() override { box_.connect(); }
  void close() noexcept override { box_.close(); }
  [[nodiscard]] bool is_connected() const override { return box_.is_connected(); }
  void send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag, std::vector<std::uint32_t> ids,
            bool brs) override {
    box_.send(datas, transmit_can_num, ext_flag, std::move(ids), brs);
  }
  std::vector<RecvCanFrame> receive(std::optional<double> timeout) override { return box_.receive(timeout); }
  void test_send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                 std::vector<std::uint32_t> ids, bool brs) override {
    box_.test_send(datas, transmit_can_num, ext_flag, std::move(ids), brs);
  }
  // Gives callers direct access to the wrapped box for SLCAN-specific operations.
  [[nodiscard]] SLCanBox* slcan_box() noexcept override { return &box_; }

 private:
  SLCanBox box_;
};

}  // namespace

std::unique_ptr<CanBox> make_slcan_can_box(const SLCanBoxOptions& options, const SlcanDriverFactory& factory) {
  return std::make_unique<SlcanTransport>(options, factory);
}

}  // namespace hand::can_utils::tavisk::detail
