// Reconfiguring loggers while other threads log through them: nothing is lost, nothing
// is written twice, and the capture keeps seeing every record.

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/lurvo/lurvo_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace hand::lurvo {
namespace {

namespace fs = std::filesystem;

TEST(LurvoReconfiguration, WhileThreadsLogEveryLineArrivesOnce) {
  const auto dir = test::use_fresh_log_dir("threads");
  lurvo().set_global_config({.output = LogOutput::FILE, .file_path = "shared.log"});
  testing::LogCapture logs;
  constexpr int kThreads = 4;
  constexpr int kLines = 1500;
  std::atomic<int> running{kThreads};

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &running] {
      auto log = get_logger("hand.thread" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) log->info("t{} line {}", t, i);
      running.fetch_sub(1);
    });
  }
  // Reconfigure as long as the writers run: all loggers, one logger, the output choice.
  int rounds = 0;
  while (running.load() > 0 || rounds < 20) {
    lurvo().set_global_config();
    lurvo().set_script_config("hand.thread1", {.level = rounds % 2 ? "info" : "debug"});
    lurvo().set_global_config({.output = rounds % 2 ? "file" : "FILE"});
    ++rounds;
  }
  for (auto& w : writers) w.join();

  const auto lines = test::split_lines(test::read_file(dir / "shared.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::set<std::string> unique;
  for (const auto& line : lines) unique.insert(line.substr(23));
  EXPECT_EQ(unique.size(), lines.size());
  EXPECT_EQ(unique.count(" - hand.thread3 - INFO - t3 line 1499"), 1u);
  EXPECT_EQ(logs.lines().size(), static_cast<std::size_t>(kThreads * kLines));
  EXPECT_TRUE(logs.contains("hand.thread0 - INFO - t0 line 0"));
}

TEST(LurvoReconfiguration, CaptureWaitsForRecordsFromOtherThreads) {
  test::use_fresh_log_dir("wait");
  lurvo().enable_file_output();
  testing::LogCapture logs;
  std::thread worker([] { get_logger("hand.worker")->error("Error in receive thread: {}", "boom"); });
  EXPECT_TRUE(logs.wait_for("hand.worker - ERROR - Error in receive thread: boom"));
  worker.join();
  EXPECT_FALSE(logs.wait_for("never", std::chrono::milliseconds(10)));
}

// A logger whose records pass on to the root logger must not hold its handler list's lock
// while it reaches the framework's registry: code that flushes every logger (as spdlog's
// periodic flusher, spdlog::flush_every, does) takes those two locks in the other order.
TEST(LurvoReconfiguration, FlushingEveryLoggerWhilePropagatedRecordsFlowDoesNotDeadlock) {
  test::use_fresh_log_dir("flush");
  lurvo().disable_all_logs();  // first configuration disabled: records still reach the root
  auto quiet = get_logger("hand.quiet");
  auto root = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::null_sink_mt>());
  spdlog::set_default_logger(root);

  constexpr int kRounds = 20000;
  std::mutex m;
  std::condition_variable cv;
  int finished = 0;
  auto finish = [&] {
    std::lock_guard<std::mutex> lock(m);
    ++finished;
    cv.notify_all();
  };
  std::thread writer([&] {
    for (int i = 0; i < kRounds; ++i) quiet->warn("propagated {}", i);
    finish();
  });
  std::thread flusher([&] {
    for (int i = 0; i < kRounds; ++i) spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    finish();
  });
  std::unique_lock<std::mutex> lock(m);
  if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == 2; })) {
    ADD_FAILURE() << "logging and flushing deadlocked";
    std::_Exit(1);  // the two threads can never be joined
  }
  lock.unlock();
  writer.join();
  flusher.join();
}

}  // namespace
}  // namespace hand::lurvo
