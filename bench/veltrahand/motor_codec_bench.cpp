// Benchmarks of the first family's motor codec: CRC, standard frame build, frame parse into
// a response record (info logging off; with and without destroying the record), and block
// cutting of 200 frames.
#include <chrono>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "hand/veltrahand/motor_codec.hpp"

namespace {

using hand::veltrahand::motor::Bytes;
using hand::veltrahand::motor::MotorProtocol;

void logging_off() { hand::veltrahand::motor::logger()->set_level(spdlog::level::warn); }

void BM_Crc(benchmark::State& state) {
  Bytes data(static_cast<std::size_t>(state.range(0)));
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(MotorProtocol::_calculate_crc16_ccitt_false(data));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Crc)->Arg(12)->Arg(16)->Arg(18);

void BM_BuildFrame(benchmark::State& state) {
  const Bytes data{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    auto frame = MotorProtocol::_build_frame(MotorProtocol::CONFIG_FUNC_ID, data);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_BuildFrame);

void BM_BuildConfigSetPayloadAndFrame(benchmark::State& state) {
  const hand::veltrahand::motor::Record data{{"device_id", 3}, {"max_cur", 1200}};
  for (auto _ : state) {
    auto payload = MotorProtocol::_build_config_set_data("config_max_cur", data);
    auto frame = MotorProtocol::_build_frame(MotorProtocol::CONFIG_FUNC_ID, payload);
    benchmark::DoNotOptimize(frame.data());
  }
}
BENCHMARK(BM_BuildConfigSetPayloadAndFrame);

// Information reply 02 (the telemetry read) and 01 (the status read) into their records.
void BM_ParseSingleFrame(benchmark::State& state) {
  logging_off();
  const std::uint32_t id = state.range(0) == 2 ? 0x20300 : 0x10300;
  const Bytes frame = MotorProtocol::_build_frame(id, Bytes{0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x01});
  for (auto _ : state) {
    auto responses = MotorProtocol::_parse_single_frame(frame);
    benchmark::DoNotOptimize(responses.data());
  }
}
BENCHMARK(BM_ParseSingleFrame)->Arg(2)->Arg(1);

// The same parse alone: a batch of replies is decoded while the clock runs and dropped (the
// records destroyed) after it stopped, so the time is the parser's and not the record's
// destructor's. "per_parse" is the time of one parse.
void BM_ParseSingleFrameKept(benchmark::State& state) {
  logging_off();
  const std::uint32_t id = state.range(0) == 2 ? 0x20300 : 0x10300;
  const Bytes frame = MotorProtocol::_build_frame(id, Bytes{0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x01});
  constexpr int kBatch = 256;
  std::vector<std::vector<hand::veltrahand::motor::Response>> kept(kBatch);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    for (auto& slot : kept) slot = MotorProtocol::_parse_single_frame(frame);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    benchmark::DoNotOptimize(kept.data());
    for (auto& slot : kept) std::vector<hand::veltrahand::motor::Response>().swap(slot);
  }
  state.counters["per_parse"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ParseSingleFrameKept)->Arg(2)->Arg(1)->UseManualTime();

void BM_ParseAngleBroadcast(benchmark::State& state) {
  logging_off();
  Bytes frame{0x55, 0xAB};
  for (int i = 0; i < 18; ++i) frame.push_back(static_cast<std::uint8_t>(i * 13));
  for (auto _ : state) {
    auto responses = MotorProtocol::_parse_single_frame(frame);
    benchmark::DoNotOptimize(responses.data());
  }
}
BENCHMARK(BM_ParseAngleBroadcast);

// 200 back-to-back information replies (4000 bytes) cut and decoded, info logging off.
void BM_ParseResponseData200(benchmark::State& state) {
  logging_off();
  Bytes block;
  for (int i = 0; i < 200; ++i) {
    const Bytes frame = MotorProtocol::_build_frame(0x20000u | (static_cast<std::uint32_t>(i % 15 + 1) << 8),
                                                    Bytes{0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x01});
    block.insert(block.end(), frame.begin(), frame.end());
  }
  for (auto _ : state) {
    auto responses = MotorProtocol::_parse_response_data(block);
    benchmark::DoNotOptimize(responses.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_ParseResponseData200);

}  // namespace
