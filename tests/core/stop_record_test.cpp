#include "hand/core/stop_record.hpp"

#include <array>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace hand::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(StopRecord, AMotionSeesOnlyTheStopsAfterItsMarkThatConcernIt) {
  StopRecord record;
  record.stop_all();
  record.stop(1);
  const auto mark = record.mark();
  const std::array<int, 2> index{1, 2};
  const std::array<int, 1> thumb{0};
  EXPECT_FALSE(record.stopped_since(mark, index));  // both stops came before the motion began

  record.stop(0);
  EXPECT_FALSE(record.stopped_since(mark, index));  // another part
  EXPECT_FALSE(record.stopped_since(mark));         // a motion that names no part
  EXPECT_TRUE(record.stopped_since(mark, thumb));

  const auto later = record.mark();
  record.stop_all();
  EXPECT_TRUE(record.stopped_since(later, index));
  EXPECT_TRUE(record.stopped_since(later));
  EXPECT_TRUE(record.stopped_since(mark, index));  // a motion once stopped stays stopped
}

TEST(StopRecord, APauseEndsAtTheStopAndOnlyThen) {
  StopRecord record;
  const std::array<int, 1> parts{3};

  // No stop: the pause is waited out.
  auto mark = record.mark();
  auto start = Clock::now();
  EXPECT_FALSE(record.wait_stop(mark, parts, 50ms));
  EXPECT_GE(Clock::now() - start, 50ms);

  // A stop of another part does not end it; a stop of its own part ends it at once, also a
  // pause longer than the clock can count.
  for (const auto duration : {Clock::duration(20s), Clock::duration::max()}) {
    mark = record.mark();
    std::thread stopper([&] {
      record.stop(4);
      std::this_thread::sleep_for(20ms);
      record.stop(3);
    });
    start = Clock::now();
    EXPECT_TRUE(record.wait_stop(mark, parts, duration));
    EXPECT_LT(Clock::now() - start, 10s);
    stopper.join();
  }

  // A stop before the pause began ends it without waiting, as does a zero pause.
  mark = record.mark();
  record.stop_all();
  start = Clock::now();
  EXPECT_TRUE(record.wait_stop(mark, parts, 20s));
  EXPECT_TRUE(record.wait_stop(mark, {}, 0s));
  EXPECT_FALSE(record.wait_stop(record.mark(), parts, 0s));
  EXPECT_LT(Clock::now() - start, 10s);
}

}  // namespace
}  // namespace hand::core
