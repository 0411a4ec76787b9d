// libFuzzer target for the first family's motor frame parser: one frame, a block of received
// bytes cut at the standard head, the reply parsers on short data, and the configuration
// payload builders on records parsed from the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <span>
#include <stdexcept>
#include <string_view>

#include <spdlog/sinks/null_sink.h>

#include "hand/veltrahand/motor_codec.hpp"

namespace {

using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Record;
using hand::veltrahand::motor::Response;

void check(bool ok) {
  if (!ok) std::abort();
}

bool within(const Response& response, std::span<const std::uint8_t> input) {
  return response.raw_data.size() <= input.size() &&
         std::search(input.begin(), input.end(), response.raw_data.begin(), response.raw_data.end()) != input.end();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Format every log line of the parser, but write none of them.
  const auto& log = hand::veltrahand::motor::logger();
  log->sinks().clear();
  log->sinks().push_back(std::make_shared<spdlog::sinks::null_sink_mt>());
  log->set_level(spdlog::level::info);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: the driver's motor count (-8 .. 39), the rest: the received bytes.
  const int motor_count = static_cast<int>(data[0] % 48) - 8;
  const std::span<const std::uint8_t> input(data + 1, size - 1);

  const auto single = MotorProtocol::_parse_single_frame(input, motor_count);
  check(single.size() <= 1);
  for (const auto& response : single) check(response.raw_data.size() == input.size());

  std::size_t heads = 0;
  for (std::size_t i = 0; i + 4 <= input.size(); ++i) {
    heads += std::equal(MotorProtocol::FRAME_HEAD.begin(), MotorProtocol::FRAME_HEAD.end(),
                        input.begin() + static_cast<std::ptrdiff_t>(i));
  }
  const auto block = MotorProtocol::_parse_response_data(input, motor_count);
  check(block.size() <= heads);
  for (const auto& response : block) check(within(response, input));

  // The reply parsers refuse short data instead of reading past it.
  const auto config = input.first(std::min<std::size_t>(input.size(), 8));
  try {
    (void)MotorProtocol::_parse_config_info_02_response(1, config, input);
    check(config.size() == 8);
  } catch (const std::out_of_range&) {
    check(config.size() < 8);
  }
  (void)MotorProtocol::_parse_config_response(0, 0, config, input);

  // Payload builders on a record taken from the input (when it is JSON).
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const Record record = Record::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!record.is_discarded()) {
    for (const auto& entry : hand::veltrahand::motor::kCommandTypeTable) {
      try {
        const auto set = MotorProtocol::_build_config_set_data(entry.value, record);
        const auto get = MotorProtocol::_build_config_get_data(entry.value, record);
        check(set.size() == 8 && get.size() == 8 && set[6] == 0 && set[7] == 0);
        const auto frame = MotorProtocol::_build_frame(MotorProtocol::CONFIG_FUNC_ID, set);
        check(frame.size() == MotorProtocol::STD_FRAME_LEN);
      } catch (const std::exception&) {
        // Range and type errors are the builders' answer to bad records.
      }
    }
  }
  return 0;
}
