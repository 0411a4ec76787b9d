// Logging manager hot paths: a debug call that the level suppresses, and lines per second
// into a rotating log file (1 MiB, 2 backups).
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "hand/lurvo.hpp"

namespace {

namespace fs = std::filesystem;

/// Log folder of its own, below the system's temporary folder, chosen before first use.
hand::lurvo::LogManager& manager() {
  static hand::lurvo::LogManager& m = []() -> hand::lurvo::LogManager& {
    const auto dir = fs::temp_directory_path() / ("hand-lurvo-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    hand::lurvo::set_log_directory_override(dir);
    return hand::lurvo::lurvo();
  }();
  return m;
}

void BM_SuppressedDebug(benchmark::State& state) {
  manager().set_script_config("bench.suppressed", {.level = hand::lurvo::LogLevel::INFO, .output = "file"});
  auto log = hand::lurvo::get_logger("bench.suppressed");
  int i = 0;
  for (auto _ : state) {
    log->debug("_parse_can_frame: raw line {}", i++);
  }
}
BENCHMARK(BM_SuppressedDebug);

void BM_FileLogging(benchmark::State& state) {
  manager().set_global_config({.output = hand::lurvo::LogOutput::FILE, .max_file_size = 1 << 20, .backup_count = 2});
  auto log = hand::lurvo::get_logger("bench.file");
  int i = 0;
  for (auto _ : state) {
    log->info("Sent frame: ID=0x7F0, len=20, type=b, seq={}", i++);
  }
  state.SetItemsProcessed(state.iterations());  // items/s = lines/s
}
BENCHMARK(BM_FileLogging)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  manager();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(manager().log_dir());
  return 0;
}
