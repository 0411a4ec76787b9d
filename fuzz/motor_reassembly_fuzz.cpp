// libFuzzer target for the motor driver's receive buffer: arbitrary bytes arrive in arbitrary
// chunks; every frame handed on is a whole 20-byte run that starts with the frame head, the
// buffer stays within its limit, and the reassembly never reads outside what arrived.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include <spdlog/sinks/null_sink.h>

#include "hand/veltrahand/motor.hpp"

namespace {

using hand::veltrahand::motor::Motor;
using hand::veltrahand::motor::MotorOptions;
using hand::veltrahand::motor::MotorProtocol;

void check(bool ok) {
  if (!ok) std::abort();
}

class FuzzMotor : public Motor {
 public:
  using Motor::_on_bytes_received;
  using Motor::Motor;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Format every log line of the receive path, but write none of them.
  const auto& log = hand::veltrahand::motor::logger();
  log->sinks().clear();
  log->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  log->set_level(spdlog::level::debug);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Byte 0: chunk size (1 .. 64); byte 1: resynchronisation on or off; the rest arrives.
  const std::size_t chunk = static_cast<std::size_t>(data[0] % 64) + 1;
  const double trim = (data[1] & 1) != 0 ? 1e-9 : 0.0;
  static FuzzMotor motor(MotorOptions{.max_receive_buffer_size = 256});
  motor.clear_receive_buffer();
  motor.clear_response_queue();
  motor.configure_receive_buffer(256 + (data[1] >> 1), trim);
  const std::span<const std::uint8_t> input(data + 2, size - 2);
  for (std::size_t pos = 0; pos < input.size(); pos += chunk) {
    motor._on_bytes_received(input.subspan(pos, std::min(chunk, input.size() - pos)));
    const auto limit = motor.get_buffer_status().at("max_receive_buffer_size").get<std::size_t>();
    check(motor.get_buffer_status().at("receive_buffer_size").get<std::size_t>() <= limit);
  }
  while (auto response = motor.get_response(0.0)) {
    const auto& raw = response->raw_data;
    check(raw.size() == MotorProtocol::STD_FRAME_LEN);
    check(std::equal(MotorProtocol::FRAME_HEAD.begin(), MotorProtocol::FRAME_HEAD.end(), raw.begin()));
    check(std::search(input.begin(), input.end(), raw.begin(), raw.end()) != input.end());
  }
  return 0;
}
