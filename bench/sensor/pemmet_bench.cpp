/*
 * Times the pressure pad path: parsing one text line, processing a packet after calibration,
 * coloring a pressure grid, and the round trip from a pseudo-terminal write to the reader's
 * callback.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "hand/platform/internal/pty.hpp"
#include "hand/sensor/pemmet.hpp"

namespace pm = hand::sensor::pemmet;

namespace {

void BM_ParseLine(benchmark::State& state) {
  // Twelve values in mixed forms (signed decimals, integers, exponent notation), ending in a
  // carriage return.
  const std::string line = "-12.5,3.25,-80.0,1,2,3,-4.75,5e1,6,7.125,-8,9.5\r";
  for (auto _ : state) benchmark::DoNotOptimize(pm::parse_line(line));
}
BENCHMARK(BM_ParseLine);

void BM_ProcessPressedPacket(benchmark::State& state) {
  pm::PacketProcessor proc;
  // Calibration is restarted and fed ten all-zero packets before timing, so the timed calls are
  // not the first after a restart.
  proc.restart_calibration();
  pm::Packet rest{};
  for (int i = 0; i < 10; ++i) proc.process(rest);
  const pm::Packet pressed{-10, -20, -60, -5, 5, -70, 3, -2, -50, 0, 0, -40};
  for (auto _ : state) benchmark::DoNotOptimize(proc.process(pressed));
}
BENCHMARK(BM_ProcessPressedPacket)->Unit(benchmark::kMicrosecond);

void BM_SurfaceColors(benchmark::State& state) {
  pm::SensorMatrix vec = pm::SensorMatrix::Zero();
  vec.col(2).setConstant(60);
  // The grid is built once, with only column 2 nonzero, so the loop times surface_colors alone.
  const pm::Grid z = pm::pressure_surface(vec, std::nullopt);
  for (auto _ : state) benchmark::DoNotOptimize(pm::surface_colors(z));
}
BENCHMARK(BM_SurfaceColors)->Unit(benchmark::kMicrosecond);

// Time from writing a line on the pad's side to its packet arriving on the reader's
// callback (bounded below by the reader's 1 ms poll).
void BM_PadLatency(benchmark::State& state) {
  hand::platform::PtyPair pty;
  std::atomic<int> got{0};
  pm::PadReader reader([&](const pm::Packet&) { got.fetch_add(1); });
  if (!reader.connect(pty.slave_name())) {
    state.SkipWithError("cannot open the pseudo-terminal");
    return;
  }
  const std::string line = "1,2,3,4,5,6,7,8,9,10,11,12\n";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
  for (auto _ : state) {
    // The callback count is sampled before each write and spun on, yielding, until it moves, so
    // each iteration waits for exactly one packet.
    const int before = got.load();
    pty.write_master(bytes);
    while (got.load() == before) std::this_thread::yield();
  }
  reader.disconnect();
}
BENCHMARK(BM_PadLatency)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
