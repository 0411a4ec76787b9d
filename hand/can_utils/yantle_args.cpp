// The CAN bus exerciser's command line: an option parser in the manner of Python's
// argparse (option table, value conversion like Python's int() and float(), usage and help
// laid out like argparse's formatter for an 80-column terminal, refusals with exit status 2).

#include "hand/can_utils/yantle.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hand/core/text.hpp"

namespace hand::can_utils::yantle {

namespace {

// ---------------------------------------------------------------------------------------
// Option table

enum class Kind { Help, Text, Int32, UInt32, Seconds, Flag };

struct OptionSpec {
  std::string_view short_name;  // "-v" or empty
  std::string_view long_name;   // "--channel"
  Kind kind;
  std::string_view metavar;  // upper-case destination, or the choices in braces
  std::vector<std::string_view> choices;
  std::string_view help;
};

const std::vector<OptionSpec>& option_table() {
  static const std::vector<OptionSpec> table = {
      {"-h", "--help", Kind::Help, "", {}, "show this help message and exit"},
      {"", "--channel", Kind::Text, "CHANNEL", {}, "串口名，如 COM6 或 /dev/ttyUSB0"},
      {"", "--tty-baudrate", Kind::UInt32, "TTY_BAUDRATE", {}, "串口波特率"},
      {"", "--arbitration-bitrate", Kind::Int32, "ARBITRATION_BITRATE", {}, "CAN 仲裁段波特率"},
      {"", "--data-bitrate", Kind::Int32, "DATA_BITRATE", {}, "CANFD 数据段波特率"},
      {"", "--mode", Kind::Text, "{can,canfd}", {"can", "canfd"}, "can=经典 CAN 8 字节；canfd=CANFD + 收发双线程示例"},
      {"", "--receive-after-send", Kind::Seconds, "RECEIVE_AFTER_SEND", {}, "canfd 模式下发送结束后继续接收的秒数"},
      {"", "--no-feedback", Kind::Flag, "", {}, "SLCAN enable_feedback=False，避免等待设备回显导致超时"},
      {"",
       "--slcan-backend",
       Kind::Text,
       "{protocol,native}",
       {"protocol", "native"},
       "protocol=使用 SLCAN 协议驱动模块 hand.can_utils.slcan.slcan；native=通过原生绑定 "
       "SLCANCore 使用原生库 gristen（.dll / .so），需先用构建工具从 SLCAN 驱动的原生源码构建"},
      {"-v", "--verbose", Kind::Flag, "", {}, "DEBUG 日志"},
  };
  return table;
}

bool takes_value(const OptionSpec& o) { return o.kind != Kind::Help && o.kind != Kind::Flag; }

/// "-v/--verbose" or "--channel": how argparse names an option in its messages.
std::string action_name(const OptionSpec& o) {
  if (o.short_name.empty()) return std::string(o.long_name);
  return fmt::format("{}/{}", o.short_name, o.long_name);
}

/// Number of code points of UTF-8 text (what Python counts as its length).
std::size_t text_length(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

/// Byte offset of the code point with index `count` (or the end).
std::size_t byte_offset(std::string_view text, std::size_t count) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == count) return i;
      ++n;
    }
  }
  return text.size();
}

// ---------------------------------------------------------------------------------------
// Help layout (argparse's formatter for an 80-column terminal)

constexpr std::size_t kTextWidth = 78;
constexpr std::size_t kHelpPosition = 24;

/// Greedy word wrap like Python's textwrap.wrap (break_on_hyphens aside): runs of blanks
/// separate words, blanks at line ends are dropped, a word longer than the width is cut.
std::vector<std::string> wrap(std::string_view text, std::size_t width) {
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < text.size();) {
    const bool blank = text[i] == ' ';
    std::size_t j = i;
    while (j < text.size() && (text[j] == ' ') == blank) ++j;
    chunks.emplace_back(text.substr(i, j - i));
    i = j;
  }
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::string> line;
    std::size_t length = 0;
    if (!lines.empty() && chunks.back().find_first_not_of(' ') == std::string::npos) chunks.pop_back();
    while (!chunks.empty() && length + text_length(chunks.back()) <= width) {
      length += text_length(chunks.back());
      line.push_back(std::move(chunks.back()));
      chunks.pop_back();
    }
    if (!chunks.empty() && text_length(chunks.back()) > width) {
      const std::size_t space_left = width > length ? width - length : 1;
      std::string& chunk = chunks.back();
      const std::size_t cut = byte_offset(chunk, space_left);
      line.push_back(chunk.substr(0, cut));
      chunk.erase(0, cut);
    }
    if (!line.empty() && line.back().find_first_not_of(' ') == std::string::npos) line.pop_back();
    if (!line.empty()) {
      std::string joined;
      for (const auto& part : line) joined += part;
      lines.push_back(std::move(joined));
    }
  }
  return lines;
}

std::string usage_part(const OptionSpec& o) {
  const std::string_view first = o.short_name.empty() ? o.long_name : o.short_name;
  if (!takes_value(o)) return fmt::format("[{}]", first);
  return fmt::format("[{} {}]", first, o.metavar);
}

std::string invocation(const OptionSpec& o) {
  std::vector<std::string> names;
  for (const std::string_view name : {o.short_name, o.long_name}) {
    if (name.empty()) continue;
    names.push_back(takes_value(o) ? fmt::format("{} {}", name, o.metavar) : std::string(name));
  }
  return fmt::format("{}", fmt::join(names, ", "));
}

// ---------------------------------------------------------------------------------------
// Value conversion (Python's int() and float() on text)

std::string_view strip(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// Removes underscores that stand between two digits; empty when an underscore stands
/// anywhere else.
std::optional<std::string> drop_digit_underscores(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '_') {
      out.push_back(text[i]);
      continue;
    }
    if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1])) return std::nullopt;
  }
  return out;
}

// Drops a leading '+' or '-' from `s`; true for '-'.
bool take_sign(std::string_view& s) {
  if (s.empty() || (s.front() != '+' && s.front() != '-')) return false;
  const bool negative = s.front() == '-';
  s.remove_prefix(1);
  return negative;
}

/// Python int(text): blanks around, a sign, decimal digits (underscores between digits).
/// Empty when the text is no integer; `out_of_range` set when it does not fit 64 bits.
std::optional<long long> python_int(std::string_view raw, bool& out_of_range) {
  out_of_range = false;
  auto cleaned = drop_digit_underscores(strip(raw));
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string_view s = *cleaned;
  const bool negative = take_sign(s);
  if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return std::nullopt;
  unsigned long long magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec == std::errc::result_out_of_range ||
      magnitude > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
    out_of_range = true;
    return std::nullopt;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  const auto value = static_cast<long long>(magnitude);
  return negative ? -value : value;
}

/// Python float(text): blanks around, a sign, decimal or exponent notation (underscores
/// between digits), "inf", "infinity", "nan" in any case. Empty when the text is no number.
std::optional<double> python_float(std::string_view raw) {
  auto cleaned = drop_digit_underscores(strip(raw));
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string_view s = *cleaned;
  const bool negative = take_sign(s);
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "inf" || lower == "infinity") {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Digits, at most one point, at least one digit, then an optional exponent.
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Beyond the range of a double: infinity, which the caller refuses like Python's huge
  // values.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<double>::infinity();
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return negative ? -value : value;
}

/// One refusal of the command line.
struct UsageError {
  std::string message;
};

/// Stores the value of option `o` in `args`, or throws UsageError.
void store_value(const OptionSpec& o, const std::string& value, Args& args) {
  const std::string name = action_name(o);
  auto invalid = [&](std::string_view type) {
    return UsageError{fmt::format("argument {}: invalid {} value: {}", name, type, core::str_repr(value))};
  };
  auto out_of_range = [&](long long low, long long high) {
    return UsageError{
        fmt::format("argument {}: value out of range {}..{}: {}", name, low, high, core::str_repr(value))};
  };
  if (o.kind == Kind::Int32 || o.kind == Kind::UInt32) {
    bool too_big = false;
    const auto number = python_int(value, too_big);
    const long long low = o.kind == Kind::UInt32 ? 0 : std::numeric_limits<int>::min();
    const long long high =
        o.kind == Kind::UInt32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<int>::max();
    if (too_big) throw out_of_range(low, high);
    if (!number) throw invalid("int");
    if (*number < low || *number > high) throw out_of_range(low, high);
    if (o.long_name == "--tty-baudrate")
      args.tty_baudrate = static_cast<std::uint32_t>(*number);
    else if (o.long_name == "--arbitration-bitrate")
      args.arbitration_bitrate = static_cast<int>(*number);
    else
      args.data_bitrate = static_cast<int>(*number);
    return;
  }
  if (o.kind == Kind::Seconds) {
    const auto number = python_float(value);
    if (!number) throw invalid("float");
    if (!std::isfinite(*number) || *number < 0 || *number > kMaxReceiveAfterSend) {
      throw UsageError{fmt::format("argument {}: expected a number of seconds from 0 to {}, got {}", name,
                                   core::float_repr(kMaxReceiveAfterSend), core::str_repr(value))};
    }
    args.receive_after_send = *number;
    return;
  }
  // Text options.
  if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), value) == o.choices.end()) {
    std::vector<std::string> quoted;
    for (const auto choice : o.choices) quoted.push_back(core::str_repr(choice));
    throw UsageError{fmt::format("argument {}: invalid choice: {} (choose from {})", name, core::str_repr(value),
                                 fmt::join(quoted, ", "))};
  }
  if (o.long_name == "--channel")
    args.channel = value;
  else if (o.long_name == "--mode")
    args.mode = value;
  else
    args.slcan_backend = value;
}

void store_flag(const OptionSpec& o, Args& args) {
  if (o.long_name == "--no-feedback")
    args.no_feedback = true;
  else
    args.verbose = true;
}

/// True for "-5", "-1.5", "-.5": a negative number that argparse takes as a value.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view rest = arg.substr(1);
  const auto point = rest.find('.');
  if (point == std::string_view::npos) return std::all_of(rest.begin(), rest.end(), is_digit);
  const auto whole = rest.substr(0, point);
  const auto fraction = rest.substr(point + 1);
  return !fraction.empty() && std::all_of(whole.begin(), whole.end(), is_digit) &&
         std::all_of(fraction.begin(), fraction.end(), is_digit);
}

/// An argument that names an option: the option, and the text after '=' if any.
struct OptionMatch {
  const OptionSpec* option = nullptr;
  std::optional<std::string> explicit_value;
};

/// Classifies an argument as argparse does: empty when it is a value ("A"); an
/// OptionMatch with a null option for an unknown option; throws for an ambiguous prefix.
std::optional<OptionMatch> match_option(const std::string& arg) {
  if (arg.empty() || arg[0] != '-' || arg == "-") return std::nullopt;
  const auto& table = option_table();
  for (const auto& o : table)
    if (arg == o.long_name || arg == o.short_name) return OptionMatch{&o, std::nullopt};
  // "-v=1", "--verbose=": an option named in full before '=' comes before any prefix.
  if (const auto eq = arg.find('='); eq != std::string::npos) {
    const std::string_view name = std::string_view(arg).substr(0, eq);
    for (const auto& o : table)
      if (name == o.long_name || name == o.short_name) return OptionMatch{&o, arg.substr(eq + 1)};
  }
  if (arg.size() > 1 && arg[1] != '-') {
    // Single-dash group such as "-vh": handled by the caller.
    if (looks_like_negative_number(arg) || arg.find(' ') != std::string::npos) return std::nullopt;
    for (const auto& o : table)
      if (!o.short_name.empty() && arg.compare(0, 2, o.short_name) == 0) return OptionMatch{&o, arg.substr(2)};
    return OptionMatch{};
  }
  if (arg == "--") return OptionMatch{};
  const auto eq = arg.find('=');
  const std::string name = arg.substr(0, eq);
  std::optional<std::string> explicit_value;
  if (eq != std::string::npos) explicit_value = arg.substr(eq + 1);
  for (const auto& o : table)
    if (name == o.long_name) return OptionMatch{&o, explicit_value};
  std::vector<const OptionSpec*> prefixed;
  for (const auto& o : table)
    if (o.long_name.substr(0, name.size()) == name) prefixed.push_back(&o);
  if (prefixed.size() > 1) {
    std::vector<std::string_view> names;
    for (const auto* o : prefixed) names.push_back(o->long_name);
    throw UsageError{fmt::format("ambiguous option: {} could match {}", name, fmt::join(names, ", "))};
  }
  if (prefixed.size() == 1) return OptionMatch{prefixed.front(), explicit_value};
  if (arg.find(' ') != std::string::npos) return std::nullopt;
  return OptionMatch{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Parser

namespace detail {

std::string usage_text(std::string_view prog) {
  constexpr std::string_view kPrefix = "usage: ";
  std::vector<std::string> parts;
  for (const auto& o : option_table()) parts.push_back(usage_part(o));
  std::string one_line = std::string(prog);
  for (const auto& p : parts) one_line += " " + p;
  if (kPrefix.size() + text_length(one_line) <= kTextWidth) return fmt::format("{}{}\n", kPrefix, one_line);

  // Greedy lines as argparse lays them out when the usage does not fit one line.
  auto get_lines = [](const std::vector<std::string>& items, std::size_t indent,
                      std::optional<std::size_t> prefix_length) {
    std::vector<std::string> lines;
    std::vector<std::string> line;
    std::size_t line_length = (prefix_length ? *prefix_length : indent) - 1;
    const std::string pad(indent, ' ');
    auto flush = [&] {
      lines.push_back(pad + fmt::format("{}", fmt::join(line, " ")));
      line.clear();
    };
    for (const auto& item : items) {
      if (line_length + 1 + text_length(item) > kTextWidth && !line.empty()) {
        flush();
        line_length = indent - 1;
      }
      line.push_back(item);
      line_length += text_length(item) + 1;
    }
    if (!line.empty()) flush();
    if (prefix_length) lines.front().erase(0, indent);
    return lines;
  };
  std::vector<std::string> lines;
  const std::size_t prog_length = text_length(prog);
  if (kPrefix.size() + prog_length <= kTextWidth * 3 / 4) {
    std::vector<std::string> items{std::string(prog)};
    items.insert(items.end(), parts.begin(), parts.end());
    lines = get_lines(items, kPrefix.size() + prog_length + 1, kPrefix.size());
  } else {
    lines = get_lines(parts, kPrefix.size(), std::nullopt);
    lines.insert(lines.begin(), std::string(prog));
  }
  return fmt::format("{}{}\n", kPrefix, fmt::join(lines, "\n"));
}

std::string help_text(std::string_view prog) {
  std::string text = usage_text(prog);
  text += "\n";
  for (const auto& line : wrap(kDescription, kTextWidth)) text += line + "\n";
  text += "\noptions:\n";
  for (const auto& o : option_table()) {
    const std::string call = invocation(o);
    const auto help_lines = wrap(o.help, kTextWidth - kHelpPosition);
    const std::size_t width = kHelpPosition - 4;
    std::size_t first = 0;
    if (text_length(call) <= width) {
      text += fmt::format("  {}{}  ", call, std::string(width - text_length(call), ' '));
      if (!help_lines.empty()) text += help_lines.front();
      text += "\n";
      first = 1;
    } else {
      text += fmt::format("  {}\n", call);
    }
    for (std::size_t i = first; i < help_lines.size(); ++i)
      text += std::string(kHelpPosition, ' ') + help_lines[i] + "\n";
  }
  return text;
}

ParseResult parse_args(const std::vector<std::string>& arguments, std::string_view prog) {
  ParseResult result;
  Args args;
  std::vector<std::string> extras;
  auto refuse = [&](const std::string& message) {
    ParseResult refused;
    refused.exit_status = 2;
    refused.err = usage_text(prog) + fmt::format("{}: error: {}\n", prog, message);
    return refused;
  };
  auto help = [&] {
    ParseResult shown;
    shown.out = help_text(prog);
    return shown;
  };
  try {
    bool only_values = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
      const std::string& arg = arguments[i];
      if (only_values) {
        extras.push_back(arg);
        continue;
      }
      if (arg == "--") {
        // Everything after it is a value; with no positional to take them, all of them
        // (the separator too) are unrecognized.
        only_values = true;
        extras.push_back(arg);
        continue;
      }
      const auto match = match_option(arg);
      if (!match) {
        extras.push_back(arg);
        continue;
      }
      if (match->option == nullptr) {
        extras.push_back(arg);
        continue;
      }
      const OptionSpec& o = *match->option;
      if (takes_value(o)) {
        if (match->explicit_value) {
          store_value(o, *match->explicit_value, args);
          continue;
        }
        if (i + 1 >= arguments.size() || arguments[i + 1] == "--" || match_option(arguments[i + 1]))
          throw UsageError{fmt::format("argument {}: expected one argument", action_name(o))};
        store_value(o, arguments[++i], args);
        continue;
      }
      // A flag (or help); a single-dash group may carry more flags ("-vh"). The whole
      // group is checked before any of it takes effect; a value given to a flag, even an
      // empty one ("--verbose="), is refused.
      std::vector<const OptionSpec*> group{&o};
      std::optional<std::string> rest = match->explicit_value;
      const bool single_dash = arg.size() > 1 && arg[1] != '-';
      while (rest) {
        const OptionSpec* next = nullptr;
        if (single_dash && !rest->empty()) {
          for (const auto& candidate : option_table())
            if (candidate.short_name.size() == 2 && candidate.short_name[1] == (*rest)[0]) next = &candidate;
        }
        if (next == nullptr || takes_value(*next)) {
          throw UsageError{fmt::format("argument {}: ignored explicit argument {}", action_name(*group.back()),
                                       core::str_repr(*rest))};
        }
        group.push_back(next);
        rest = rest->size() > 1 ? std::optional<std::string>(rest->substr(1)) : std::nullopt;
      }
      for (const OptionSpec* flag : group) {
        if (flag->kind == Kind::Help) return help();
        store_flag(*flag, args);
      }
    }
  } catch (const UsageError& e) {
    return refuse(e.message);
  }
  if (!extras.empty()) return refuse(fmt::format("unrecognized arguments: {}", fmt::join(extras, " ")));
  result.args = std::move(args);
  return result;
}

}  // namespace detail

}  // namespace hand::can_utils::yantle
