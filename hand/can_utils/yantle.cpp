#include "hand/can_utils/yantle.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"

namespace hand::can_utils::yantle {

using tavisk::CANConnectionError;
using tavisk::CANController;
using tavisk::RecvCanFrame;

// ---------------------------------------------------------------------------------------
// Output

void print_line(std::string_view text) {
  static std::mutex mutex;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---------------------------------------------------------------------------------------
// Interrupt

void Interrupt::request(int signal_number) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (signal_number_ == 0) signal_number_ = signal_number;
  }
  requested_cv_.notify_all();
}

int Interrupt::signal_number() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signal_number_;
}

bool Interrupt::wait_for(std::chrono::duration<double> duration) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return requested_cv_.wait_for(lock, duration, [this] { return signal_number_ != 0; });
}

Interrupted::Interrupted(int signal_number)
    : std::runtime_error(fmt::format("interrupted by signal {}", signal_number)), signal_number_(signal_number) {}

namespace {

constexpr std::string_view kRule = "============================================================";

// ---------------------------------------------------------------------------------------
// Option table

enum class Kind { Help, Text, Int32, UInt32, Seconds, Flag };

struct OptionSpec {
  std::string_view short_name;  // "-v" or empty
  std::string_view long_name;   // "--channel"
  Kind kind;
  std::string_view metavar;     // upper-case destination, or the choices in braces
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
      {"", "--mode", Kind::Text, "{can,canfd}", {"can", "canfd"},
       "can=经典 CAN 8 字节；canfd=CANFD + 收发双线程示例"},
      {"", "--receive-after-send", Kind::Seconds, "RECEIVE_AFTER_SEND", {},
       "canfd 模式下发送结束后继续接收的秒数"},
      {"", "--no-feedback", Kind::Flag, "", {},
       "SLCAN enable_feedback=False，避免等待设备回显导致超时"},
      {"", "--slcan-backend", Kind::Text, "{protocol,native}", {"protocol", "native"},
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
    if (i == 0 || i + 1 >= text.size() || !is_digit(text[i - 1]) || !is_digit(text[i + 1]))
      return std::nullopt;
  }
  return out;
}

/// Python int(text): blanks around, a sign, decimal digits (underscores between digits).
/// Empty when the text is no integer; `out_of_range` set when it does not fit 64 bits.
std::optional<long long> python_int(std::string_view raw, bool& out_of_range) {
  out_of_range = false;
  auto cleaned = drop_digit_underscores(strip(raw));
  if (!cleaned || cleaned->empty()) return std::nullopt;
  std::string_view s = *cleaned;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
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
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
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
    return UsageError{fmt::format("argument {}: value out of range {}..{}: {}", name, low, high,
                                  core::str_repr(value))};
  };
  if (o.kind == Kind::Int32 || o.kind == Kind::UInt32) {
    bool too_big = false;
    const auto number = python_int(value, too_big);
    const long long low = o.kind == Kind::UInt32 ? 0 : std::numeric_limits<int>::min();
    const long long high = o.kind == Kind::UInt32 ? std::numeric_limits<std::uint32_t>::max()
                                                  : std::numeric_limits<int>::max();
    if (too_big) throw out_of_range(low, high);
    if (!number) throw invalid("int");
    if (*number < low || *number > high) throw out_of_range(low, high);
    if (o.long_name == "--tty-baudrate") args.tty_baudrate = static_cast<std::uint32_t>(*number);
    else if (o.long_name == "--arbitration-bitrate") args.arbitration_bitrate = static_cast<int>(*number);
    else args.data_bitrate = static_cast<int>(*number);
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
    throw UsageError{fmt::format("argument {}: invalid choice: {} (choose from {})", name,
                                 core::str_repr(value), fmt::join(quoted, ", "))};
  }
  if (o.long_name == "--channel") args.channel = value;
  else if (o.long_name == "--mode") args.mode = value;
  else args.slcan_backend = value;
}

void store_flag(const OptionSpec& o, Args& args) {
  if (o.long_name == "--no-feedback") args.no_feedback = true;
  else args.verbose = true;
}

/// True for "-5", "-1.5", "-.5": a negative number that argparse takes as a value.
bool looks_like_negative_number(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  std::string_view rest = arg.substr(1);
  const auto point = rest.find('.');
  if (point == std::string_view::npos)
    return std::all_of(rest.begin(), rest.end(), is_digit);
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
  if (!extras.empty())
    return refuse(fmt::format("unrecognized arguments: {}", fmt::join(extras, " ")));
  result.args = std::move(args);
  return result;
}

std::unique_ptr<CANController> make_controller(const Args& args, bool canfd,
                                               const tavisk::CANControllerSeams& seams) {
  tavisk::CANControllerOptions options;
  options.box_type = tavisk::CAN_BOX_TYPE::SLCAN;
  options.channel = args.channel;
  options.tty_baudrate = args.tty_baudrate;
  options.arbitration_bitrate = args.arbitration_bitrate;
  options.data_bitrate = args.data_bitrate;
  options.canfd_mode = canfd ? 1 : 0;
  options.enable_feedback = !args.no_feedback;
  options.slcan_backend = args.slcan_backend;
  return std::make_unique<CANController>(options, seams);
}

std::string hex_list_text(const core::Bytes& data) {
  std::vector<std::string> items;
  for (const auto byte : data) items.push_back(fmt::format("'0x{:x}'", byte));
  return core::list_text(items);
}

std::string describe_error(const std::exception& error) {
  std::string_view kind = "Error";
  if (dynamic_cast<const CANConnectionError*>(&error) != nullptr) kind = "CANConnectionError";
  else if (dynamic_cast<const core::FileNotFoundError*>(&error) != nullptr) kind = "FileNotFoundError";
  else if (dynamic_cast<const core::PermissionError*>(&error) != nullptr) kind = "PermissionError";
  else if (dynamic_cast<const core::OSError*>(&error) != nullptr) kind = "OSError";
  else if (dynamic_cast<const std::invalid_argument*>(&error) != nullptr) kind = "ValueError";
  else if (dynamic_cast<const std::out_of_range*>(&error) != nullptr) kind = "IndexError";
  else if (dynamic_cast<const std::system_error*>(&error) != nullptr) kind = "OSError";
  else if (dynamic_cast<const std::runtime_error*>(&error) != nullptr) kind = "RuntimeError";
  return fmt::format("{}: {}", kind, error.what());
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Scenarios

namespace {

/// Throws `Interrupted` once `interrupt` (if any) was requested.
void stop_if_interrupted(const Interrupt* interrupt) {
  const int signal_number = interrupt != nullptr ? interrupt->signal_number() : 0;
  if (signal_number != 0) throw Interrupted(signal_number);
}

/// Sleeps `duration`, or less when `interrupt` is requested; true when it was.
bool pause_for(const Interrupt* interrupt, std::chrono::duration<double> duration) {
  if (interrupt != nullptr) return interrupt->wait_for(duration);
  std::this_thread::sleep_for(duration);
  return false;
}

/// Closes the controller when it is still connected, whatever way the scenario ends.
struct CloseIfConnected {
  CANController& controller;
  ~CloseIfConnected() {
    if (controller.is_connected()) controller.close();
  }
};

}  // namespace

void run_slcan_can(const Args& args, const tavisk::CANControllerSeams& seams, const Interrupt* interrupt) {
  print_line(fmt::format("\n{}", kRule));
  print_line("SLCAN — 经典 CAN（8 字节）");
  print_line(kRule);

  const auto controller = detail::make_controller(args, false, seams);
  CloseIfConnected cleanup{*controller};
  const std::vector<core::Bytes> test_data{core::Bytes(kClassicTestData.begin(), kClassicTestData.end())};
  const std::vector<std::uint32_t> test_ids{kClassicTestId};
  try {
    print_line("\n[1] 连接 …");
    controller->connect();
    print_line("✓ 已连接");
    stop_if_interrupted(interrupt);

    print_line("\n[2] 发送标准帧 …");
    controller->send(test_data, 1, 0, test_ids);
    print_line(fmt::format("✓ 已发: ID=0x{:X}, data={}", test_ids[0], detail::hex_list_text(test_data[0])));
    stop_if_interrupted(interrupt);

    print_line("\n[3] 接收（1s 超时）…");
    const auto frames = controller->receive(1.0);
    if (!frames.empty()) {
      for (const auto& frame : frames) print_line("✓ 收到: " + frame.to_string());
    } else {
      print_line("⚠ 未收到帧（总线上无其它节点时可忽略）");
    }
    stop_if_interrupted(interrupt);

    controller->close();
    print_line("\n[4] ✓ 已关闭");
  } catch (const CANConnectionError& e) {
    print_line(fmt::format("✗ 连接失败: {}", e.what()));
    throw;
  }
}

namespace {

/// Reports the error that ended a thread on standard error, as one write:
/// "Exception in thread <name>:" and the error's text on the next line.
void report_thread_error(std::string_view name, const std::string& text) {
  const std::string report = fmt::format("Exception in thread {}:\n{}\n", name, text);
  std::fflush(stdout);
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

/// The CAN FD scenario's receive thread and the state it shares with the scenario.
///
/// The thread asks the controller for a frame with a 0.2 s time-out until `stop()` is
/// called and collects the frames under a lock. The destructor stops and joins it, so the
/// thread never outlives the controller and the controller is never closed while the
/// thread is inside `receive`.
class ReceiveWorker {
 public:
  explicit ReceiveWorker(CANController& controller) : controller_(controller) {
    thread_ = std::thread([this] { run(); });
  }
  ~ReceiveWorker() { join(); }
  ReceiveWorker(const ReceiveWorker&) = delete;
  ReceiveWorker& operator=(const ReceiveWorker&) = delete;

  /// Sets the stop event; the thread notices it before its next receive.
  void stop() noexcept { stop_receive_.store(true); }

  /// Waits until the thread has ended, at most `limit`; true when it has.
  bool wait_finished(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(receive_lock_);
    return finished_cv_.wait_for(lock, limit, [this] { return finished_; });
  }

  /// Stops the thread and waits for it without limit.
  void join() noexcept {
    stop();
    if (thread_.joinable()) thread_.join();
  }

  /// Calls `use(frames, error)` while holding the receive lock.
  template <class F>
  void inspect(F&& use) {
    std::lock_guard<std::mutex> lock(receive_lock_);
    use(received_frames_, receive_error_);
  }

 private:
  void run() noexcept {
    try {
      while (!stop_receive_.load()) {
        auto frames = controller_.receive(0.2);
        if (!frames.empty()) {
          std::lock_guard<std::mutex> lock(receive_lock_);
          received_frames_.insert(received_frames_.end(), std::make_move_iterator(frames.begin()),
                                  std::make_move_iterator(frames.end()));
        }
      }
    } catch (...) {
      // An error caused by closing the controller is not the receive side's failure.
      if (controller_.is_connected()) {
        std::lock_guard<std::mutex> lock(receive_lock_);
        receive_error_ = core::exception_text(std::current_exception());
      }
    }
    {
      std::lock_guard<std::mutex> lock(receive_lock_);
      finished_ = true;
    }
    finished_cv_.notify_all();
  }

  CANController& controller_;
  std::atomic<bool> stop_receive_{false};
  std::mutex receive_lock_;
  std::condition_variable finished_cv_;
  std::vector<RecvCanFrame> received_frames_;  // guarded by receive_lock_
  std::optional<std::string> receive_error_;   // guarded by receive_lock_
  bool finished_ = false;                      // guarded by receive_lock_
  std::thread thread_;                         // last: starts after the state above exists
};

}  // namespace

void run_slcan_canfd_threaded(const Args& args, const tavisk::CANControllerSeams& seams,
                              const Interrupt* interrupt) {
  print_line(fmt::format("\n{}", kRule));
  print_line("SLCAN — CANFD（收发双线程）");
  print_line(kRule);
  if (!args.no_feedback) print_line("提示: 若出现发送超时，可重试并加参数 --no-feedback\n");

  const auto controller = detail::make_controller(args, true, seams);
  // Declared before the worker, so the worker is stopped and joined before the controller
  // is closed on every way out.
  CloseIfConnected cleanup{*controller};
  std::optional<ReceiveWorker> worker;
  try {
    print_line("\n[1] 连接 CANFD …");
    controller->connect();
    print_line("✓ 已连接");
    stop_if_interrupted(interrupt);

    print_line("\n[2] 启动接收线程 …");
    worker.emplace(*controller);
    print_line("✓ 接收线程已启动");

    std::thread send_thread([&] {
      try {
        const auto send_frame = [&](const core::Bytes& frame) {
          controller->send({frame}, 1, 0, {kCanfdTestId}, true);
          print_line(fmt::format("✓ 已发: ID=0x{:X}, len={}", kCanfdTestId, frame.size()));
        };
        print_line("\n[3] 发送线程：CANFD 数据帧 …");
        send_frame(core::Bytes(kCanfdTestData.begin(), kCanfdTestData.end()));
        // An interrupt cuts the pause short; the second frame is then not sent.
        if (pause_for(interrupt, std::chrono::seconds(1))) return;
        send_frame(core::Bytes(kCanfdTestData2.begin(), kCanfdTestData2.end()));
      } catch (const std::exception& e) {
        // A failed send ends the send thread only: it is reported on standard error, the
        // summary and the close still follow and the run ends normally.
        report_thread_error("send_thread", detail::describe_error(e));
      } catch (...) {
        report_thread_error("send_thread", core::exception_text(std::current_exception()));
      }
    });
    send_thread.join();
    stop_if_interrupted(interrupt);

    print_line(fmt::format("\n[4] 发送结束，继续接收 {}s …", core::float_repr(args.receive_after_send)));
    pause_for(interrupt, std::chrono::duration<double>(args.receive_after_send));
    // Leaving here stops and joins the receive thread (the worker's destructor) before the
    // controller is closed.
    stop_if_interrupted(interrupt);

    worker->stop();
    worker->wait_finished(std::chrono::milliseconds(1000));

    print_line("\n[5] 接收汇总:");
    worker->inspect([](const std::vector<RecvCanFrame>& frames, const std::optional<std::string>& error) {
      if (!frames.empty()) {
        for (std::size_t i = 0; i < frames.size(); ++i)
          print_line(fmt::format("✓ [{}] {}", i + 1, frames[i].to_string()));
      } else {
        print_line("⚠ 未收到帧（无对端或未接总线时可忽略）");
      }
      if (error) print_line(fmt::format("⚠ 接收线程异常: {}", *error));
    });

    // The receive call in flight ends within its 0.2 s time-out; the controller must not
    // be closed under it.
    worker->join();
    controller->close();
    print_line("\n[6] ✓ 已关闭");
  } catch (const CANConnectionError& e) {
    print_line(fmt::format("✗ 连接失败: {}", e.what()));
    throw;
  }
}

// ---------------------------------------------------------------------------------------
// Program

namespace {

/// Python's level names in the line format (spdlog's own are "warning", "error", ...).
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto text = lurvo::python_level_name(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

/// The framework's root: "<time> - <name> - <LEVEL> - <message>" on standard error.
void configure_logging(bool verbose) {
  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  sink->set_formatter(std::move(formatter));
  auto root = std::make_shared<spdlog::logger>("root", std::move(sink));
  const auto level = verbose ? spdlog::level::debug : spdlog::level::info;
  root->set_level(level);
  root->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(root));
  if (verbose) {
    tavisk::logger()->set_level(spdlog::level::debug);
    // The protocol driver's logger belongs to the logging manager, which sets its level
    // from its own settings when the driver first asks for it; a per-logger setting
    // survives that.
    lurvo::lurvo().set_script_level("hand.can_utils.slcan.slcan", lurvo::LogLevel::DEBUG);
  }
}

}  // namespace

int run_main(const std::vector<std::string>& arguments, std::string_view prog, const Interrupt* interrupt) {
  const ParseResult parsed = detail::parse_args(arguments, prog);
  if (!parsed.args) {
    std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
    std::fflush(stdout);
    std::fwrite(parsed.err.data(), 1, parsed.err.size(), stderr);
    std::fflush(stderr);
    return parsed.exit_status;
  }
  const Args& args = *parsed.args;
  // The usual status of a program that a signal interrupted: 128 + the signal number.
  const auto interrupted_status = [interrupt]() -> std::optional<int> {
    const int signal_number = interrupt != nullptr ? interrupt->signal_number() : 0;
    if (signal_number == 0) return std::nullopt;
    return 128 + signal_number;
  };
  try {
    configure_logging(args.verbose);
    if (args.mode == "canfd") run_slcan_canfd_threaded(args, {}, interrupt);
    else run_slcan_can(args, {}, interrupt);
  } catch (const Interrupted& e) {
    return 128 + e.signal_number();
  } catch (const std::exception& e) {
    const std::string text = detail::describe_error(e) + "\n";
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    return interrupted_status().value_or(1);
  }
  // Interrupted after the scenario's last check: still an interrupted run.
  if (const auto status = interrupted_status()) return *status;
  print_line("\n测试流程结束。");
  return 0;
}

}  // namespace hand::can_utils::yantle
