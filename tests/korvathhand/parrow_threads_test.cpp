// The fault registry used from several threads at once: ids stay distinct and dense, repeats of
// one warning from several threads fold into one record, and callbacks that report again from
// several threads neither deadlock nor lose reports.
#include <atomic>
#include <barrier>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hand/korvathhand/parrow.hpp"
#include "tests/korvathhand/tolvane_parrow_test_util.hpp"
#include "tests/support/process_settings.hpp"

namespace {

using namespace hand::korvathhand::parrow;

class ParrowRegistryThreads : public ::testing::Test {
 protected:
  // Initialises test logging before the guard is constructed, and sets the parrow logger to
  // CRITICAL so the thousands of reports below are not logged one by one.
  void SetUp() override {
    hand::testing::init_korvathhand_test_logging();
    log_settings_.emplace();
    hand::lurvo::lurvo().set_script_level(hand::testing::kParrowLogger, "CRITICAL");
  }
  std::optional<hand::testing::LogSettingsGuard> log_settings_;
  // Each test makes 4 × 300 = 1200 direct reports.
  static constexpr int kThreads = 4;
  static constexpr int kReports = 300;
};

TEST_F(ParrowRegistryThreads, ConcurrentErrorReportsGetDistinctIdsAndEveryCallback) {
  ErrorWarningSystem system;
  std::atomic<int> callbacks{0};
  std::atomic<int> nested{0};
  // The callback runs on whichever thread reported. A finger-not-responding error makes it report
  // a motor error. That nested report fires the callback again but does not nest further, because
  // its code differs.
  system.error_handler.register_error_callback([&](const std::shared_ptr<ErrorInfo>& e) {
    ++callbacks;
    // Calls back into the registry from every reporting thread at once.
    if (e->code() == HandErrorCode::ERROR_FINGER_NOT_RESPONDING) {
      system.error_handler.report_error(HandErrorCode::ERROR_MOTOR_ERROR, "nested");
      ++nested;
    }
    (void)system.get_status_summary();
  });
  // All threads wait here and then start reporting together, so their calls into the registry
  // overlap as much as possible.
  std::barrier start(kThreads);
  std::vector<std::vector<FaultId>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread index is captured by value because the loop variable keeps changing while the
    // threads run.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kReports; ++i) {
        // Every tenth pass (i = 0, 10, …, 290) reports the finger error, which is 30 per thread
        // and 120 in all.
        const auto code = i % 10 == 0 ? HandErrorCode::ERROR_FINGER_NOT_RESPONDING : HandErrorCode::ERROR_CAN_BUS_ERROR;
        const FaultId id = system.report_error(code, fmt::format("t{}", t), "thread", t % 2 ? "left" : "right");
        ids[static_cast<std::size_t>(t)].push_back(id);
        // Resolving every third fault and clearing resolved ones every fiftieth pass removes
        // records while other threads are still adding them. The ids must still stay distinct
        // under that churn.
        if (i % 3 == 0) system.error_handler.resolve_error(id);
        if (i % 50 == 0) system.error_handler.clear_resolved_errors();
        (void)system.error_handler.get_active_errors();
      }
    });
  }
  for (auto& th : threads) th.join();

  std::set<FaultId> distinct;
  for (const auto& list : ids) distinct.insert(list.begin(), list.end());
  // 1200 distinct ids across all threads means no id was handed to two reports.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kReports));
  // Callbacks run once per report, nested ones included: 1200 direct reports plus 120 nested ones
  // gives 1320.
  const int total = kThreads * kReports + nested.load();
  EXPECT_EQ(nested.load(), kThreads * kReports / 10);
  EXPECT_EQ(callbacks.load(), total);
  // The next id follows every id given so far: none was skipped or given twice.
  EXPECT_EQ(system.report_error(HandErrorCode::ERROR_NONE, "last"), total);
}

TEST_F(ParrowRegistryThreads, RepeatsFromSeveralThreadsFoldIntoOneWarning) {
  ErrorWarningSystem system;
  std::atomic<int> callbacks{0};
  // The callback re-reports the same warning with the warning's own source and side. The callback
  // count checked below shows that repeats of a warning already held fire no callback, so the
  // callback's own report runs it only once.
  system.warning_handler.register_warning_callback([&](const std::shared_ptr<WarningInfo>& w) {
    ++callbacks;
    system.warning_handler.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "from callback", w->source(),
                                          w->hand_side());
  });
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kReports; ++i) {
        // Each report folds into the first warning and returns its id, which is 0.
        EXPECT_EQ(system.report_warning(HandWarningCode::WARNING_QUEUE_FULL, "q", std::nullopt, "right"), 0);
        (void)system.warning_handler.get_active_warnings();
        (void)system.get_status_summary();
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto all = system.warning_handler.get_all_warnings();
  ASSERT_EQ(all.size(), 1u);
  // 1200 reports from the threads plus the single report made inside the callback gives a count of
  // 1201.
  EXPECT_EQ(all[0]->count(), kThreads * kReports + 1);
  EXPECT_EQ(callbacks.load(), 1);
}

}  // namespace
