// Reconfiguring loggers while other threads log through them: nothing is lost, nothing
// is written twice, and the capture keeps seeing every record.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>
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

// Loggers that share one log file keep sharing one sink while its size limit, its backup count
// or the operating system's rotation flavour changes under them: every record of every thread
// is in exactly one of the file and its backups, in the order its thread wrote it.
struct SharedFileChange {
  const char* name;
  std::function<void(int round)> change;  // one reconfiguration; `round` counts from 0
  friend void PrintTo(const SharedFileChange& c, std::ostream* os) { *os << c.name; }
};

class LurvoSharedFile : public ::testing::TestWithParam<SharedFileChange> {};

TEST_P(LurvoSharedFile, NoRecordIsLostWhileItsSettingsChange) {
  const auto dir = test::use_fresh_log_dir("sharedfile");
  // Backups enough that no record falls off the end: only a lost or doubled record shows.
  lurvo().set_global_config(
      {.output = LogOutput::FILE, .file_path = "shared.log", .max_file_size = 20000, .backup_count = 300});
  constexpr int kThreads = 4;
  constexpr int kRecords = 4000;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, &running] {
      auto log = get_logger("hand.shared" + std::to_string(t));
      for (int i = 0; i < kRecords; ++i) log->info("t{} n{}", t, i);
      running.fetch_sub(1);
    });
  }
  int rounds = 0;
  while (running.load() > 0 || rounds < 20) {
    EXPECT_NO_THROW(GetParam().change(rounds)) << "round " << rounds;
    ++rounds;
  }
  for (auto& w : writers) w.join();

  // The oldest backup first, the file itself last: the order in which the lines were written.
  std::vector<std::pair<long, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "shared.log")
      files.emplace_back(0, entry.path());
    else if (name.rfind("shared.log.", 0) == 0)
      files.emplace_back(std::stol(name.substr(11)), entry.path());
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  ASSERT_FALSE(files.empty());
  EXPECT_LT(files.front().first, 300) << "records fell off the last backup: the test needs more backups";

  const std::regex record(R"( - hand\.shared(\d) - INFO - t(\d) n(\d+)$)");
  std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kRecords, 0));  // times each record is in a file
  std::vector<int> last(kThreads, -1);                                           // each thread's last number
  int foreign = 0, out_of_order = 0;
  for (const auto& [index, path] : files) {
    for (const auto& line : test::split_lines(test::read_file(path))) {
      std::smatch m;
      if (!std::regex_search(line, m, record) || m[1] != m[2] || std::stoi(m[3]) >= kRecords) {
        if (++foreign <= 5) ADD_FAILURE() << path.filename() << ": not a record of this test: " << line;
        continue;
      }
      const int t = std::stoi(m[1]);
      const int n = std::stoi(m[3]);
      ++seen[t][n];
      if (n <= last[t]) ++out_of_order;
      last[t] = n;
    }
  }
  int missing = 0, doubled = 0;
  for (const auto& counts : seen) {
    missing += static_cast<int>(std::count(counts.begin(), counts.end(), 0));
    doubled += static_cast<int>(std::count_if(counts.begin(), counts.end(), [](int c) { return c > 1; }));
  }
  const std::string where =
      fmt::format(" of {} records, in {} files after {} reconfigurations", kThreads * kRecords, files.size(), rounds);
  EXPECT_EQ(missing, 0) << "in no file" << where;
  EXPECT_EQ(doubled, 0) << "in more than one place" << where;
  EXPECT_EQ(out_of_order, 0) << "out of their thread's order" << where;
  EXPECT_EQ(foreign, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LurvoSharedFile,
    ::testing::Values(
        SharedFileChange{"max_file_size",
                         [](int round) { lurvo().set_global_config({.max_file_size = 20000 + round % 2}); }},
        SharedFileChange{"backup_count",
                         [](int round) { lurvo().set_global_config({.backup_count = 300 + round % 2}); }},
        SharedFileChange{"os_name",
                         [](int round) {
                           lurvo().set_os_name(round % 2 ? "Windows" : "Linux");
                           lurvo().set_global_config();
                         }}),
    [](const ::testing::TestParamInfo<SharedFileChange>& info) { return std::string(info.param.name); });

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
