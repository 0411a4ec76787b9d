/*
 * Finds the serial ports of the two hands' USB adapters and reports on them, reaching the machine
 * only through the Platform handed in. get_system_type picks the path. get_linux_serial_ports,
 * get_available_ports or quick_detect_ports gather names and details, and
 * check_linux_port_permissions and test_port_connection filter them. suggest_veltra_ports or
 * find_veltra_hand_ports then assign left and right. Apart from the function-local statics for the
 * logger, the real platform and the help text, nothing is kept between calls;
 * auto_detect_veltra_ports runs the whole chain in order, and print_system_info writes a separate
 * diagnostics report.
 */
#include "hand/utils/fennick.hpp"

#include <glob.h>
#include <gnu/libc-version.h>
#include <libserialport.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"
#include "hand/platform/internal/process.hpp"

namespace hand::utils::fennick {
namespace {

// The logger is fetched once, on the first call, through a function-local static, and every later
// call reuses it; C++ makes that first initialization safe when threads race.
spdlog::logger& log() {
  static const auto logger = lurvo::framework_logger("hand.utils.fennick");
  return *logger;
}

/// Longest wait for each external program of the diagnostics report.
constexpr std::chrono::seconds kProgramTimeout{10};

/// Text from outside (port names, USB descriptor strings, error texts) as it goes into a
/// log line: control characters (C0, DEL, C1) are written as \xNN so that a device cannot
/// forge log lines or send terminal escape sequences. Ordinary text is unchanged.
std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes below 0x20 and DEL become \x plus two lower-case hex digits, so an ESC byte (0x1B)
    // followed by "[2J" is logged as the text \x1b[2J.
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // A C1 control is the two-byte UTF-8 sequence 0xC2 then 0x80..0x9F; only its second byte is
      // shown, so 0xC2 0x9B becomes \x9b, and the index moves past both bytes.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      // Every other byte is copied unchanged, including the rest of any multi-byte UTF-8 sequence
      // and bytes that are not valid UTF-8.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Folds only the bytes A to Z and leaves every other byte, UTF-8 included, untouched, so the
// result does not depend on the locale.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The same byte-wise mapping in the other direction, used for the system type in log headings.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

/// The first port of `ports` that is not `taken`; empty when every port is.
std::optional<std::string> first_port_apart_from(const std::vector<std::string>& ports,
                                                 const std::optional<std::string>& taken) {
  // A string compared with an empty optional is always unequal, so with no port taken the first
  // port is returned.
  for (const auto& p : ports)
    if (p != taken) return p;
  return std::nullopt;
}

/// Gives each hand without a port its default port when `ports` holds it and the other hand
/// does not have it. A hand whose default is present therefore keeps it, whatever the order
/// of the list.
void take_default_ports(HandPortChoice& choice, const std::vector<std::string>& ports, const DefaultPorts& defaults) {
  // Left is settled first, so if both defaults named the same port the left hand would get it.
  // Example with the Linux defaults (left /dev/ttyUSB1, right /dev/ttyUSB0) and ports
  // [/dev/ttyUSB0, /dev/ttyUSB1]: left takes USB1 and right takes USB0.
  if (!choice.left && contains(ports, defaults.left) && choice.right != defaults.left) choice.left = defaults.left;
  if (!choice.right && contains(ports, defaults.right) && choice.left != defaults.right) choice.right = defaults.right;
}

/// Gives each hand still without a port the first port of `ports` that the other hand does
/// not have, the right hand first (the right hand takes the lower port, as the defaults do).
void take_free_ports(HandPortChoice& choice, const std::vector<std::string>& ports) {
  // Example with ports [A, B] and neither hand set: right takes A, then left takes the first port
  // other than A, which is B. With ports [A, A] left finds nothing and stays empty.
  if (!choice.right) choice.right = first_port_apart_from(ports, choice.left);
  if (!choice.left) choice.left = first_port_apart_from(ports, choice.right);
}

/// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte fixes the sequence length and the payload bits it contributes; ASCII bytes
    // stand alone.
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, cp = c & 0x07;
    } else {
      // Continuation bytes without a lead (0x80..0xBF), 0xC0 and 0xC1 (only overlong two-byte
      // forms) and 0xF5..0xFF are never valid lead bytes.
      return false;
    }
    // A sequence cut off by the end of the text is malformed.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      // Each continuation byte must have the form 10xxxxxx and adds six bits to the code point.
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong three- and four-byte forms, UTF-16 surrogates and values past U+10FFFF.
    // Traced: 0xE0 0x80 0x80 decodes to 0, below 0x800, so it fails; 0xED 0xA0 0x80 decodes to
    // 0xD800, a surrogate, so it fails too.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
      return false;
    i += len;
  }
  return true;
}

/// Runs a diagnostic program and logs its standard output as one message when it exits
/// with status 0 and its output is text. Everything else is passed over silently.
void log_program_output(const std::vector<std::string>& argv) {
  try {
    // The program is started from the argument list itself and given at most kProgramTimeout; any
    // exception from starting or waiting on it is swallowed below.
    const auto result = platform::run_process(argv, {.timeout = kProgramTimeout});
    // A non-zero status or output that is not UTF-8 drops the whole section, so binary output
    // never reaches the log.
    if (result.exit_status != 0 || !valid_utf8(result.standard_output)) return;
    log().info(result.standard_output);
  } catch (...) {
    // The report goes on without this section.
  }
}

std::string runtime_version_text() {
#if defined(__clang__)
  const auto compiler = fmt::format("Clang {}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  const auto compiler = fmt::format("GCC {}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  const std::string compiler = "unknown compiler";
#endif
  // __cplusplus holds year and month, e.g. 201703 for C++17: dividing by 100 gives 2017 and the
  // remainder by 100 gives 17; 202002 gives 20.
  return fmt::format("C++{} ({}, glibc {})", (__cplusplus / 100) % 100, compiler, gnu_get_libc_version());
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The machine

core::Record PortRecord::to_record() const {
  // Keys are set in the documented order; each optional becomes its value or a null Record.
  core::Record r = core::Record::object();
  r["port"] = port;
  r["description"] = description;
  r["manufacturer"] = manufacturer ? core::Record(*manufacturer) : core::Record(nullptr);
  r["product"] = product ? core::Record(*product) : core::Record(nullptr);
  r["vid"] = vid ? core::Record(*vid) : core::Record(nullptr);
  r["pid"] = pid ? core::Record(*pid) : core::Record(nullptr);
  return r;
}

std::string current_system_name() {
  utsname info{};
  // A failing uname gives an empty name, which system_type_for maps to "unknown".
  if (::uname(&info) != 0) return "";
  return info.sysname;
}

std::vector<PortRecord> list_serial_ports() {
  sp_port** list = nullptr;
  const sp_return rc = sp_list_ports(&list);
  // Only SP_ERR_FAIL carries an operating system message; any other code is reported by its
  // number.
  if (rc != SP_OK) {
    std::string reason;
    if (rc == SP_ERR_FAIL) {
      char* message = sp_last_error_message();
      reason = message ? message : "failure";
      sp_free_error_message(message);
    } else {
      reason = fmt::format("error code {}", static_cast<int>(rc));
    }
    throw core::OSError("listing the serial ports failed: " + reason);
  }
  // The guard frees the port list on every way out, including an exception while building a
  // record; it is set up only after the success check, once a list exists.
  struct Free {
    sp_port** list;
    ~Free() { sp_free_port_list(list); }
  } free_list{list};

  std::vector<PortRecord> records;
  // The list ends with a null entry.
  for (std::size_t i = 0; list[i] != nullptr; ++i) {
    sp_port* port = list[i];
    PortRecord record;
    const char* name = sp_get_port_name(port);
    // A missing name or description becomes an empty string rather than dropping the port.
    record.port = name ? name : "";
    const char* description = sp_get_port_description(port);
    record.description = description ? description : "";
    // USB details are read only for USB ports; for other transports manufacturer, product and the
    // IDs stay empty. vid and pid are set together, and only when the library reports them.
    if (sp_get_port_transport(port) == SP_TRANSPORT_USB) {
      if (const char* m = sp_get_port_usb_manufacturer(port)) record.manufacturer = m;
      if (const char* p = sp_get_port_usb_product(port)) record.product = p;
      int vid = 0, pid = 0;
      if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
        record.vid = vid;
        record.pid = pid;
      }
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::vector<std::string> glob_paths(const std::string& pattern) {
  // matches starts zeroed, and the guard below frees it on every return, the no-match case and the
  // throws included.
  glob_t matches{};
  // With flags 0, glob sorts the matches and reports a pattern without matches as GLOB_NOMATCH,
  // which becomes an empty list below.
  const int rc = ::glob(pattern.c_str(), 0, nullptr, &matches);
  struct Free {
    glob_t* g;
    ~Free() { globfree(g); }
  } free_matches{&matches};
  if (rc == GLOB_NOMATCH) return {};
  if (rc == GLOB_NOSPACE) throw core::OSError("out of memory while listing " + pattern);
  if (rc != 0) throw core::OSError("read error while listing " + pattern);
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < matches.gl_pathc; ++i) paths.emplace_back(matches.gl_pathv[i]);
  return paths;
}

// Built once, on first use: the system name is read at that point and kept for the rest of the
// process, while the other members call the real functions on each use.
const Platform& system_platform() {
  static const Platform platform{
      current_system_name(),
      list_serial_ports,
      glob_paths,
      [](const std::string& name, const platform::SerialConfig& config) {
        return platform::open_serial_port(name, config);
      },
  };
  return platform;
}

std::string port_list_text(const std::vector<std::string>& ports) {
  std::vector<std::string> items;
  items.reserve(ports.size());
  // Each name is quoted by core::str_repr before the list is joined.
  for (const auto& p : ports) items.push_back(core::str_repr(p));
  return core::list_text(items);
}

// ---------------------------------------------------------------------------------------
// Enumeration

std::string system_type_for(std::string_view os_name) {
  // Only an exact match counts after lower-casing: "Linux" gives "linux", while a name such as
  // "GNU/Linux" gives "unknown".
  const auto lower = ascii_lower(os_name);
  if (lower == "windows" || lower == "linux" || lower == "darwin") return lower;
  return "unknown";
}

std::string get_system_type(const Platform& platform) { return system_type_for(platform.os_name); }

CommonPorts get_common_ports() {
  // A fresh table per call; get_default_ports reads the first two linux entries by position, so
  // their order matters.
  return {
      {"windows", {"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8"}},
      {"linux",
       {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyUSB2", "/dev/ttyUSB3", "/dev/ttyACM0", "/dev/ttyACM1", "/dev/ttyACM2",
        "/dev/ttyACM3"}},
      {"darwin", {"/dev/tty.usbserial-*", "/dev/tty.usbmodem*", "/dev/tty.usb*"}},
      {"unknown", {}},
  };
}

std::vector<std::string> get_linux_serial_ports(const Platform& platform) {
  std::vector<std::string> found;
  log().info("检测USB串口设备...");
  // Each pattern is tried on its own, so a listing that throws costs only that pattern's matches.
  for (const auto pattern : kLinuxPortPatterns) {
    try {
      for (const auto& path : platform.list_paths(std::string(pattern))) {
        struct stat status {};
        // A path with an embedded NUL is skipped, since c_str would cut it short and stat another
        // file; a path gone since the listing is skipped without a message.
        if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &status) != 0) continue;
        if (check_linux_port_permissions(path)) {
          found.push_back(path);
          log().info("找到USB串口: {}", shown(path));
        }
      }
    } catch (const std::exception& e) {
      log().debug("搜索模式 {} 失败: {}", pattern, shown(e.what()));
    }
  }
  // Sorting before unique removes any path listed more than once; the result is in byte order, not
  // pattern order.
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());

  if (!found.empty()) {
    log().info("Linux串口检测完成，找到 {} 个可用串口: {}", found.size(), port_list_text(found));
  } else {
    log().warn("Linux串口检测完成，未找到可用串口");
    log().info("建议:");
    log().info("1. 检查USB设备是否正确连接");
    log().info("2. 运行 'lsusb' 查看USB设备");
    log().info("3. 运行 'ls -la /dev/ttyUSB* /dev/ttyACM*' 查看串口设备");
    log().info("4. 检查用户权限: 'groups $USER'");
  }
  return found;
}

std::vector<PortRecord> get_available_ports(const Platform& platform) {
  std::vector<PortRecord> records;
  const auto system_type = get_system_type(platform);
  try {
    // On Linux the names come from the device-node search and the enumerator only adds details;
    // elsewhere the enumerator's entries are taken as they are.
    if (system_type == "linux") {
      const auto names = get_linux_serial_ports(platform);
      // If the enumerator throws here, the names already found are lost, since records is still
      // empty.
      std::vector<PortRecord> listed = platform.list_ports();
      // The later entry of a device listed twice wins.
      auto lookup = [&](const std::string& name) -> const PortRecord* {
        for (auto it = listed.rbegin(); it != listed.rend(); ++it)
          if (it->port == name) return &*it;
        return nullptr;
      };
      for (const auto& name : names) {
        // The permission test runs a second time, so a node whose access changed since the search
        // is dropped.
        if (!check_linux_port_permissions(name)) continue;
        // manufacturer and product start as present empty strings, so to_record gives "" for them
        // rather than null when the enumerator adds nothing.
        PortRecord record{name, "", std::string(), std::string(), std::nullopt, std::nullopt};
        if (const PortRecord* entry = lookup(name)) {
          // Empty texts from the enumerator do not replace the defaults; the IDs are copied as
          // they are, present or not.
          if (!entry->description.empty()) record.description = entry->description;
          if (entry->manufacturer && !entry->manufacturer->empty()) record.manufacturer = entry->manufacturer;
          if (entry->product && !entry->product->empty()) record.product = entry->product;
          record.vid = entry->vid;
          record.pid = entry->pid;
        }
        records.push_back(std::move(record));
      }
    } else {
      for (auto& entry : platform.list_ports()) records.push_back(std::move(entry));
    }
  } catch (const std::exception& e) {
    log().error("获取串口列表失败: {}", shown(e.what()));
  }
  return records;
}

std::vector<std::string> quick_detect_ports(const Platform& platform) {
  try {
    std::vector<std::string> result;
    const auto system_type = get_system_type(platform);
    std::vector<std::string> names;
    if (system_type == "linux") {
      names = get_linux_serial_ports(platform);
    } else {
      // Outside Linux no filter is applied: every enumerated name is kept, in the enumerator's
      // order.
      for (const auto& entry : platform.list_ports()) names.push_back(entry.port);
    }
    log().info("检测到的串口:");
    for (const auto& name : names) {
      log().info("  {}", shown(name));
      result.push_back(name);
    }
    if (!result.empty()) {
      log().info("可用串口: {}", port_list_text(result));
    } else {
      log().warn("未检测到任何串口");
    }
    return result;
  } catch (const std::exception& e) {
    log().error("串口检测失败: {}", shown(e.what()));
    return {};
  }
}

// ---------------------------------------------------------------------------------------
// Linux permissions and the port test

bool check_linux_port_permissions(const std::string& port) {
  // The escaped name is computed once for every log line below.
  const auto name = shown(port);
  try {
    struct stat status {};
    // One status read serves both tests, so a node cannot change between them. A name with
    // an embedded NUL names no file.
    if (port.find('\0') != std::string::npos || ::stat(port.c_str(), &status) != 0) {
      log().debug("串口 {} 不存在", name);
      return false;
    }
    // Directories included: only a character device is a serial port.
    if ((status.st_mode & S_IFMT) != S_IFCHR) {
      log().debug("串口 {} 不是字符设备", name);
      return false;
    }
    // access checks with the real user and group IDs; read is tested before write so the hint
    // names the first missing right.
    if (::access(port.c_str(), R_OK) != 0) {
      log().warn("串口 {} 没有读取权限", name);
      log().info("  解决方法: sudo chmod 644 {}", name);
      return false;
    }
    if (::access(port.c_str(), W_OK) != 0) {
      log().warn("串口 {} 没有写入权限", name);
      log().info("  解决方法: sudo chmod 666 {}", name);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    log().debug("检查串口 {} 权限失败: {}", name, shown(e.what()));
    return false;
  }
}

// The text is built once and returned by reference; it is the same whatever the system.
const std::string& get_linux_permission_help() {
  static const std::string text =
      "\n"
      "Linux系统串口权限设置帮助:\n"
      "\n"
      "1. 临时解决方案（需要每次重启后重新设置）:\n"
      "   sudo chmod 666 /dev/ttyUSB*\n"
      "   sudo chmod 666 /dev/ttyACM*\n"
      "\n"
      "2. 永久解决方案（推荐）:\n"
      "   a) 将当前用户添加到dialout组:\n"
      "      sudo usermod -a -G dialout $USER\n"
      "   \n"
      "   b) 重新登录或重启系统\n"
      "   \n"
      "   c) 验证权限:\n"
      "      groups $USER\n"
      "      ls -la /dev/ttyUSB*\n"
      "\n"
      "3. 创建udev规则（最推荐）:\n"
      "   a) 创建规则文件:\n"
      "      sudo nano /etc/udev/rules.d/99-serial.rules\n"
      "   \n"
      "   b) 添加以下内容:\n"
      "      SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"xxxx\", ATTRS{idProduct}==\"yyyy\", MODE=\"0666\"\n"
      "      (将xxxx和yyyy替换为实际的vendor和product ID)\n"
      "   \n"
      "   c) 重新加载规则:\n"
      "      sudo udevadm control --reload-rules\n"
      "      sudo udevadm trigger\n"
      "\n"
      "4. 检查设备信息:\n"
      "   lsusb\n"
      "   udevadm info -a -n /dev/ttyUSB0\n";
  return text;
}

bool test_port_connection(const std::string& port, int baudrate, int timeout, const Platform& platform) {
  const auto name = shown(port);
  try {
    // The permission test comes before the argument checks, so on Linux an inaccessible port gives
    // false before the rate or time-out is checked.
    if (get_system_type(platform) == "linux" && !check_linux_port_permissions(port)) {
      log().warn("串口 {} 权限不足，可能需要sudo权限或添加用户到dialout组", name);
      return false;
    }
    // Refused here rather than handed on: a negative rate would become a huge unsigned one.
    if (baudrate <= 0) throw std::invalid_argument(fmt::format("Not a valid baudrate: {}", baudrate));
    // A time-out of 0 passes and is handed on as 0.0 seconds.
    if (timeout < 0) throw std::invalid_argument(fmt::format("Not a valid timeout: {}", timeout));
    auto opened = platform.open_port(port, platform::SerialConfig{.baudrate = static_cast<std::uint32_t>(baudrate),
                                                                  .timeout = static_cast<double>(timeout)});
    // An opener that returns null instead of throwing is treated as a failure to open.
    if (!opened) throw platform::SerialError("could not open port " + port);
    // The port is closed at once; the test shows only that it opens with these settings.
    opened->close();
    return true;
  } catch (const std::exception& e) {
    log().warn("串口 {} 连接测试失败: {}", name, shown(e.what()));
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// Hand ports

DefaultPorts get_default_ports(const Platform& platform) {
  // Only Linux reads the common-ports table: left is its second entry, /dev/ttyUSB1, and right its
  // first, /dev/ttyUSB0. Every other system type, unknown included, falls back to COM5 and COM4.
  const auto system_type = get_system_type(platform);
  const auto common = get_common_ports();
  if (system_type == "linux") {
    for (const auto& [key, ports] : common)
      if (key == "linux") return {ports.at(1), ports.at(0)};
  }
  return {"COM5", "COM4"};
}

std::optional<HandPortChoice> suggest_veltra_ports(const std::vector<std::string>& ports, const Platform& platform) {
  if (ports.empty()) return std::nullopt;
  // available holds the whole input list, duplicates included.
  HandPortChoice choice{std::nullopt, std::nullopt, ports};
  const auto defaults = get_default_ports(platform);
  if (ports.size() == 1) {
    choice.right = ports[0];
    choice.left = ports[0];
    return choice;
  }
  // Both hands follow one rule, the same as in find_veltra_hand_ports: a hand whose default
  // port is present keeps it; only a hand whose default is missing takes a free port. Only a
  // list that names a single port over and over leaves both hands on it.
  take_default_ports(choice, ports, defaults);
  take_free_ports(choice, ports);
  // Reached only when every entry equals the right hand's port, as in [A, A]; the left hand then
  // shares it.
  if (!choice.left) choice.left = choice.right;
  return choice;
}

HandPortChoice find_veltra_hand_ports(const Platform& platform) {
  const auto records = get_available_ports(platform);
  HandPortChoice choice;
  const auto system_type = get_system_type(platform);
  const auto defaults = get_default_ports(platform);
  log().info("检测到的串口 ({}):", ascii_upper(system_type));

  for (const auto& record : records) {
    log().info("  {}: {}", shown(record.port), shown(record.description));
    if (record.manufacturer && !record.manufacturer->empty()) log().info("    制造商: {}", shown(*record.manufacturer));
    if (record.product && !record.product->empty()) log().info("    产品: {}", shown(*record.product));
    // Every record's port is added to available, in record order, while the sides are guessed.
    choice.available.push_back(record.port);
    const auto description = ascii_lower(record.description);
    const auto port = ascii_lower(record.port);
    // Matching uses lower-cased text, and a letter l or r anywhere in the name counts; a later
    // match replaces an earlier one, and a record that matches left is not tested for right.
    if (description.find("left") != std::string::npos || port.find('l') != std::string::npos) {
      choice.left = record.port;
    } else if (description.find("right") != std::string::npos || port.find('r') != std::string::npos) {
      choice.right = record.port;
    }
  }

  // Fill the empty sides as suggest_veltra_ports does, never with the port the other hand
  // already has: the defaults first, then (from two ports on) the free ports in list order.
  take_default_ports(choice, choice.available, defaults);
  // With a single port only its default can fill a side, so the two sides never share it.
  if (choice.available.size() > 1) take_free_ports(choice, choice.available);
  return choice;
}

namespace {

/// A port name inside a single-quoted Python string of the usage example.
std::string quoted_in_example(const std::string& port) {
  std::string out;
  // Control characters are escaped first; then backslashes, those of the \xNN escapes included,
  // and single quotes get a backslash, so the example string stays on one line with balanced
  // quotes.
  for (const char c : shown(port)) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::optional<HandPortChoice> auto_detect_veltra_ports(const Platform& platform) {
  const auto system_type = get_system_type(platform);
  log().info("=== 自动检测 Veltra 手部控制器串口 ({}) ===", ascii_upper(system_type));
  // The names come from quick_detect_ports, so on Linux only nodes that passed the permission test
  // are tested below.
  const auto ports = quick_detect_ports(platform);

  if (ports.empty()) {
    log().error("未检测到任何可用串口");
    if (system_type == "linux") {
      for (const char* line :
           {"Linux系统诊断建议:", "1. 检查USB设备连接:", "   lsusb", "   dmesg | tail", "",
            "2. 检查串口设备:", "   ls -la /dev/ttyUSB* /dev/ttyACM*", "   ls -la /dev/ttyS* | head -5", "",
            "3. 检查用户权限:", "   groups $USER", "   sudo usermod -a -G dialout $USER", "",
            "4. 临时解决权限问题:", "   sudo chmod 666 /dev/ttyUSB* /dev/ttyACM*", "",
            "5. 运行调试脚本:", "   chmod +x tools/linux_debug.sh && ./tools/linux_debug.sh"})
        log().info(line);
    } else if (system_type == "windows") {
      for (const char* line :
           {"Windows系统建议:", "1. 确保设备已连接", "2. 检查设备管理器中的串口设备", "3. 安装必要的USB驱动"})
        log().info(line);
    }
    return std::nullopt;
  }

  log().info("可用串口数量: {}", ports.size());
  log().info("可用串口列表: {}", port_list_text(ports));

  std::vector<std::string> working;
  for (const auto& port : ports) {
    log().info("测试串口 {}...", shown(port));
    // Each port is test-opened at 230400 baud with a two-second time-out, one after another, so
    // this call blocks for as long as the opens take.
    if (test_port_connection(port, 230400, 2, platform)) {
      working.push_back(port);
      log().info("串口 {} 连接测试成功", shown(port));
    } else {
      log().warn("串口 {} 连接测试失败", shown(port));
    }
  }

  if (working.empty()) {
    log().error("所有串口连接测试都失败");
    if (system_type == "linux") {
      for (const char* line : {"Linux系统额外建议:", "1. 检查设备是否被其他程序占用:", "   lsof | grep tty",
                               "2. 检查串口配置:", "   stty -F /dev/ttyUSB0", "3. 尝试不同的波特率"})
        log().info(line);
    }
    return std::nullopt;
  }

  // Only the ports that opened take part, so a default port counts only when it opened.
  auto choice = suggest_veltra_ports(working, platform);
  if (!choice || !choice->left || !choice->right) return choice;  // cannot happen: `working` is not empty
  log().info("检测结果:");
  log().info("  左手串口: {}", shown(*choice->left));
  log().info("  右手串口: {}", shown(*choice->right));
  log().info("  工作串口: {}", port_list_text(working));

  log().info("使用示例:");
  log().info("```python");
  log().info("from src.core.hand import create_hand");
  log().info("");
  log().info("# 单手模式");
  log().info("hand = create_hand('veltra', 'right', port='{}')", quoted_in_example(*choice->right));
  log().info("");
  log().info("# 双手模式");
  log().info("hand = create_hand('veltra', 'double', left_port='{}', right_port='{}')",
             quoted_in_example(*choice->left), quoted_in_example(*choice->right));
  log().info("```");
  return choice;
}

// ---------------------------------------------------------------------------------------
// Diagnostics

void print_system_info(const Platform& platform) {
  const auto system_type = get_system_type(platform);
  log().info("操作系统: {}", ascii_upper(system_type));
  log().info("C++版本: {}", runtime_version_text());
  log().info("libserialport版本: {}", sp_get_package_version_string());
  // The sections below run external programs on Linux only; other systems stop after the version
  // lines.
  if (system_type != "linux") return;

  log().info("Linux系统信息:");
  log_program_output({"lsb_release", "-a"});

  log().info("串口设备:");
  try {
    // The patterns are expanded here, since no command interpreter does it; the matches
    // reach `ls` as separate arguments after "--", so no name can act as an option.
    std::vector<std::string> argv{"ls", "-la", "--"};
    // A throw from either pattern's listing drops the whole device listing, including the matches
    // of the first pattern.
    for (const char* pattern : {"/dev/ttyUSB*", "/dev/ttyACM*"})
      for (auto& path : platform.list_paths(pattern)) argv.push_back(std::move(path));
    // With no match, argv holds only ls -la --, and ls would then list the current directory, so
    // the listing is skipped.
    if (argv.size() > 3) log_program_output(argv);
  } catch (...) {
    // The listing is left out; the report ends normally.
  }
}

}  // namespace hand::utils::fennick
