/// @file
/// Motor driver: the CAN FD frame link, which tunnels the 20-byte motor frames in CAN FD
/// frames (0x7F0 to the motors, 0x7F1 back) through an SLCAN adapter owned by a CAN
/// controller, and the factory slot through which the driver builds it.

#include <atomic>
#include <exception>
#include <string>

#include "hand/can_utils/tavisk.hpp"
#include "hand/veltrahand/internal/frame_link.hpp"

namespace hand::veltrahand::motor::detail {

namespace {

namespace tv = can_utils::tavisk;

// The receive always waits a short bounded time, so that a stop is seen within
// milliseconds on both SLCAN backends.
constexpr double kCanReceiveTimeout = 0.01;
constexpr int kFramesPerRead = 64;  // frames one read takes at most beyond the first
// The serial write time-out of the SLCAN driver that the CAN controller builds (its default,
// which the controller does not change): the longest a frame's send takes, without feedback.
constexpr double kCanWriteTimeout = 1.0;

class CanFdLink final : public FrameLink {
 public:
  explicit CanFdLink(std::shared_ptr<tv::CANController> can) : can_(std::move(can)) {}

  bool open() override {
    try {
      can_->connect();
    } catch (const tv::CANConnectionError& e) {
      logger()->info("SLCAN 连接失败: {}", e.what());
      return false;
    }
    return true;
  }

  void discard_input() override {
    // The adapter driver's receive queue outlives its connections; what it holds now came
    // before this one.
    while (!can_->receive(0.0).empty()) {
    }
  }

  void close() override { close_after_failure(); }

  void close_after_failure() noexcept override {
    try {
      can_->close();
    } catch (const std::exception& e) {
      logger()->warn("关闭 SLCAN 连接时出错: {}", e.what());
    }
  }

  void write_frame(std::span<const std::uint8_t> frame, const RetryPause& /*pause*/) override {
    can_->send({Bytes(frame.begin(), frame.end())}, 1, 0, {MotorProtocol::SLCAN_TX_ID}, true);
  }

  double write_time_limit() const noexcept override { return kCanWriteTimeout; }

  LinkRead read() override {
    std::vector<tv::RecvCanFrame> frames = can_->receive(kCanReceiveTimeout);
    if (frames.empty()) {
      // As on the serial link, a transport from which nothing can arrive any more (the
      // adapter vanished while connected) is a read error: the readers stop waiting.
      const tv::detail::SLCanBox* box = can_->slcan_box();
      if (box != nullptr && !box->slcan().link_alive()) {
        throw tv::CANConnectionError(std::string(tv::kNotConnectedText));
      }
      if (!caught_up()) return {LinkRead::Kind::kNothing, {}, false};
      frames = can_->receive(0.0);
      if (frames.empty()) return {LinkRead::Kind::kNothing, {}};
    }
    LinkRead got{LinkRead::Kind::kArrived, {}};
    // The controller hands its frames over one at a time: the read takes those waiting too, so
    // that it holds everything that had come before it began (unless it stopped at its limit,
    // or the adapter driver below still held frames it had not queued).
    got.whole = false;
    for (int taken = 0;; ++taken) {
      for (tv::RecvCanFrame& frame : frames) {
        if (frame.can_id != MotorProtocol::SLCAN_RX_ID || frame.data.empty()) continue;
        got.chunks.push_back(std::move(frame.data));
      }
      if (taken == kFramesPerRead) break;
      frames = can_->receive(0.0);
      if (frames.empty()) {
        if (!caught_up()) break;
        frames = can_->receive(0.0);
        if (frames.empty()) {
          got.whole = true;
          break;
        }
      }
    }
    return got;
  }

  void wake_reader() noexcept override {
    // Nothing to do: every receive is bounded by kCanReceiveTimeout.
  }

  std::shared_ptr<tv::CANController> can_controller() const override { return can_; }

 private:
  // The adapter driver below the controller's queue holds nothing it has received and not
  // queued (bytes in the serial port, lines its receive thread has read and not handed over):
  // a queue found empty after this holds true has given everything that had arrived before
  // it. Asked only once the queue was empty, so that a read of a busy line costs nothing more.
  bool caught_up() const {
    const tv::detail::SLCanBox* box = can_->slcan_box();
    return box == nullptr || box->slcan().receive_caught_up();
  }

  const std::shared_ptr<tv::CANController> can_;
};

std::unique_ptr<FrameLink> make_can_fd_link(const MotorOptions& options, const std::string& channel) {
  tv::CANControllerOptions can_options;
  can_options.box_type = tv::CAN_BOX_TYPE::SLCAN;
  can_options.channel = channel;
  can_options.tty_baudrate = options.slcan_tty_baudrate;
  can_options.arbitration_bitrate = static_cast<int>(options.slcan_arbitration_bitrate);
  can_options.data_bitrate = static_cast<int>(options.slcan_data_bitrate);
  can_options.canfd_mode = 1;
  can_options.enable_feedback = false;
  can_options.slcan_backend = options.slcan_backend;
  return std::make_unique<CanFdLink>(std::make_shared<tv::CANController>(can_options));
}

std::atomic<CanFdLinkFactory>& can_fd_factory_slot() {
  static std::atomic<CanFdLinkFactory> slot{&make_can_fd_link};
  return slot;
}

}  // namespace

CanFdLinkFactory can_fd_link_factory() noexcept { return can_fd_factory_slot().load(); }

CanFdLinkFactory replace_can_fd_link_factory(CanFdLinkFactory factory) noexcept {
  return can_fd_factory_slot().exchange(factory);
}

}  // namespace hand::veltrahand::motor::detail
