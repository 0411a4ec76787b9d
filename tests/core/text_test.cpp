/*
 * Checks the text helpers that print values the way Python's repr, str and isoformat do, along
 * with hex_dump, list and dict text, wall time and errno text. Fixed cases pin known outputs. The
 * oracle tests write each input on one line (hex bits, hex bytes or plain numbers) and run a
 * Python script through run_python that prints one line per input. Lines are then matched by index
 * after split_lines, and the counts are asserted first, so a missing or extra line fails instead
 * of shifting every comparison.
 */
#include "hand/core/text.hpp"

#include "hand/core/record.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <regex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/process_settings.hpp"
#include "tests/support/python_oracle.hpp"

namespace hand::core {
namespace {

using hand::testing::run_python;

// Splits on '\n' only, so a trailing newline adds no empty entry: "a\nb\n" gives {"a", "b"}, and
// any '\r' stays inside its line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

/// Runs `script` on one input line per number and gives its output lines, one per number.
void python_per_line(const std::string& script, const std::vector<int>& numbers, std::vector<std::string>& lines) {
  std::string input;
  for (int n : numbers) input += std::to_string(n) + "\n";
  std::string output;
  // A fatal failure here returns only from this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to end the test as well.
  ASSERT_NO_FATAL_FAILURE(run_python(script, input, output));
  lines = split_lines(output);
  ASSERT_EQ(lines.size(), numbers.size());
}

// Writes two lowercase digits per byte, as Python's bytes.hex() does. Iterating as unsigned char
// keeps bytes of 0x80 and above from sign-extending, so "\xff" gives "ff".
std::string to_hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The pairs straddle Python's switch between fixed and exponent form: 0.0001 stays fixed but 1e-05
// does not, and 1e15 stays fixed while 1e16 becomes 1e+16. Fixed form always keeps a ".0", and a
// NaN prints without its sign.
TEST(FloatRepr, MatchesPythonOnKnownValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {0.003, "0.003"},
      {1e-05, "1e-05"},
      {1.2345e-05, "1.2345e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e22, "1e+22"},
      {12345678901234567890.0, "1.2345678901234567e+19"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {inf, "inf"},
      {-inf, "-inf"},
      {nan, "nan"},
      {-nan, "nan"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(float_repr(value), expected) << "for " << expected;
  }
}

TEST(FloatRepr, RoundTripsAndMatchesPythonOnRandomDoubles) {
  // A fixed seed makes the same values, and so the same Python comparison, on every run.
  std::mt19937_64 rng(20250131);
  std::vector<double> values;
  // Raw 64-bit patterns reach every exponent and also produce NaNs, infinities and subnormals.
  for (int i = 0; i < 3000; ++i) {  // arbitrary bit patterns, every exponent
    const std::uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    values.push_back(d);
  }
  std::uniform_real_distribution<double> exponent(-9.0, 20.0);
  std::uniform_int_distribution<int> places(0, 8);
  // Magnitudes from 10^-9 to 10^20 cross both switch points. Every odd pass rounds to 0 to 8
  // decimal places, giving values whose shortest text is a short decimal.
  for (int i = 0; i < 3000; ++i) {  // magnitudes around the fixed/exponent switch, short decimals
    const double x = std::pow(10.0, exponent(rng));
    const double scale = std::pow(10.0, places(rng));
    values.push_back(i % 2 == 0 ? x : std::round(x * scale) / scale);
  }
  std::string input;
  for (double d : values) {
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // The exact bits cross to Python as 16 hex digits, so no decimal rounding on the way can hide
    // a difference in the printed text.
    input += fmt::format("{:016x}\n", bits);
  }
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      run_python("import struct, sys\n"
                 "for line in sys.stdin:\n"
                 "    print(repr(struct.unpack('<d', struct.pack('<Q', int(line, 16)))[0]))\n",
                 input, output));
  const auto expected = split_lines(output);
  ASSERT_EQ(expected.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::string text = float_repr(values[i]);
    ASSERT_EQ(text, expected[i]) << "value #" << i;
    // Only finite values are compared after the round trip: strtod of "nan" gives a NaN, which
    // never equals itself.
    if (std::isfinite(values[i])) {
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), values[i]) << text << " does not round-trip";
    }
  }
}

// Quotes follow Python's rule: single quotes, unless the text holds a ' and no ", in which case
// double quotes. With both, it uses single quotes and an escaped '. Control bytes, DEL and the
// no-break space become \xNN, while printable non-ASCII text passes through as is.
TEST(StrRepr, KnownTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnew\nline\rend", "'tab\\tnew\\nline\\rend'"},
      {std::string("nul\0", 4) + "\x1b\x7f", "'nul\\x00\\x1b\\x7f'"},
      {"back\\slash", "'back\\\\slash'"},
      {"电机 ID 超出范围", "'电机 ID 超出范围'"},
      {"no\xc2\xa0"
       "break",
       "'no\\xa0break'"},
      {"bad \xff byte", "'bad \\xff byte'"},  // not UTF-8: the byte is shown, never passed on
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(str_repr(text), expected);
}

// Besides plain ASCII, the list holds non-ASCII characters on both sides of Python's printable
// test, where each one's escaping depends on its Unicode category.
TEST(StrRepr, MatchesPythonOnAssortedTexts) {
  std::vector<std::string> texts = {
      "plain",
      "it's",
      "\"quoted\"",
      "mixed ' \"",
      "ctl \x01\x02\x1f\x7f",
      "\t\n\r\\",
      "中文字符",
      "caf\xc3\xa9",
      "\xc2\x85 next line",
      "soft\xc2\xad"
      "hyphen",
      "\xe2\x80\xa8 sep",
      "\xef\xbb\xbf bom",
      "emoji \xf0\x9f\x98\x80",
      "\xe2\x80\x8b zero width",
      "\xe3\x80\x80 ideographic",
  };
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {  // random ASCII incl. control characters and quotes
    std::string s;
    // Only values below 128, so every text is valid UTF-8 and the script's decode cannot fail.
    for (int k = 0; k < 12; ++k) s += static_cast<char>(rng() % 128);
    texts.push_back(s);
  }
  std::string input;
  // Both directions travel as hex. Raw newlines in a text would break the one-line-per-input
  // framing, and hex output keeps Python's stdout encoding out of the comparison.
  for (const auto& t : texts) input += to_hex(t) + "\n";
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      run_python("import sys\n"
                 "for line in sys.stdin:\n"
                 "    print(repr(bytes.fromhex(line.strip()).decode('utf-8')).encode('utf-8').hex())\n",
                 input, output));
  const auto expected = split_lines(output);
  ASSERT_EQ(expected.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(to_hex(str_repr(texts[i])), expected[i]) << "text #" << i << ": " << str_repr(texts[i]);
  }
}

// Bytes use the same quote rule as text. \t, \n, \r and backslash get named escapes, and every
// other byte outside 0x20 to 0x7E becomes lowercase \xNN, so 0xAA gives \xaa.
TEST(BytesRepr, KnownBytesAndPythonOracle) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {{}, "b''"},
      {{'O', '\r'}, "b'O\\r'"},
      {{0x55, 0xAA, 0x00, 0x14}, "b'U\\xaa\\x00\\x14'"},
      {{'\'', 'x'}, "b\"'x\""},
      {{'\'', '"'}, "b'\\'\"'"},
      {{'\\', '\t', '\n', 0x7F, 0x80, 0xFF}, "b'\\\\\\t\\n\\x7f\\x80\\xff'"},
  };
  for (const auto& [data, expected] : cases) EXPECT_EQ(bytes_repr(data), expected);

  std::mt19937 rng(11);
  std::vector<Bytes> samples;
  for (int i = 0; i < 300; ++i) {
    // Lengths run from 0 to 23, so empty values are among the samples.
    Bytes b(rng() % 24);
    for (auto& c : b) c = static_cast<std::uint8_t>(rng());
    samples.push_back(b);
  }
  std::string input;
  for (const auto& b : samples) {
    input += to_hex(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())) + "\n";
  }
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      run_python("import sys\n"
                 "for line in sys.stdin:\n"
                 "    print(repr(bytes.fromhex(line.strip())))\n",
                 input, output));
  const auto expected = split_lines(output);
  ASSERT_EQ(expected.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(bytes_repr(samples[i]), expected[i]);
}

// The separator goes only between bytes, so one byte has none and no bytes give an empty string.
// The default separator is a single space.
TEST(HexDump, UpperCaseWithSeparator) {
  const Bytes frame = {0x55, 0xAA, 0x00, 0x14, 0x0F};
  EXPECT_EQ(hex_dump(frame), "55 AA 00 14 0F");
  EXPECT_EQ(hex_dump(frame, ""), "55AA00140F");
  EXPECT_EQ(hex_dump(frame, ", "), "55, AA, 00, 14, 0F");
  EXPECT_EQ(hex_dump(Bytes{0xFF}, ":"), "FF");
  EXPECT_EQ(hex_dump(Bytes{}), "");
}

// Elements arrive already formatted, so list_text and dict_text only join them: items with ", ",
// keys and values with ": ", inside [] or {}. Quoting a key is left to the caller's str_repr.
TEST(ListAndDictText, PythonContainerForms) {
  EXPECT_EQ(list_text({}), "[]");
  EXPECT_EQ(list_text({"1"}), "[1]");
  EXPECT_EQ(list_text({"1", "'a'", float_repr(0.5)}), "[1, 'a', 0.5]");
  EXPECT_EQ(dict_text({}), "{}");
  EXPECT_EQ(dict_text({{str_repr("a"), "1"}, {str_repr("b"), std::string(bool_text(true))}}), "{'a': 1, 'b': True}");
}

TEST(IsoTime, MatchesPythonIsoformatInLocalTime) {
  // A zone east of UTC without tzdata, so local time differs from UTC; the child inherits it.
  const hand::testing::ScopedEnvironmentVariable zone("TZ", "CST-8");
  ::tzset();
  using namespace std::chrono;
  // Microseconds of 0, 1 and 999999 check that the fraction is left out when zero and otherwise
  // padded to six digits, so 1 gives ".000001". The pair -2, 500000 is the point -1.5 s, which
  // must print as second -2 plus .500000, not truncated toward zero.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {1738332309, 0}, {1738332309, 123456}, {1738332309, 1}, {1738360799, 999999}, {0, 500000}, {-2, 500000},
  };
  std::string input;
  for (const auto& [s, us] : cases) input += fmt::format("{} {}\n", s, us);
  std::string output;
  ASSERT_NO_FATAL_FAILURE(
      run_python("import datetime, sys\n"
                 "for line in sys.stdin:\n"
                 "    s, us = map(int, line.split())\n"
                 "    print(datetime.datetime.fromtimestamp(s).replace(microsecond=us).isoformat())\n",
                 input, output));
  const auto expected = split_lines(output);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto when = system_clock::time_point(seconds(cases[i].first) + microseconds(cases[i].second));
    EXPECT_EQ(iso_time(when), expected[i]);
  }
  EXPECT_EQ(iso_time(system_clock::time_point(seconds(1738332309))), "2025-01-31T22:05:09");

  // The fraction is optional, since now() may land on a whole second.
  const std::regex pattern(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?)");
  EXPECT_TRUE(std::regex_match(iso_time(system_clock::now()), pattern));
}

TEST(WallTime, FollowsTheSystemClock) {
  // The value is bracketed by two reads of system_clock, so it must lie between them.
  const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double now = wall_time_seconds();
  const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

// errno_text must match Python's str(OSError(n, strerror(n))), which has the form "[Errno n]
// text". errno_message must match the C library's strerror text alone.
TEST(ErrnoText, MatchesPythonOSErrorText) {
  // Known numbers, 0 and numbers the C library has no text for.
  const std::vector<int> numbers = {0,      EPERM,  ENOENT, EIO,   EBADF,     EAGAIN, EACCES, EBUSY,
                                    ENODEV, EINVAL, ENOTTY, EPIPE, ETIMEDOUT, 200,    9999,   -1};
  std::vector<std::string> python;
  ASSERT_NO_FATAL_FAILURE(
      python_per_line("import os, sys\n"
                      "for line in sys.stdin:\n"
                      "    print(str(OSError(int(line), os.strerror(int(line)))))\n",
                      numbers, python));
  for (std::size_t i = 0; i < numbers.size(); ++i) {
    EXPECT_EQ(errno_text(numbers[i]), python[i]);
    const std::string c_text = std::strerror(numbers[i]);  // copied: the next call may reuse its buffer
    EXPECT_EQ(errno_message(numbers[i]), c_text);
  }
  EXPECT_EQ(errno_text(ENOENT), "[Errno 2] No such file or directory");
}

}  // namespace
}  // namespace hand::core
