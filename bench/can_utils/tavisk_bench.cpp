// Benchmarks of the CAN controller's own work on the send and receive paths, with a driver
// that does nothing, so the figures show the controller's overhead per frame (the motor
// driver's 20-byte CAN FD frame to 0x7F0, a payload that needs padding, a received frame
// handed back, and the text form the bus exerciser prints).
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "hand/can_utils/tavisk.hpp"

namespace {

namespace tavisk = hand::can_utils::tavisk;
namespace slcan = hand::can_utils::slcan;

class NullDriver final : public slcan::Driver {
 public:
  void connect() override {}
  void disconnect() noexcept override {}
  void send_frame(std::uint32_t, std::span<const std::uint8_t> data, bool, bool, bool, bool,
                  std::optional<int>) override {
    benchmark::DoNotOptimize(data.data());
  }
  std::optional<slcan::DriverFrame> receive_frame(std::optional<double>) override { return frame; }
  bool is_connected() const override { return true; }
  slcan::DriverFrame frame{1700000000000, 0x7F1, 11, 0, 0, std::vector<std::uint8_t>(20, 0x5A), true, true, false};
};

std::unique_ptr<tavisk::CANController> controller() {
  tavisk::CANControllerSeams seams;
  seams.slcan_driver = [](tavisk::SLCANBackend, const slcan::DriverOptions&) { return std::make_unique<NullDriver>(); };
  tavisk::CANControllerOptions options;
  options.box_type = tavisk::CAN_BOX_TYPE::SLCAN;
  options.channel = "sim";
  options.data_bitrate = 2000000;
  options.canfd_mode = 1;
  auto c = std::make_unique<tavisk::CANController>(options, seams);
  c->connect();
  return c;
}

void BM_SendMotorFrame(benchmark::State& state) {
  auto c = controller();
  const std::vector<hand::core::Bytes> datas{hand::core::Bytes(20, 0x11)};
  const std::vector<std::uint32_t> ids{0x7F0};
  for (auto _ : state) c->send(datas, 1, 0, ids, true);
}
BENCHMARK(BM_SendMotorFrame);

void BM_SendPaddedFrame(benchmark::State& state) {
  auto c = controller();
  const std::vector<hand::core::Bytes> datas{hand::core::Bytes(10, 0x11)};
  const std::vector<std::uint32_t> ids{0x7F0};
  for (auto _ : state) c->send(datas, 1, 0, ids, true);
}
BENCHMARK(BM_SendPaddedFrame);

void BM_ReceiveFrame(benchmark::State& state) {
  auto c = controller();
  for (auto _ : state) benchmark::DoNotOptimize(c->receive(0.0));
}
BENCHMARK(BM_ReceiveFrame);

void BM_FrameText(benchmark::State& state) {
  const tavisk::RecvCanFrame frame{1700000000000, 0x7F1, 11, 0, 0, hand::core::Bytes(20, 0xA5)};
  for (auto _ : state) benchmark::DoNotOptimize(frame.to_string());
}
BENCHMARK(BM_FrameText);

}  // namespace
