#pragma once
/// @file
/// The logging manager: the one service through which the library's modules obtain their
/// named loggers.
///
/// Loggers are spdlog loggers. Each managed logger owns one `spdlog::sinks::dist_sink_mt`
/// whose children (the logger's "handlers") are replaced as a whole on every
/// (re)configuration, so settings can change while other threads log. Lines look like
/// Python's logging: "2025-01-31 14:05:09,123 - hand.veltrahand.motor - WARNING - text".
///
/// Typical use inside a module:
/// @code
///   static std::shared_ptr<spdlog::logger>& log() {
///     static auto l = hand::lurvo::get_logger("hand.veltrahand.motor");
///     return l;
///   }
///   log()->info("connected to {}", port);
/// @endcode
///
/// Where log files go, decided once when the manager is first used:
/// 1. The folder an application chose with `set_log_directory_override` (called before the
///    manager's first use). If it cannot be created or written, no other folder is tried.
/// 2. Otherwise three folders above the folder of the library that holds the manager plus
///    "logs" (with the package layout `<tree>/lib/hand-sdk/hand/libhand_lurvo.so` that is
///    `<tree>/logs`: `<prefix>/logs` of an installed package), if it can be created and
///    written;
/// 3. else the user's own folder `$XDG_STATE_HOME/hand/logs`, or `$HOME/.local/state/hand/logs`
///    when XDG_STATE_HOME is unset, empty or relative (missing folders are made with mode 0700).
/// Where no folder can be used (`LogManager::log_dir()` is then empty), loggers work without
/// log files (only an absolute "file_path" is still written) and one warning goes to standard
/// error when a file is first wanted. Taking a logger never fails because of log files: a file
/// that cannot be opened at a logger's first request is reported on standard error and the
/// logger works without it.
///
/// The environment variable `DEXTREL_LOGGING` set to exactly "1" means the library runs
/// inside the desktop application: no log files are written and each enabled logger is handed
/// to the hook the application registered with `set_desktop_hook`.
///
/// The framework's root logger is spdlog's default logger. Records reach it from plain
/// framework loggers (`framework_logger`, used by modules that do not take their loggers from
/// the manager) and from managed loggers whose first configuration was disabled. While the
/// default logger is spdlog's own, untouched one, nothing of this goes to standard output: a
/// plain logger's WARNING and above go to standard error as the bare message, everything else
/// nowhere (Python's logging with no handler configured; see `RootForwardSink`). The library
/// never sets or replaces the default logger.
///
/// How an application sees the library's log records with sinks of its own:
/// - the settings of the manager (`setup_global_logging`, `set_script_logging`, ...) for the
///   managed loggers' console and file output;
/// - `LogManager::add_observer`: a sink that receives every record of the managed loggers
///   (while they are enabled) and every record passed on to the root;
/// - the root: `spdlog::set_default_logger` with a logger of its own, or sinks added to (or a
///   level set on) spdlog's default logger. It then receives the plain loggers' records and
///   those of managed loggers disabled at their first configuration, at its own level and in
///   its own format.
/// A sink pushed directly onto a handed-out logger's `sinks()` is not managed: the manager
/// replaces only the logger's own handler list, so such a sink stays through every
/// reconfiguration, `disable_all_logs` included. Changing a logger's sink list while other
/// threads log through it is a data race; do it before the logger is in use, or use the ways
/// above.
///
/// @note Every function of this header is thread-safe.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "hand/core/record.hpp"

namespace hand::lurvo {

// ---------------------------------------------------------------------------------------
// Levels and outputs

/// Log levels; the value of each is its own name, which is also the level name written in
/// log lines.
enum class LogLevel { DEBUG, INFO, WARNING, ERROR, CRITICAL };

/// Where a logger's lines go.
enum class LogOutput { CONSOLE, FILE, BOTH };

/// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
std::string_view to_value(LogLevel level) noexcept;
/// "console", "file" or "both".
std::string_view to_value(LogOutput output) noexcept;
/// Member name ("CONSOLE", "FILE", "BOTH").
std::string_view name(LogOutput output) noexcept;
/// Member name (same as the value).
std::string_view name(LogLevel level) noexcept;
/// The level whose value equals `value` exactly, if any.
std::optional<LogLevel> level_from_value(std::string_view value) noexcept;
/// The output whose value equals `value` exactly, if any.
std::optional<LogOutput> output_from_value(std::string_view value) noexcept;
/// The spdlog level that a `LogLevel` selects (WARNING -> warn, ERROR -> err).
spdlog::level::level_enum to_spdlog(LogLevel level) noexcept;
/// Python's name of an spdlog level: DEBUG, INFO, WARNING, ERROR, CRITICAL
/// (trace is written as "DEBUG", off as "NOTSET").
std::string_view python_level_name(spdlog::level::level_enum level) noexcept;

/// A level given either as a member or as text ("debug", "Debug" and "DEBUG" all select
/// `LogLevel::DEBUG`). Text is resolved when an operation stores it; a text that names no
/// level is refused there with `std::invalid_argument`.
class LevelArg {
 public:
  LevelArg(LogLevel level) : value_(level) {}                // NOLINT(implicit)
  LevelArg(std::string text) : value_(std::move(text)) {}    // NOLINT(implicit)
  LevelArg(const char* text) : value_(std::string(text)) {}  // NOLINT(implicit)
  /// The member; throws `std::invalid_argument` for a text that names no level.
  LogLevel resolve() const;

 private:
  std::variant<LogLevel, std::string> value_;
};

/// An output given either as a member or as text ("console", "Console", "CONSOLE").
class OutputArg {
 public:
  OutputArg(LogOutput output) : value_(output) {}             // NOLINT(implicit)
  OutputArg(std::string text) : value_(std::move(text)) {}    // NOLINT(implicit)
  OutputArg(const char* text) : value_(std::string(text)) {}  // NOLINT(implicit)
  /// The member; throws `std::invalid_argument` for a text that names no output.
  LogOutput resolve() const;

 private:
  std::variant<LogOutput, std::string> value_;
};

// ---------------------------------------------------------------------------------------
// Settings

/// The global settings (`global_config`), in their fixed key order.
struct GlobalConfig {
  bool enabled = true;                    ///< false: loggers output nothing
  LogLevel level = LogLevel::INFO;        ///< level of each logger and its handlers
  LogOutput output = LogOutput::BOTH;     ///< which handlers a logger gets
  std::optional<std::string> file_path;   ///< explicit log file; none/empty: dated file
  std::int64_t max_file_size = 10485760;  ///< bytes at which a log file is rotated
  std::int64_t backup_count = 5;          ///< rotated files kept beside the current one
  bool operator==(const GlobalConfig&) const = default;
};

/// Values for `LogManager::set_global_config`; a member left empty leaves its setting as it
/// is. Example: `set_global_config({.level = "debug", .output = LogOutput::FILE})`.
struct GlobalConfigUpdate {
  std::optional<bool> enabled = std::nullopt;
  std::optional<LevelArg> level = std::nullopt;
  std::optional<OutputArg> output = std::nullopt;
  std::optional<std::string> file_path = std::nullopt;
  std::optional<std::int64_t> max_file_size = std::nullopt;
  std::optional<std::int64_t> backup_count = std::nullopt;
};

/// Values for `LogManager::set_script_config` (per-logger settings); empty members keep the
/// logger's earlier per-logger values.
struct ScriptConfigUpdate {
  std::optional<bool> enabled = std::nullopt;
  std::optional<LevelArg> level = std::nullopt;
  std::optional<OutputArg> output = std::nullopt;
  std::optional<std::string> file_path = std::nullopt;
};

// ---------------------------------------------------------------------------------------
// Sinks

/// A size-rotating log file, written like Python's `RotatingFileHandler`: each line is
/// appended (and reaches the file) at once; before a line that would make the file reach
/// `max_bytes` bytes the file is rolled over: backups `<file>.1` .. `<file>.N` move up by
/// one, `rotate(file, file.1)` runs, and the file is opened anew. `max_bytes` <= 0 never
/// rolls over; `backup_count` <= 0 moves nothing (the file keeps growing). Sizes are counted
/// in bytes of UTF-8 (Python counts characters, which differs only for non-ASCII text).
///
/// The manager keeps one sink per file path; every logger writing that file shares it
/// (through a `LogFileHandler` of its own), so one size count and one rotation serve them all.
/// A change of the size limit or the backup count applies to that sink (`set_limits`); only a
/// change of the rotation flavour (`FileSinkKind`) makes a new sink, to which the old one hands
/// the file over (`hand_over_to`).
class RotatingFileSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  /// Opens (creating if missing) `path` for appending. Throws
  /// `std::filesystem::filesystem_error` when the file cannot be opened.
  RotatingFileSink(std::filesystem::path path, std::int64_t max_bytes, std::int64_t backup_count);
  ~RotatingFileSink() override;

  /// The log file's path.
  const std::filesystem::path& path() const noexcept { return path_; }
  /// Size in bytes at which the file is rolled over (<= 0: never).
  std::int64_t max_bytes() const noexcept { return max_bytes_.load(); }
  /// Number of backups kept (<= 0: none; the file keeps growing).
  std::int64_t backup_count() const noexcept { return backup_count_.load(); }

  /// Sets the size limit and the backup count, between two records: the next record is
  /// measured against them. Backups beyond a smaller count are left as they are.
  void set_limits(std::int64_t max_bytes, std::int64_t backup_count);

  /// Closes the file and opens it again for appending (creating it if it was removed).
  /// On failure the old file stays in use and the error is thrown.
  void reopen();

  /// Hands the file over to `successor`, a sink for the same file made later: between two
  /// records this sink closes the file, `successor` reopens it (and counts its size anew), and
  /// from then on this sink passes every record to `successor`, so that loggers still holding
  /// this sink write through the one sink that rotates the file.
  void hand_over_to(std::shared_ptr<RotatingFileSink> successor);

  /// The rotation step of a rollover: moves the log file `source` to its first backup
  /// `dest`. Here: renames when `source` exists.
  virtual void rotate(const std::filesystem::path& source, const std::filesystem::path& dest);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  void roll_over();
  int open_file() const;

  std::filesystem::path path_;
  // Written under the sink's lock; atomic so that the accessors above can read them without it.
  std::atomic<std::int64_t> max_bytes_;
  std::atomic<std::int64_t> backup_count_;
  int fd_ = -1;
  std::int64_t size_ = 0;
  std::shared_ptr<RotatingFileSink> successor_;  // set once the file is handed over
};

/// One logger's log file handler: a handler object of its own, with the logger's level,
/// that writes into the `RotatingFileSink` shared by every logger using the same file. The
/// shared sink itself lets every record through, so loggers at different levels can share a
/// file without one's level filtering the other's records.
class LogFileHandler final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit LogFileHandler(std::shared_ptr<RotatingFileSink> file) : file_(std::move(file)) {}
  /// The shared file sink this handler writes into.
  const std::shared_ptr<RotatingFileSink>& file() const noexcept { return file_; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { file_->log(msg); }
  void flush_() override { file_->flush(); }

 private:
  std::shared_ptr<RotatingFileSink> file_;
};

/// Passes each record on to spdlog's default logger (the framework's root logger), when the
/// default logger's level lets the record through, and to the manager's observers. A managed
/// logger has one as its second sink, after its handler list (so no lock of the handler list
/// is held while the root's sinks run); its level is `off` while the logger's propagation is
/// off. A plain framework logger has it as its only sink.
///
/// Where the record goes depends on whether an application configured the root:
/// - Configured (the default logger is not spdlog's own one, or the application changed the
///   level, the sink list or the sink's level of spdlog's own one): to the default logger's
///   sinks, as the application set them up.
/// - Not configured (spdlog's own default logger, untouched): what Python's logging does
///   with no handler anywhere. A record of a logger without handlers of its own (a plain
///   framework logger) goes to the last resort: WARNING and above to standard error, message
///   only. A record of a logger that has handlers (a managed logger, disabled at its first
///   configuration, has the discarding one) goes nowhere. Nothing reaches standard output.
/// spdlog's own logger is recognised by the pointer noted at the library's first logging use
/// (if it was untouched then) and by its make-up: no name, level info, one colour sink on
/// standard output at level trace. A logger the application made itself always counts as
/// configured, even with that make-up; a change of the pattern alone is not seen.
class RootForwardSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  /// The logger that has this sink; set once, before the logger is shared.
  void set_owner(const std::shared_ptr<spdlog::logger>& owner);
  /// True when a record of `level` handed to this sink now would reach some output (a sink
  /// of the root, the last resort or an observer), by the rules above.
  bool would_forward(spdlog::level::level_enum level) const;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  void flush_() override {}

 private:
  /// True when the owner has a sink other than forwarding ones (Python: a handler found).
  bool owner_has_handlers() const;

  std::weak_ptr<spdlog::logger> owner_;
};

/// The framework logger `name` as code outside the manager sees it (a "plain framework
/// logger"): the registered spdlog logger of that name, or a new one (level trace, one
/// `RootForwardSink`) that passes its records on to the default logger. The manager does not
/// configure it unless `get_logger` is asked for the same name. Until an application
/// configures the root, its WARNING and above records go to standard error, message only,
/// and the rest nowhere (see `RootForwardSink`).
std::shared_ptr<spdlog::logger> framework_logger(const std::string& name);

/// True when a record of `level` logged through `logger` now would be written somewhere (or
/// kept for the logger's backtrace): a sink of its own takes it, or its `RootForwardSink`
/// would pass it to an output. Lets a caller skip building a record that nothing writes; a
/// plain framework logger's level lets everything through to the root, so its
/// `should_log` alone does not tell.
bool would_log(const spdlog::logger& logger, spdlog::level::level_enum level);

// ---------------------------------------------------------------------------------------
// Log file rotation by operating system

/// The file sink flavour for an operating system.
enum class FileSinkKind {
  ROTATING,               ///< `RotatingFileSink`: plain rename on rollover
  WINDOWS_SAFE_ROTATING,  ///< `detail::WindowsSafeRotatingFileHandler`
};

/// The operating system's name as Python's `platform.system()` gives it ("Linux" here).
std::string_view current_os_name() noexcept;

/// File operations of the Windows rotation step; tests replace them.
struct RotateOps {
  /// Renames; returns the error instead of throwing.
  std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
  /// Pauses the calling thread.
  std::function<void(std::chrono::milliseconds)> sleep;
  /// The real file system and the real clock.
  static RotateOps system();
};

namespace detail {

/// The file handler for the operating system `os_name` ("Linux", "Darwin", "Windows"):
/// `WINDOWS_SAFE_ROTATING` for Windows (this build offers no multi-process handler package),
/// `ROTATING` for every other system. Decided anew at every call.
FileSinkKind get_file_handler_class(std::string_view os_name) noexcept;

/// The rotating file sink for Windows, where renaming a file that another handle holds open
/// fails with a permission error. Only the rotation step differs.
class WindowsSafeRotatingFileHandler final : public RotatingFileSink {
 public:
  WindowsSafeRotatingFileHandler(std::filesystem::path path, std::int64_t max_bytes, std::int64_t backup_count,
                                 RotateOps ops = RotateOps::system());

  /// Nothing when `source` does not exist; otherwise up to 5 renames, pausing 100, 200, 300
  /// and 400 ms after the first four permission errors; after the fifth the source file is
  /// emptied instead and `dest` is not created (errors while emptying are ignored). Any other
  /// rename error is thrown at once as `std::filesystem::filesystem_error`.
  void rotate(const std::filesystem::path& source, const std::filesystem::path& dest) override;

 private:
  RotateOps ops_;
};

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Log folder and file names

/// The log folder for a manager library that lies in `module_folder`: its parent taken three
/// times (the root stays the root), plus "logs". "/opt/app/lib/sdk/hand" -> "/opt/app/logs".
std::filesystem::path log_directory_for(const std::filesystem::path& module_folder);

/// The user's own log folder from the values of XDG_STATE_HOME and HOME (null: unset):
/// "<XDG_STATE_HOME>/hand/logs" when that is an absolute path, else
/// "<HOME>/.local/state/hand/logs" when HOME is an absolute path, else empty.
std::filesystem::path user_log_directory_for(const char* xdg_state_home, const char* home);

/// "<name>_<YYYYMMDD>.log" with the local date of `when`. Path separators in `name` become
/// "_" so a logger name cannot place its file outside the log folder.
std::string dated_log_file_name(std::string_view name, std::chrono::system_clock::time_point when);

/// Sets the log folder: the call through which an application chooses where the library's
/// log files go, instead of `<prefix>/logs` or the user's state folder. Call it at start-up,
/// before anything takes a logger from the manager (a module object's constructor does);
/// the folder is created when the manager is first used. A relative `folder` is taken from
/// the current folder at this call. When the folder cannot be created or written, loggers
/// work without log files (one warning on standard error). Throws `std::logic_error` once the
/// manager exists. Tests choose a folder of their own the same way.
void set_log_directory_override(std::filesystem::path folder);

// ---------------------------------------------------------------------------------------
// The manager

/// Called for each enabled logger at each configuration while `DEXTREL_LOGGING` is "1",
/// after the manager released its lock. `handlers` is the logger's handler list: sinks the
/// hook adds there are replaced at the logger's next configuration. Exceptions are ignored.
using DesktopHook =
    std::function<void(const std::shared_ptr<spdlog::logger>& logger, spdlog::sinks::dist_sink_mt& handlers)>;

/// Registers (or with an empty function removes) the desktop application's logging hook.
void set_desktop_hook(DesktopHook hook);

/// The process-wide logging manager. Obtain it with `LogManager::instance()` (or `lurvo()`).
class LogManager {
 public:
  /// The single instance, created on the first call: it chooses the log folder and creates
  /// it (see the top of this header). Never fails because of the log folder.
  static LogManager& instance();

  LogManager(const LogManager&) = delete;
  LogManager& operator=(const LogManager&) = delete;

  /// The logger `name` ("unknown" when empty), configured from the settings on its first
  /// request; later requests return the same object untouched. A logger of that name that
  /// other code registered with spdlog before is taken over (its sinks are replaced; do not
  /// log through it from another thread during that first request). When its first
  /// configuration cannot open its log file, one line on standard error says so and the
  /// logger works without the file (later reconfigurations try the file again).
  std::shared_ptr<spdlog::logger> get_logger(std::optional<std::string> name = std::nullopt);

  /// The absolute log folder in use; empty when no folder could be created and written.
  const std::filesystem::path& log_dir() const noexcept { return log_dir_; }

  /// A copy of the global settings.
  GlobalConfig global_config() const;

  /// The global settings with the per-logger values of `name` laid over them (any name).
  GlobalConfig _get_effective_config(const std::string& name) const;

  /// The file a logger with settings `config` writes: a non-empty "file_path" (relative
  /// paths taken in the log folder), or the dated per-logger file "<name>_<YYYYMMDD>.log".
  /// Without a log folder a relative result is returned, and no such file is written.
  std::filesystem::path _get_log_file_path(const std::string& name, const GlobalConfig& config) const;

  /// The log folder worked out from the library's location (or the override), before any
  /// fallback; does not touch the disk.
  std::filesystem::path _get_log_directory() const;

  /// Creates the log folder in use with its missing parents unless something exists at its
  /// path (nothing without a log folder). Throws the file system's error.
  void _ensure_log_dir() const;

  /// Rebuilds the handlers of the handed-out logger `name` from its effective settings:
  /// disabled: one null handler (level and propagation stay); otherwise level set,
  /// propagation off, console and/or file handler by "output" (no file while
  /// `DEXTREL_LOGGING` is "1", then the desktop hook is called; no file without a log folder
  /// unless "file_path" is absolute). Throws `std::out_of_range` for a name never handed
  /// out, the file system's error when the file cannot be opened.
  void _configure_logger(const std::string& name);

  /// `_configure_logger` for every handed-out logger, in the order of first requests; the
  /// first failure ends the loop and is thrown.
  void _reconfigure_all_loggers();

  /// Hands `logger` to the desktop application's hook, if one is registered; errors of the
  /// hook are ignored. Call without holding any lock of the manager.
  static void _sync_dextrel_hand_logger(const std::shared_ptr<spdlog::logger>& logger);

  /// Stores the given values in the global settings in the order enabled, level, output,
  /// file_path, max_file_size, backup_count, then reconfigures every handed-out logger in the
  /// order of their first requests (also when nothing was given). A level or output text that
  /// names nothing throws `std::invalid_argument` at its step; values stored before stay.
  /// A reconfiguration that fails throws after every value was stored.
  void set_global_config(const GlobalConfigUpdate& update = {});

  /// Stores the given values in the per-logger record of `script_name` (creating the record,
  /// even when nothing is given), then reconfigures that logger if it was handed out.
  void set_script_config(const std::string& script_name, const ScriptConfigUpdate& update = {});

  /// `set_global_config({.enabled = true})`: loggers without a per-logger "enabled" false output again.
  void enable_all_logs() { set_global_config({.enabled = true}); }
  /// `set_global_config({.enabled = false})`: loggers without a per-logger "enabled" true output nothing.
  void disable_all_logs() { set_global_config({.enabled = false}); }
  /// `set_global_config({.level = level})`; loggers with a per-logger level keep it.
  void set_global_level(LevelArg level) { set_global_config({.level = std::move(level)}); }
  /// `set_global_config({.output = LogOutput::CONSOLE})`.
  void enable_console_output() { set_global_config({.output = LogOutput::CONSOLE}); }
  /// `set_global_config({.output = LogOutput::FILE})`.
  void enable_file_output() { set_global_config({.output = LogOutput::FILE}); }
  /// `set_global_config({.output = LogOutput::BOTH})`.
  void enable_both_output() { set_global_config({.output = LogOutput::BOTH}); }
  /// `set_script_config(script_name, {.level = level})`.
  void set_script_level(const std::string& script_name, LevelArg level) {
    set_script_config(script_name, {.level = std::move(level)});
  }

  /// The status record, keys in this order: "global_config" (the six settings; "level" and
  /// "output" as their value texts, "file_path" null when unset), "script_configs" (logger
  /// name to its per-logger record, keys in the order they were first set), "active_loggers"
  /// (names in the order of their first requests), "log_directory".
  core::Record get_log_status() const;

  /// Full paths of the entries directly in the log folder whose names end in ".log" (case
  /// sensitive), newest modification time first (stable for equal times). Empty when the
  /// folder does not exist. Throws `std::filesystem::filesystem_error` when the folder cannot
  /// be read or a modification time cannot be read.
  std::vector<std::string> list_log_files() const;

  /// Deletes (unlink) the listed log files modified strictly before now minus `days` days and
  /// returns how many were deleted. A deletion that fails writes
  /// "无法删除日志文件 <path>: <reason>" to standard output and is not counted.
  int clear_old_logs(int days = 7);

  /// Adds a sink that receives every record that managed loggers emit (while enabled) and
  /// every record passed on to the root logger that the root's level lets through. The way
  /// for an application to see the library's records in a sink of its own, kept across
  /// reconfigurations; test log capture uses it too. The sink's own level filters further.
  void add_observer(std::shared_ptr<spdlog::sinks::sink> sink);
  /// Removes a sink added with `add_observer`.
  void remove_observer(const std::shared_ptr<spdlog::sinks::sink>& sink);

  /// Replaces the wall clock that dates log file names and sets the clean-up cut-off (tests
  /// move it to another day); an empty function restores the system clock.
  void set_clock(std::function<std::chrono::system_clock::time_point()> clock);

  /// The OS name that chooses the file sink flavour (default: `current_os_name()`); tests
  /// set "Windows" to run the Windows branch on Linux.
  void set_os_name(std::string os_name);

 private:
  LogManager();

 public:
  struct Impl;  ///< internal state (defined in the source file)

 private:
  std::filesystem::path log_dir_;
  std::unique_ptr<Impl> impl_;
};

/// The single manager (same as `LogManager::instance()`).
inline LogManager& lurvo() { return LogManager::instance(); }

/// The logger `name` (the caller's dotted module path), configured on its first request;
/// without a name the logger "unknown".
std::shared_ptr<spdlog::logger> get_logger(std::optional<std::string> name = std::nullopt);

/// Global set-up: stores enabled, level, output and file_path (max_file_size and
/// backup_count stay), then reconfigures every handed-out logger.
void setup_global_logging(bool enabled = true, LevelArg level = LogLevel::INFO, OutputArg output = LogOutput::BOTH,
                          std::optional<std::string> file_path = std::nullopt);

/// Per-logger set-up without a file path (see `LogManager::set_script_config`).
void set_script_logging(const std::string& script_name, std::optional<bool> enabled = std::nullopt,
                        std::optional<LevelArg> level = std::nullopt, std::optional<OutputArg> output = std::nullopt);

/// `lurvo().enable_all_logs()`.
void enable_all_logs();
/// `lurvo().disable_all_logs()`.
void disable_all_logs();

}  // namespace hand::lurvo
