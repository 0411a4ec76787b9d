#pragma once
/// @file
/// Time-outs and pauses given in seconds (as the library's interfaces take them) turned into
/// steady-clock durations and deadlines by one rule:
///
/// - NaN and values <= 0 are no wait at all (zero);
/// - values beyond `kLongestWaitSeconds` (about 31.7 years, infinity included) are saturated
///   there, so that `steady_clock::now() + duration` cannot overflow;
/// - a time-out beyond `kLongestWaitSeconds` means "no time-out" where the caller offers one
///   (`is_endless_timeout`, `deadline_after`).
///
/// Callers that refuse negative or NaN time-outs check them before they get here.
///
/// @code
///   cv.wait_for(lock, core::seconds_to_duration(timeout), ready);
///   const auto deadline = core::deadline_after(timeout);  // empty: wait without limit
/// @endcode

#include <algorithm>
#include <chrono>
#include <optional>

namespace hand::core {

/// The longest wait any time-out in seconds turns into: 1e9 s, about 31.7 years. The steady
/// clock counts nanoseconds in 64 bits (about 292 years), so now plus this stays in range.
inline constexpr double kLongestWaitSeconds = 1e9;

/// Seconds as a steady-clock duration: zero for NaN and for values <= 0, `kLongestWaitSeconds`
/// for longer values (infinity included), otherwise the value rounded toward zero to the
/// clock's tick.
constexpr std::chrono::steady_clock::duration seconds_to_duration(double seconds) noexcept {
  if (!(seconds > 0.0)) return std::chrono::steady_clock::duration::zero();
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)));
}

/// True when a time-out in seconds is so long that it means none: beyond `kLongestWaitSeconds`,
/// infinity included. NaN is not endless (it is no wait, as in `seconds_to_duration`).
constexpr bool is_endless_timeout(double seconds) noexcept { return seconds > kLongestWaitSeconds; }

/// The deadline of a wait of `timeout` seconds that starts at `now`; empty when there is no
/// time-out or it is endless (wait without limit). NaN and values <= 0 give `now` (ask once).
inline std::optional<std::chrono::steady_clock::time_point> deadline_after(
    std::optional<double> timeout,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now()) noexcept {
  if (!timeout || is_endless_timeout(*timeout)) return std::nullopt;
  return now + seconds_to_duration(*timeout);
}

}  // namespace hand::core
