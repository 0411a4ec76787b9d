#pragma once
/// @file
/// Python-compatible text forms used in the library's messages and log lines.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hand::core {

/// Shortest round-trip text of a double as Python's `repr` writes it:
/// 1.0 -> "1.0", 0.003 -> "0.003", 1e-05 -> "1e-05", 1e+16 -> "1e+16", nan -> "nan",
/// inf -> "inf", -0.0 -> "-0.0".
std::string float_repr(double value);

/// "True" or "False".
std::string_view bool_text(bool value) noexcept;

/// The text "None".
inline constexpr std::string_view kNoneText = "None";

/// Python `repr` of a text: single quotes unless the text holds a single quote and no
/// double quote; backslash escapes for quotes, backslash, \n, \r, \t and other control
/// characters.
std::string str_repr(std::string_view text);

/// Python `repr` of a byte string: b'..' with printable ASCII kept and other bytes as \xNN
/// (\t, \n, \r and \\ as in Python; double quotes, as Python chooses them, when the
/// bytes hold a single quote and no double quote).
std::string bytes_repr(std::span<const std::uint8_t> data);

/// Upper-case hex dump, two digits per byte, joined by `separator`: "55 AA 00 14".
std::string hex_dump(std::span<const std::uint8_t> data, std::string_view separator = " ");

/// Python list text of already formatted items: "[1, 2, 3]", "[]".
std::string list_text(const std::vector<std::string>& items);

/// Python dict text of already formatted keys and values: "{'a': 1, 'b': 2}".
std::string dict_text(const std::vector<std::pair<std::string, std::string>>& items);

/// Python `datetime.isoformat()` of a wall-clock time in local time:
/// "2025-01-31T14:05:09.123456", without the fraction when the microseconds are zero.
std::string iso_time(std::chrono::system_clock::time_point when);

/// Wall-clock time as seconds since the epoch (Python's `time.time()`).
double wall_time_seconds();

/// Text of an operating-system error number as Python's `OSError` writes it:
/// "[Errno 2] No such file or directory" (the C library's text for the number).
std::string errno_text(int error);

/// The C library's text for an operating-system error number alone: "No such file or
/// directory" (thread-safe, unlike `std::strerror`).
std::string errno_message(int error);

}  // namespace hand::core
