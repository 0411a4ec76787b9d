/*
 * Finds, loads and caches the native gristen library, and wraps its C handle functions in
 * `SLCANCore`. Candidate file names come from the `uname` system and processor names, with tagged
 * names ahead of plain ones. The search looks in the module folder and then in its build output
 * folder, each first directly and then recursively. `load_slcan_dll` publishes a process-wide
 * pointer under a mutex, and only after all eight functions have resolved. `SLCANCore` gets that
 * library in its constructor, keeps the handle it creates, and turns failing results into
 * exceptions that carry the library's last error text, repaired as UTF-8.
 */
#include "hand/can_utils/slcan/ressik.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"

namespace hand::can_utils::slcan::ressik {

namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger>& log() {
  // A function-local static is initialised once, on the first call, even when several threads call
  // at once.
  static auto logger = hand::lurvo::get_logger("hand.can_utils.slcan.ressik");
  return logger;
}

struct SystemNames {
  std::string os_name;
  std::string machine;
};

SystemNames system_names() {
  struct utsname u {};
  // When `uname` fails, both names are empty: the tag becomes "linux_unknown" and the plain name
  // "libgristen.so".
  if (::uname(&u) != 0) return {"", ""};
  return {u.sysname, u.machine};
}

// The module-wide cache: set once a load has fully succeeded, never cleared. The object
// is deliberately never destroyed, so the library stays loaded until the process ends and
// handles can be destroyed at any time, even during static destruction.
std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
// Null means no load has succeeded yet; only `load_slcan_dll` sets it.
const detail::GristenLibrary* g_slcan_dll = nullptr;  // guarded by cache_mutex()

std::mutex& module_dir_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& module_dir_override() {  // guarded by module_dir_mutex()
  static std::optional<fs::path> dir;
  return dir;
}

bool is_regular_file_entry(const fs::path& p) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception.
  return fs::is_regular_file(p, ec);  // follows symbolic links to files
}

// Direct lookup: the first candidate name that is a regular file in `dir`.
std::optional<fs::path> direct_lookup(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    fs::path p = dir / name;
    if (is_regular_file_entry(p)) return p;
  }
  return std::nullopt;
}

// Recursive search: for each candidate name in order, the newest file of that name at any
// depth below `dir`; folders reached through symbolic links are not entered and folders
// that cannot be read are skipped. Among equal times the first one met wins.
std::optional<fs::path> recursive_lookup(const fs::path& dir, const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    // If the top folder cannot be opened, the search gives up on every remaining name, not just
    // this one.
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // An error while advancing ends the walk for this name, but a match found before the error
      // is still used.
      if (ec) break;
      const fs::path& p = it->path();
      if (p.filename() != name || !is_regular_file_entry(p)) continue;
      std::error_code tec;
      const auto t = fs::last_write_time(p, tec);
      if (tec) continue;
      if (!best || t > best_time) {
        best = p;
        best_time = t;
      }
    }
    if (best) return best;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

std::string normalize_arch(std::string_view machine) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = machine.find_first_not_of(kSpace);
  // An empty or all-white-space name maps to "unknown" instead of to an empty tag part.
  if (first == std::string_view::npos) return "unknown";
  const auto last = machine.find_last_not_of(kSpace);
  // For example, " AMD64\n" is trimmed and lower-cased to "amd64", which the table maps to
  // "x86_64".
  std::string m(machine.substr(first, last - first + 1));
  std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  struct Row {
    std::string_view name;
    std::string_view normalised;
  };
  static constexpr std::array<Row, 12> kTable{{
      {"x86_64", "x86_64"},
      {"amd64", "x86_64"},
      {"x64", "x86_64"},
      {"i386", "x86"},
      {"i686", "x86"},
      {"x86", "x86"},
      {"aarch64", "aarch64"},
      {"arm64", "aarch64"},
      {"armv8", "aarch64"},
      {"armv7l", "armv7l"},
      {"armv7", "armv7l"},
      {"armhf", "armv7l"},
  }};
  for (const auto& row : kTable) {
    if (row.name == m) return std::string(row.normalised);
  }
  // Names that are not in the table come back trimmed and lower-cased, so "RISCV64" becomes
  // "riscv64".
  return m;
}

std::string platform_arch_tag(std::string_view os_name, std::string_view machine) {
  std::string_view os_word = "linux";
  // The comparison is case-sensitive, so "windows" in lower case gets the os word "linux".
  if (os_name == "Windows") {
    os_word = "windows";
  } else if (os_name == "Darwin") {
    os_word = "macos";
  }
  return fmt::format("{}_{}", os_word, normalize_arch(machine));
}

std::string platform_arch_tag() {
  const auto names = system_names();
  return platform_arch_tag(names.os_name, names.machine);
}

std::vector<std::string> dll_basenames(std::string_view os_name) {
  if (os_name == "Windows") return {"gristen.dll"};
  if (os_name == "Darwin") return {"libgristen.dylib"};
  return {"libgristen.so"};
}

std::vector<std::string> dll_basenames() { return dll_basenames(system_names().os_name); }

std::string with_arch_suffix(std::string_view name, std::string_view tag) {
  const auto dot = name.rfind('.');
  // Without a dot the tag is appended, so ("gristen", "linux_x86") becomes "gristen_linux_x86".
  // `rfind` splits at the last dot only.
  if (dot == std::string_view::npos) return fmt::format("{}_{}", name, tag);
  return fmt::format("{}_{}{}", name.substr(0, dot), tag, name.substr(dot));
}

std::vector<std::string> preferred_names(std::string_view os_name, std::string_view machine) {
  const auto plain = dll_basenames(os_name);
  const auto tag = platform_arch_tag(os_name, machine);
  std::vector<std::string> names;
  for (const auto& name : plain) names.push_back(with_arch_suffix(name, tag));
  // On Linux x86_64 this gives {"libgristen_linux_x86_64.so", "libgristen.so"}, so a tagged file
  // always beats a plain one found by the same lookup.
  names.insert(names.end(), plain.begin(), plain.end());
  return names;
}

fs::path find_gristen_path(const SearchPlace& place) {
  const auto names = preferred_names(place.os_name, place.machine);
  // Each folder has all names tried directly before its recursive walk. The walk of module_dir
  // also reaches the build folder unless that folder is reached through a symbolic link.
  const std::array<fs::path, 2> folders{place.module_dir, place.module_dir / kBuildOutputDir};
  for (const auto& folder : folders) {
    std::error_code ec;
    // A folder that is missing, or is not a folder, is skipped without an error.
    if (!fs::is_directory(folder, ec)) continue;
    if (auto hit = direct_lookup(folder, names)) return *hit;
    if (auto hit = recursive_lookup(folder, names)) return *hit;
  }
  throw core::FileNotFoundError(
      fmt::format("未找到 gristen（已在 {} 与 {} 中查找）。请先在源码目录 native/gristen 中构建本地库 gristen。",
                  place.module_dir.string(), kBuildOutputDir));
}

fs::path find_gristen_path() {
  auto names = system_names();
  return find_gristen_path(SearchPlace{module_dir(), std::move(names.os_name), std::move(names.machine)});
}

fs::path module_dir() {
  {
    std::lock_guard lock(module_dir_mutex());
    // The override is copied out under its own mutex, so a concurrent `set_module_dir_for_testing`
    // cannot tear it.
    if (module_dir_override()) return *module_dir_override();
  }
  // The address of a static object in this binary lets the platform layer name the module file
  // that contains it.
  static const int anchor = 0;  // any object that lives in this shared library
  const fs::path own = platform::module_path_of(&anchor);
  std::error_code ec;
  const fs::path resolved = fs::canonical(own, ec);
  // When `canonical` fails, the unresolved absolute path is used, so a folder is still returned.
  return (ec ? fs::absolute(own) : resolved).parent_path();
}

void set_module_dir_for_testing(std::optional<fs::path> dir) {
  std::lock_guard lock(module_dir_mutex());
  module_dir_override() = std::move(dir);
}

const GristenLibrary& load_slcan_dll() {
  // The lock is held through the whole search and load, so concurrent first callers run one at a
  // time and the later ones return the cached result.
  std::lock_guard lock(cache_mutex());
  if (g_slcan_dll != nullptr) return *g_slcan_dll;

  const fs::path path = find_gristen_path();
  // (On Windows the found folder would be added to the library search folders here.)
  auto lib = std::make_unique<GristenLibrary>();
  lib->library = platform::DynamicLibrary(path);
  lib->path = path;
  lib->slcan_create = lib->library.function<SlcanCreateFn>("slcan_create");
  lib->slcan_destroy = lib->library.function<SlcanDestroyFn>("slcan_destroy");
  lib->slcan_connect = lib->library.function<SlcanConnectFn>("slcan_connect");
  lib->slcan_disconnect = lib->library.function<SlcanDisconnectFn>("slcan_disconnect");
  lib->slcan_send_frame = lib->library.function<SlcanSendFrameFn>("slcan_send_frame");
  lib->slcan_receive_frame = lib->library.function<SlcanReceiveFrameFn>("slcan_receive_frame");
  lib->slcan_is_connected = lib->library.function<SlcanIsConnectedFn>("slcan_is_connected");
  lib->slcan_last_error = lib->library.function<SlcanLastErrorFn>("slcan_last_error");
  // `release` hands ownership to the never-freed cache pointer; the pointer is set only after
  // every lookup has succeeded.
  g_slcan_dll = lib.release();
  log()->info("已加载 gristen: {}", path.string());
  return *g_slcan_dll;
}

bool slcan_dll_loaded() {
  std::lock_guard lock(cache_mutex());
  return g_slcan_dll != nullptr;
}

std::string utf8_with_replacement(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Bytes are read as unsigned so that the range tests below compare 0x80 to 0xFF correctly.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    const unsigned char b = at(i);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF match no branch and are replaced one byte at a time.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      // `lo` and `hi` narrow only the second byte. For "E0 80 80", 0x80 is below 0xA0, so E0 alone
      // becomes U+FFFD, and each 0x80 then becomes its own U+FFFD, three in all.
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      out += kReplacement;  // a byte that never starts a sequence
      ++i;
      continue;
    }
    // Consume the longest valid prefix; a broken or truncated sequence becomes one U+FFFD.
    std::size_t k = 1;
    // The check `i + k < n` stops at the end of the input, so a trailing "E2 82" becomes one
    // U+FFFD and both bytes are consumed.
    while (k < length && i + k < n) {
      const unsigned char c = at(i + k);
      const unsigned char low = (k == 1) ? lo : 0x80;
      const unsigned char high = (k == 1) ? hi : 0xBF;
      if (c < low || c > high) break;
      ++k;
    }
    if (k == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Advancing by `k`, not by `length`, leaves the byte that broke the sequence to be examined
    // again as a possible lead byte.
    i += k;
  }
  return out;
}

std::string decode_err(const GristenLibrary& dll) {
  const char* text = dll.slcan_last_error();
  // A null text gives an empty string, which makes the caller fall back to its fixed message.
  if (text == nullptr) return {};
  return utf8_with_replacement(text);
}

}  // namespace detail

namespace {

[[noreturn]] void raise_library_error(const detail::GristenLibrary& dll, std::string_view fallback) {
  std::string text = detail::decode_err(dll);
  if (text.empty()) text = std::string(fallback);
  throw std::runtime_error(text);
}

}  // namespace

SLCANCore::SLCANCore(const DriverOptions& options) {
  // This check runs before the library is loaded, so a baud rate that does not fit in an int fails
  // without any search.
  if (options.tty_baudrate > static_cast<std::uint32_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(fmt::format("tty_baudrate {} is out of range", options.tty_baudrate));
  }
  const detail::GristenLibrary& dll = detail::load_slcan_dll();
  dll_ = &dll;
  // With no data bit rate, -1 is passed, which the library takes as classic CAN.
  const int data_rate = options.data_bitrate.value_or(-1);
  void* h = dll.slcan_create(options.port.c_str(), static_cast<int>(options.tty_baudrate), options.arbitration_bitrate,
                             data_rate, options.timeout, options.enable_feedback ? 1 : 0);
  // When create fails the constructor throws, so the destructor never runs; the cached library
  // stays loaded.
  if (h == nullptr) raise_library_error(dll, "slcan_create 失败");
  h_ = h;
}

SLCANCore::~SLCANCore() {
  // `exchange` clears `h_` first, so the handle is passed to `slcan_destroy` at most once.
  void* h = std::exchange(h_, nullptr);
  // The library is never unloaded, so it is still available here.
  if (h != nullptr && dll_ != nullptr) dll_->slcan_destroy(h);
}

void SLCANCore::connect() {
  if (dll_->slcan_connect(h_) != 0) raise_library_error(*dll_, "slcan_connect 失败");
}

void SLCANCore::disconnect() noexcept {
  if (h_ != nullptr) dll_->slcan_disconnect(h_);
}

bool SLCANCore::is_connected() const { return h_ != nullptr && dll_->slcan_is_connected(h_) != 0; }

void SLCANCore::send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote,
                           bool is_fd, bool brs, std::optional<int> marker) {
  if (marker) log()->debug("SLCANCore 忽略 marker={}（C ABI 未暴露）", *marker);
  // The length must fit the library's int parameter before the cast below.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::invalid_argument(fmt::format("data of {} bytes is too long", data.size()));
  }
  // A fresh copy: the library gets a buffer of exactly the given bytes, or null for none.
  const std::vector<std::uint8_t> buffer(data.begin(), data.end());
  // An empty span reaches the library as a null pointer with length 0.
  const std::uint8_t* ptr = buffer.empty() ? nullptr : buffer.data();
  const int rc = dll_->slcan_send_frame(h_, can_id, ptr, static_cast<int>(buffer.size()), extended ? 1 : 0,
                                        remote ? 1 : 0, is_fd ? 1 : 0, brs ? 1 : 0);
  if (rc != 0) raise_library_error(*dll_, "slcan_send_frame 失败");
}

std::optional<DriverFrame> SLCANCore::receive_frame(std::optional<double> timeout) {
  // No time-out becomes -1.0, which the library reads as waiting until a frame arrives or the
  // handle disconnects.
  const double t = timeout.value_or(-1.0);
  std::int64_t timestamp = 0;
  std::uint32_t can_id = 0;
  int dlc = 0;
  int extended = 0;
  int remote = 0;
  int data_length = 0;
  int is_fd = 0;
  int brs = 0;
  int esi = 0;
  std::array<std::uint8_t, detail::kReceiveCapacity> buffer{};
  const int rc = dll_->slcan_receive_frame(h_, t, &timestamp, &can_id, &dlc, &extended, &remote, buffer.data(),
                                           detail::kReceiveCapacity, &data_length, &is_fd, &brs, &esi);
  // The result is read as follows: zero means no frame came, a negative value is a failure, and a
  // positive value means a frame was filled in.
  if (rc == 0) return std::nullopt;
  if (rc < 0) raise_library_error(*dll_, "slcan_receive_frame 失败");
  // The copy below reads from a fixed 64-byte array, so a reported length of 65 throws here
  // instead of reading past the array.
  if (data_length > detail::kReceiveCapacity) {
    throw std::out_of_range(
        fmt::format("gristen 报告的数据长度 {} 超出接收缓冲区（{} 字节）", data_length, detail::kReceiveCapacity));
  }
  DriverFrame frame;
  frame.timestamp = timestamp;
  frame.can_id = can_id;
  frame.can_dlc = dlc;
  frame.eff = extended;
  frame.rtr = remote;
  // A zero or negative length leaves `data` empty.
  if (data_length > 0) frame.data.assign(buffer.begin(), buffer.begin() + data_length);
  return frame;
}

}  // namespace hand::can_utils::slcan::ressik
