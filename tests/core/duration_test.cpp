/*
 * Tests helpers that turn a time-out in seconds into steady_clock durations and deadlines. NaN and
 * non-positive values mean no wait, smaller fractions are cut toward zero at the clock tick, and
 * values of 1e9 seconds or more saturate at kLongest. Only values above that count as endless, and
 * deadline_after gives no deadline when the time-out is absent or endless.
 */
#include "hand/core/internal/duration.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand/core/text.hpp"

namespace hand::core {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The saturation ceiling, about 31.7 years, is kept far below the clock's maximum so it can be
// added to now.
constexpr Clock::duration kLongest = std::chrono::seconds(1'000'000'000);

// Both asserts run at compile time, showing the conversion is constexpr and that infinity
// saturates rather than overflowing.
static_assert(seconds_to_duration(1.5) == 1500ms, "usable in constant expressions");
static_assert(kLongest == seconds_to_duration(kInf));

TEST(SecondsToDuration, NoWaitForNaNAndNonPositiveSaturatedForHugeValues) {
  struct Case {
    double seconds;
    Clock::duration expected;
  };
  // At 1e-10 the value falls under one nanosecond and becomes 0ns, while 1e9 and the next larger
  // double both give kLongest.
  const std::vector<Case> cases = {
      {kNaN, 0ns},
      {-kNaN, 0ns},
      {-kInf, 0ns},
      {-1e300, 0ns},
      {-1.0, 0ns},
      {-0.0, 0ns},
      {0.0, 0ns},
      {1e-10, 0ns},  // below the clock's tick: rounded toward zero
      {1e-9, 1ns},
      {0.001, 1ms},
      {0.25, 250ms},
      {1.0, 1s},
      {3600.0, 1h},
      {1e9, kLongest},
      {std::nextafter(1e9, kInf), kLongest},
      {1e12, kLongest},
      {std::numeric_limits<double>::max(), kLongest},
      {kInf, kLongest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seconds_to_duration(c.seconds), c.expected) << float_repr(c.seconds);
  }
}

TEST(SecondsToDuration, TheLongestWaitCanBeAddedToNow) {
  // Deadlines are "now + duration": the saturated value must leave room on the clock.
  const auto now = Clock::now();
  const auto deadline = now + seconds_to_duration(kInf);
  EXPECT_GT(deadline, now);
  EXPECT_EQ(deadline - now, kLongest);
  // now plus kLongest must stay below the clock's maximum or every saturated deadline would
  // overflow.
  EXPECT_LT(kLongest, Clock::duration::max() - now.time_since_epoch());
}

// 1e9 itself is a finite wait but the next representable double is endless, so the cut-off is
// strictly greater than kLongest.
TEST(EndlessTimeout, OnlyValuesBeyondTheLongestWait) {
  struct Case {
    double seconds;
    bool endless;
  };
  const std::vector<Case> cases = {
      {kNaN, false},
      {-kInf, false},
      {-1.0, false},
      {0.0, false},
      {1.0, false},
      {1e9, false},
      {std::nextafter(1e9, kInf), true},
      {1e10, true},
      {kInf, true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_endless_timeout(c.seconds), c.endless) << float_repr(c.seconds);
}

// Zero, negative and NaN time-outs give a deadline equal to the start, so the caller checks once
// and does not wait.
TEST(DeadlineAfter, NoneForNoOrEndlessTimeOutsOtherwiseNowPlusTheWait) {
  const auto now = Clock::now();
  struct Case {
    std::optional<double> timeout;
    std::optional<Clock::duration> after_now;  // empty: no deadline
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {kInf, std::nullopt},
      {1e10, std::nullopt},
      {1e9, kLongest},
      {2.5, 2500ms},
      {0.0, 0ns},   // ask once
      {-3.0, 0ns},  // ask once
      {kNaN, 0ns},  // ask once
  };
  for (const auto& c : cases) {
    const auto deadline = deadline_after(c.timeout, now);
    const std::string label = c.timeout ? float_repr(*c.timeout) : "no time-out";
    ASSERT_EQ(deadline.has_value(), c.after_now.has_value()) << label;
    if (deadline) {
      EXPECT_EQ(*deadline - now, *c.after_now) << label;
    }
  }
  // Without a start time the wait starts now.
  const auto before = Clock::now();
  // The default start is read inside the call, so the deadline must fall between before + 10s and
  // now + 10s.
  const auto deadline = deadline_after(10.0);
  ASSERT_TRUE(deadline.has_value());
  EXPECT_GE(*deadline, before + 10s);
  EXPECT_LE(*deadline, Clock::now() + 10s);
}

}  // namespace
}  // namespace hand::core
