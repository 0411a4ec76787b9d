/*
 * Renders values as Python prints them: float repr, str and bytes repr, and an ISO local time with
 * microseconds. It also builds hex dumps, bracketed list and dict text, and errno messages.
 * str_repr and bytes_repr share three steps: choose_quote picks the quote, append_ascii_escape
 * writes the backslash forms of ASCII, and append_hex_escape writes \xNN. str_repr also decodes
 * UTF-8 with decode_utf8 and asks is_unprintable_non_ascii which code points to escape. No state
 * is shared beyond the two constant digit tables.
 */
#include "hand/core/text.hpp"

#include <charconv>
#include <cmath>
#include <ctime>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace hand::core {

namespace {

// hex_dump uses the uppercase digits; escapes use the lowercase ones, as Python does.
constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Writes only the low eight bits, so callers pass values up to 0xFF; for example, 0x1B gives
// "\x1b".
void append_hex_escape(std::string& out, unsigned value) {
  out += "\\x";
  out += kHexLower[(value >> 4) & 0xF];
  out += kHexLower[value & 0xF];
}

/// Python's quote choice for str and bytes repr: single quotes unless the text holds a
/// single quote and no double quote.
template <typename Range>
char choose_quote(const Range& range) {
  bool has_single = false;
  bool has_double = false;
  for (auto c : range) {
    if (static_cast<unsigned char>(c) == '\'') has_single = true;
    if (static_cast<unsigned char>(c) == '"') has_double = true;
  }
  // For example, it's gives '"' (a single quote and no double). A text holding both quotes gets
  // '\'', and its single quotes are then escaped.
  return (has_single && !has_double) ? '"' : '\'';
}

/// Escape for the ASCII characters that Python writes as a backslash sequence.
/// Returns false when the character is printed as it is.
bool append_ascii_escape(std::string& out, unsigned char c, char quote) {
  switch (c) {
    case '\\':
      out += "\\\\";
      return true;
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      break;
  }
  // Only the chosen quote is escaped; the other quote character passes through unchanged.
  if (c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += static_cast<char>(c);
    return true;
  }
  // Any other control character and DEL become hex escapes; for example, BEL (0x07) gives "\x07".
  if (c < 0x20 || c == 0x7F) {
    append_hex_escape(out, c);
    return true;
  }
  return false;
}

/// Decodes one UTF-8 sequence at `text[i]`. Returns the code point and its length, or
/// length 0 for a byte that starts no valid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (b0 < 0x80) return {b0, 1};
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else
    return {0, 0};
  // A sequence cut off by the end of the text counts as invalid.
  if (i + len > text.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  // Rejects overlong forms (C0 80 decodes to 0, below the minimum 0x80), values above 0x10FFFF and
  // surrogate code points.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

/// Non-ASCII code points that Python's str.isprintable() rejects and that occur in
/// practice: C1 controls, the no-break and other special spaces, format characters,
/// line/paragraph separators, the byte order mark and unassigned noncharacters.
bool is_unprintable_non_ascii(char32_t cp) {
  // Covers the C1 controls together with the no-break space 0xA0.
  if (cp >= 0x80 && cp <= 0xA0) return true;
  if (cp == 0xAD) return true;
  if (cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202F) return true;
  if (cp >= 0x205F && cp <= 0x206F) return true;
  if (cp == 0x3000) return true;
  if (cp >= 0xE000 && cp <= 0xF8FF) return true;  // private use
  if (cp == 0xFEFF) return true;
  if (cp == 0xFFFE || cp == 0xFFFF) return true;
  return false;
}

}  // namespace

std::string float_repr(double value) {
  // Handles the special values first, in Python's spellings, so to_chars below only sees finite
  // non-zero values.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form, e.g. "-1.2345e+02".
  char buf[64];
  // Scientific format without a precision gives the shortest digits that read back to the same
  // double.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const bool negative = sci.front() == '-';
  const auto e_pos = sci.find('e');
  std::string digits;
  // Keeps the mantissa digits without sign or point; for example, "-1.2345e+02" gives digits
  // "12345" and exponent 2.
  for (char c : sci.substr(negative ? 1 : 0, e_pos - (negative ? 1 : 0))) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // Skips a leading '+' because from_chars accepts '-' but not '+'.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  // Python writes d.ddd * 10**exponent in fixed notation when -4 <= exponent < 16.
  const int decpt = exponent + 1;  // position of the decimal point within `digits`
  const int ndigits = static_cast<int>(digits.size());
  std::string out = negative ? "-" : "";
  // For example, 1e16 gives digits "1" and exponent 16, so the output is "1e+16".
  if (exponent < -4 || exponent >= 16) {
    out += digits[0];
    if (ndigits > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (decpt <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-decpt), '0');
    out += digits;
  } else if (decpt >= ndigits) {
    out += digits;
    out.append(static_cast<std::size_t>(decpt - ndigits), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(decpt));
    out += '.';
    out.append(digits, static_cast<std::size_t>(decpt));
  }
  return out;
}

std::string_view bool_text(bool value) noexcept { return value ? "True" : "False"; }

std::string str_repr(std::string_view text) {
  const char quote = choose_quote(text);
  std::string out;
  out.reserve(text.size() + 2);
  out += quote;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (!append_ascii_escape(out, c, quote)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    const auto [cp, len] = decode_utf8(text, i);
    // A byte that starts no valid sequence is escaped alone; the next byte is then tried as a new
    // start.
    if (len == 0) {
      // Not valid UTF-8: show the raw byte rather than emit a broken sequence.
      append_hex_escape(out, c);
      ++i;
      continue;
    }
    if (is_unprintable_non_ascii(cp)) {
      if (cp <= 0xFF) {
        append_hex_escape(out, static_cast<unsigned>(cp));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
      }
    } else {
      // A printable code point is copied as its original UTF-8 bytes.
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string bytes_repr(std::span<const std::uint8_t> data) {
  const char quote = choose_quote(data);
  std::string out;
  out.reserve(data.size() + 3);
  out += 'b';
  out += quote;
  for (const std::uint8_t c : data) {
    // Bytes are never decoded as UTF-8: every byte at 0x80 or above is escaped.
    if (c >= 0x80) {
      append_hex_escape(out, c);
    } else if (!append_ascii_escape(out, c, quote)) {
      out += static_cast<char>(c);
    }
  }
  out += quote;
  return out;
}

std::string hex_dump(std::span<const std::uint8_t> data, std::string_view separator) {
  std::string out;
  // Empty input gives an empty string, with no separator.
  if (data.empty()) return out;
  out.reserve(data.size() * (2 + separator.size()));
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += separator;
    // For example, {0x0A, 0xFF} with separator " " gives "0A FF".
    out += kHexUpper[data[i] >> 4];
    out += kHexUpper[data[i] & 0xF];
  }
  return out;
}

// Items are joined as given; callers pass text already rendered (for example, through str_repr).
std::string list_text(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i];
  }
  out += ']';
  return out;
}

// Keys and values are inserted unquoted; callers render them beforehand.
std::string dict_text(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += items[i].first;
    out += ": ";
    out += items[i].second;
  }
  out += '}';
  return out;
}

std::string iso_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // duration_cast rounds toward zero; the correction below turns that into a floor. For example,
  // -1.5 s is -1500000 µs, which becomes seconds -2 and fraction 500000.
  const auto micros = duration_cast<microseconds>(when.time_since_epoch()).count();
  // Floor division so that times before the epoch keep a positive fraction.
  auto seconds = micros / 1'000'000;
  auto fraction = micros % 1'000'000;
  if (fraction < 0) {
    fraction += 1'000'000;
    seconds -= 1;
  }
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm local{};
  // localtime_r converts to the process's local time zone; a null result means the seconds do not
  // fit.
  if (localtime_r(&t, &local) == nullptr) {
    throw std::runtime_error(fmt::format("time stamp {} is out of range", seconds));
  }
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", local.tm_year + 1900, local.tm_mon + 1,
                                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  // The fraction is left out when it is zero, as Python's isoformat does.
  if (fraction != 0) out += fmt::format(".{:06d}", fraction);
  return out;
}

// Seconds since the epoch on the system clock, with a fractional part.
double wall_time_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Produces the text "[Errno N] " followed by the message for that number.
std::string errno_text(int error) { return fmt::format("[Errno {}] {}", error, errno_message(error)); }

// The message text is the standard library's for that errno value in the generic category.
std::string errno_message(int error) { return std::generic_category().message(error); }

}  // namespace hand::core
