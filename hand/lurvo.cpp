// The logging manager: settings, logger configuration, log files, status and clean-up. Its
// levels and outputs are in lurvo_levels.cpp, its sinks in lurvo_sinks.cpp and the rotation by
// operating system in lurvo_rotation.cpp.
#include "hand/lurvo.hpp"

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/internal/lurvo_sinks.hpp"
#include "hand/platform/dynlib.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <stdexcept>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace hand::lurvo {

namespace fs = std::filesystem;

using detail::make_line_formatter;
using detail::observer_snapshot;
using detail::observers;
using detail::spdlogs_own_logger;
using detail::throw_errno;

namespace {

/// One line on standard error, written at once (the library's own notices, message only).
void write_stderr_line(const std::string& text) {
  const std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Log folder and file names

fs::path log_directory_for(const fs::path& module_folder) {
  fs::path folder = module_folder.lexically_normal();
  if (!folder.empty() && !folder.has_filename()) folder = folder.parent_path();  // trailing '/'
  for (int i = 0; i < 3; ++i) folder = folder.parent_path();
  return folder / "logs";
}

fs::path user_log_directory_for(const char* xdg_state_home, const char* home) {
  // A relative XDG_STATE_HOME is not a valid setting and is ignored, as the base directory
  // rules say; so is a relative HOME.
  if (xdg_state_home && *xdg_state_home && fs::path(xdg_state_home).is_absolute())
    return (fs::path(xdg_state_home) / "hand" / "logs").lexically_normal();
  if (home && *home && fs::path(home).is_absolute())
    return (fs::path(home) / ".local" / "state" / "hand" / "logs").lexically_normal();
  return {};
}

std::string dated_log_file_name(std::string_view name, std::chrono::system_clock::time_point when) {
  std::string safe(name);
  std::replace(safe.begin(), safe.end(), '/', '_');
  std::replace(safe.begin(), safe.end(), '\\', '_');
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&t, &local);
  char date[16];
  std::strftime(date, sizeof date, "%Y%m%d", &local);
  return fmt::format("{}_{}.log", safe, date);
}

namespace {

std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
std::optional<fs::path>& directory_override() {
  static std::optional<fs::path> p;
  return p;
}
std::atomic<bool> g_manager_created{false};

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}
DesktopHook& hook_slot() {
  static DesktopHook h;
  return h;
}

/// Folder of the shared library that holds this code.
fs::path manager_module_folder() {
  return platform::module_path_of(reinterpret_cast<const void*>(&log_directory_for)).parent_path();
}

bool dextrel_logging() {
  const char* value = std::getenv("DEXTREL_LOGGING");
  return value && std::string_view(value) == "1";
}

}  // namespace

void set_log_directory_override(fs::path folder) {
  std::lock_guard<std::mutex> lock(override_mutex());
  if (g_manager_created.load())
    throw std::logic_error("the log folder must be chosen before the logging manager's first use");
  directory_override() = fs::absolute(std::move(folder)).lexically_normal();
}

void set_desktop_hook(DesktopHook hook) {
  std::lock_guard<std::mutex> lock(hook_mutex());
  hook_slot() = std::move(hook);
}

// ---------------------------------------------------------------------------------------
// LogManager

struct LogManager::Impl {
  struct Managed {
    std::string name;
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> handlers;
    // The logger's second sink, beside (not inside) its handler list: records reach the
    // root logger without the handler list's lock held. Level off: propagation off.
    std::shared_ptr<RootForwardSink> forward;
    bool propagate = true;
  };
  // The one sink of a log file, whatever the size limit and backup count it is configured
  // with, and the rotation flavour it was made for.
  struct FileEntry {
    FileSinkKind kind;
    std::weak_ptr<RotatingFileSink> sink;
  };

  mutable std::mutex mutex;
  GlobalConfig global;
  std::vector<std::pair<std::string, core::Record>> script_configs;  // in order of creation
  std::vector<Managed> loggers;                                      // in order of first request
  std::map<std::string, FileEntry> files;                            // by normalised path
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };
  std::string os_name{current_os_name()};

  core::Record* script_record(const std::string& name) {
    for (auto& [n, rec] : script_configs)
      if (n == name) return &rec;
    return nullptr;
  }
  const core::Record* script_record(const std::string& name) const {
    for (const auto& [n, rec] : script_configs)
      if (n == name) return &rec;
    return nullptr;
  }
  Managed* find(const std::string& name) {
    for (auto& m : loggers)
      if (m.name == name) return &m;
    return nullptr;
  }

  fs::path log_dir;  // empty: no folder could be used; log files need an absolute path then
  // Why no folder could be used; written once to standard error when a file is first wanted.
  std::string no_folder_warning;
  bool no_folder_warned = false;

  using HookList =
      std::vector<std::pair<std::shared_ptr<spdlog::logger>, std::shared_ptr<spdlog::sinks::dist_sink_mt>>>;

  // Both are called with `mutex` held. With `keep_going` a log file that cannot be opened is
  // reported on standard error and the logger is configured without it; otherwise the error
  // is thrown.
  fs::path path_for(const std::string& name, const GlobalConfig& config) const;
  void configure(Managed& m, HookList& hooks, bool keep_going = false);
};

LogManager& LogManager::instance() {
  static LogManager manager;
  return manager;
}

namespace {

/// The user's home folder: HOME, else the password database's entry.
std::string home_folder() {
  if (const char* home = std::getenv("HOME")) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

/// Creates the missing folders of `dir` with mode 0700 (the per-user state folder's rule).
std::error_code create_private_folders(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = dir; !p.empty() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  return {};
}

/// Makes `dir` exist as a folder this process can write; otherwise returns why not.
std::optional<std::string> prepare_log_folder(const fs::path& dir, bool private_folders) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (private_folders)
      ec = create_private_folders(dir);
    else
      fs::create_directories(dir, ec);
    if (ec) return ec.message();
  }
  if (!fs::is_directory(dir, ec)) return std::string("not a folder");
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return core::errno_message(errno);
  return std::nullopt;
}

}  // namespace

LogManager::LogManager() : impl_(std::make_unique<Impl>()) {
  (void)spdlogs_own_logger();
  bool chosen = false;
  {
    std::lock_guard<std::mutex> lock(override_mutex());
    chosen = directory_override().has_value();
  }
  // The folder of the rule (or the application's), then, for the rule's folder only, the
  // user's own state folder; the first one that can be created and written is used.
  std::vector<std::pair<fs::path, bool>> candidates;
  std::string problems;
  try {
    candidates.emplace_back(_get_log_directory(), false);
  } catch (const std::exception& e) {
    problems = fmt::format("the library's folder: {}", e.what());
  }
  if (!chosen) {
    const std::string home = home_folder();
    const fs::path user = user_log_directory_for(std::getenv("XDG_STATE_HOME"), home.c_str());
    if (!user.empty() && (candidates.empty() || user != candidates.front().first)) candidates.emplace_back(user, true);
  }
  for (const auto& [dir, private_folders] : candidates) {
    const auto problem = prepare_log_folder(dir, private_folders);
    if (!problem) {
      log_dir_ = dir;
      break;
    }
    problems += fmt::format("{}{}: {}", problems.empty() ? "" : "; ", dir.string(), *problem);
  }
  impl_->log_dir = log_dir_;
  if (log_dir_.empty())
    impl_->no_folder_warning =
        fmt::format("hand.lurvo: no log folder can be written ({}); loggers work without log files", problems);
  g_manager_created.store(true);
}

fs::path LogManager::_get_log_directory() const {
  std::lock_guard<std::mutex> lock(override_mutex());
  return directory_override() ? *directory_override() : log_directory_for(manager_module_folder());
}

void LogManager::_ensure_log_dir() const {
  if (!log_dir_.empty() && !fs::exists(fs::symlink_status(log_dir_))) fs::create_directories(log_dir_);
}

GlobalConfig LogManager::global_config() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->global;
}

namespace {

GlobalConfig merge(const GlobalConfig& global, const core::Record* record) {
  GlobalConfig config = global;
  if (!record) return config;
  for (const auto& [key, value] : record->items()) {
    if (value.is_null()) continue;
    if (key == "enabled")
      config.enabled = value.get<bool>();
    else if (key == "level")
      config.level = *level_from_value(value.get<std::string>());
    else if (key == "output")
      config.output = *output_from_value(value.get<std::string>());
    else if (key == "file_path")
      config.file_path = value.get<std::string>();
  }
  return config;
}

}  // namespace

GlobalConfig LogManager::_get_effective_config(const std::string& name) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return merge(impl_->global, impl_->script_record(name));
}

fs::path LogManager::Impl::path_for(const std::string& name, const GlobalConfig& config) const {
  if (config.file_path && !config.file_path->empty()) {
    const fs::path p(*config.file_path);
    return p.is_absolute() ? p : log_dir / p;
  }
  return log_dir / dated_log_file_name(name, clock());
}

fs::path LogManager::_get_log_file_path(const std::string& name, const GlobalConfig& config) const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->path_for(name, config);
}

// Rebuilds the handler list of one managed logger from its effective settings.
void LogManager::Impl::configure(Managed& m, HookList& hooks, bool keep_going) {
  const GlobalConfig config = merge(global, script_record(m.name));

  if (!config.enabled) {
    // Level and propagation stay as they were; a propagating logger still reaches the root.
    m.handlers->set_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()});
    return;
  }

  const auto level = to_spdlog(config.level);
  m.logger->set_level(level);
  m.propagate = false;
  m.forward->set_level(spdlog::level::off);
  const bool dextrel = dextrel_logging();
  const auto watchers = observer_snapshot();

  std::vector<spdlog::sink_ptr> children;
  if (config.output == LogOutput::CONSOLE || config.output == LogOutput::BOTH) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_level(level);
    console->set_formatter(make_line_formatter());
    children.push_back(std::move(console));
  }
  const bool wants_file = (config.output == LogOutput::FILE || config.output == LogOutput::BOTH) && !dextrel;
  // Without a log folder only an absolute file path can be written.
  const bool folder_missing =
      log_dir.empty() && !(config.file_path && !config.file_path->empty() && fs::path(*config.file_path).is_absolute());
  if (wants_file && folder_missing && !no_folder_warned) {
    no_folder_warned = true;
    write_stderr_line(no_folder_warning);
  }
  if (wants_file && !folder_missing) {
    std::shared_ptr<RotatingFileSink> file;
    try {
      // One sink per file: loggers writing the same file share its size count and rotation,
      // and new settings apply to that sink. A new rotation flavour needs a sink of its own
      // class: the old sink hands the file over to it, so that loggers that still hold the old
      // one (those not reconfigured yet) write through the new one.
      const fs::path path = path_for(m.name, config);
      const std::string key_path = fs::absolute(path).lexically_normal().string();
      const FileSinkKind kind = detail::get_file_handler_class(os_name);
      auto it = files.find(key_path);
      std::shared_ptr<RotatingFileSink> current = it != files.end() ? it->second.sink.lock() : nullptr;
      if (current && it->second.kind == kind) {
        current->set_limits(config.max_file_size, config.backup_count);
        current->reopen();
        file = std::move(current);
      } else {
        if (kind == FileSinkKind::WINDOWS_SAFE_ROTATING)
          file = std::make_shared<detail::WindowsSafeRotatingFileHandler>(path, config.max_file_size,
                                                                          config.backup_count);
        else
          file = std::make_shared<RotatingFileSink>(path, config.max_file_size, config.backup_count);
        if (current) current->hand_over_to(file);
        std::erase_if(files, [](const auto& entry) { return entry.second.sink.expired(); });
        files[key_path] = {kind, file};
      }
    } catch (...) {
      if (keep_going) {
        write_stderr_line(fmt::format("hand.lurvo: logger {} works without its log file: {}", m.name,
                                      core::exception_text(std::current_exception())));
        file.reset();
      } else {
        // The logger keeps what was built before its file failed (the console handler).
        for (const auto& w : watchers) children.push_back(w);
        m.handlers->set_sinks(std::move(children));
        throw;
      }
    }
    if (file) {
      // The logger's own handler carries its level; the shared file sink lets all through.
      file->set_level(spdlog::level::trace);
      auto handler = std::make_shared<LogFileHandler>(std::move(file));
      handler->set_level(level);
      children.push_back(std::move(handler));
    }
  }
  for (const auto& w : watchers) children.push_back(w);
  m.handlers->set_sinks(std::move(children));
  if (dextrel) hooks.emplace_back(m.logger, m.handlers);
}

using HookList = LogManager::Impl::HookList;

namespace {
/// Python's text of a missing key: the key's repr.
std::string core_key_text(const std::string& key) { return "'" + key + "'"; }
}  // namespace

namespace {

void run_hooks(const HookList& hooks) {
  for (const auto& entry : hooks) LogManager::_sync_dextrel_hand_logger(entry.first);
}

}  // namespace

void LogManager::_sync_dextrel_hand_logger(const std::shared_ptr<spdlog::logger>& logger) {
  DesktopHook hook;
  {
    std::lock_guard<std::mutex> lock(hook_mutex());
    hook = hook_slot();
  }
  if (!hook || !logger || logger->sinks().empty()) return;
  auto handlers = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(logger->sinks().front());
  if (!handlers) return;
  try {
    hook(logger, *handlers);
  } catch (...) {
    // The application's hook failing must not disturb logging.
  }
}

void LogManager::_configure_logger(const std::string& name) {
  HookList hooks;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto* m = impl_->find(name);
    if (!m) throw std::out_of_range(core_key_text(name));
    try {
      impl_->configure(*m, hooks);
    } catch (...) {
      error = std::current_exception();
    }
  }
  run_hooks(hooks);
  if (error) std::rethrow_exception(error);
}

void LogManager::_reconfigure_all_loggers() { set_global_config(); }

std::shared_ptr<spdlog::logger> LogManager::get_logger(std::optional<std::string> name) {
  const std::string n = name && !name->empty() ? *name : std::string("unknown");
  HookList hooks;
  std::shared_ptr<spdlog::logger> result;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (auto* m = impl_->find(n)) return m->logger;
    auto handlers = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto forward = std::make_shared<RootForwardSink>();
    std::shared_ptr<spdlog::logger> logger = spdlog::get(n);
    bool propagate = true;
    if (logger) {
      // Code outside the manager created it: its handlers are replaced.
      propagate = false;
      for (const auto& s : logger->sinks())
        if (std::dynamic_pointer_cast<RootForwardSink>(s) && s->level() != spdlog::level::off) propagate = true;
      forward->set_owner(logger);
      logger->sinks().assign({handlers, forward});
    } else {
      logger = std::make_shared<spdlog::logger>(n, spdlog::sinks_init_list{handlers, forward});
      forward->set_owner(logger);
      logger->set_level(spdlog::level::trace);  // like an unset level: the root decides
      try {
        spdlog::register_logger(logger);
      } catch (const spdlog::spdlog_ex&) {
        // Registered by another thread meanwhile: keep ours unregistered but consistent.
      }
    }
    forward->set_level(propagate ? spdlog::level::trace : spdlog::level::off);
    impl_->loggers.push_back({n, logger, handlers, forward, propagate});
    result = logger;
    try {
      // Modules take their loggers while they are built: a log file that cannot be opened
      // leaves the logger without it instead of failing the module.
      impl_->configure(impl_->loggers.back(), hooks, /*keep_going=*/true);
    } catch (...) {
      error = std::current_exception();
    }
  }
  run_hooks(hooks);
  if (error) std::rethrow_exception(error);
  return result;
}

void LogManager::set_global_config(const GlobalConfigUpdate& update) {
  HookList hooks;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto& g = impl_->global;
    if (update.enabled) g.enabled = *update.enabled;
    if (update.level) g.level = update.level->resolve();
    if (update.output) g.output = update.output->resolve();
    if (update.file_path) g.file_path = *update.file_path;
    if (update.max_file_size) g.max_file_size = *update.max_file_size;
    if (update.backup_count) g.backup_count = *update.backup_count;
    try {
      for (auto& m : impl_->loggers) impl_->configure(m, hooks);
    } catch (...) {
      error = std::current_exception();
    }
  }
  run_hooks(hooks);
  if (error) std::rethrow_exception(error);
}

void LogManager::set_script_config(const std::string& script_name, const ScriptConfigUpdate& update) {
  HookList hooks;
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    core::Record* rec = impl_->script_record(script_name);
    if (!rec) {
      impl_->script_configs.emplace_back(script_name, core::Record::object());
      rec = &impl_->script_configs.back().second;
    }
    if (update.enabled) (*rec)["enabled"] = *update.enabled;
    if (update.level) (*rec)["level"] = std::string(to_value(update.level->resolve()));
    if (update.output) (*rec)["output"] = std::string(to_value(update.output->resolve()));
    if (update.file_path) (*rec)["file_path"] = *update.file_path;
    if (auto* m = impl_->find(script_name)) {
      try {
        impl_->configure(*m, hooks);
      } catch (...) {
        error = std::current_exception();
      }
    }
  }
  run_hooks(hooks);
  if (error) std::rethrow_exception(error);
}

core::Record LogManager::get_log_status() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  const auto& g = impl_->global;
  core::Record global = core::Record::object();
  global["enabled"] = g.enabled;
  global["level"] = std::string(to_value(g.level));
  global["output"] = std::string(to_value(g.output));
  global["file_path"] = g.file_path ? core::Record(*g.file_path) : core::Record(nullptr);
  global["max_file_size"] = g.max_file_size;
  global["backup_count"] = g.backup_count;
  core::Record scripts = core::Record::object();
  for (const auto& [n, rec] : impl_->script_configs) scripts[n] = rec;
  core::Record active = core::Record::array();
  for (const auto& m : impl_->loggers) active.push_back(m.name);
  core::Record status = core::Record::object();
  status["global_config"] = std::move(global);
  status["script_configs"] = std::move(scripts);
  status["active_loggers"] = std::move(active);
  status["log_directory"] = log_dir_.string();
  return status;
}

namespace {

struct timespec mtime_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw_errno(errno, "cannot read modification time", path);
  return st.st_mtim;
}

}  // namespace

std::vector<std::string> LogManager::list_log_files() const {
  if (log_dir_.empty() || !fs::exists(fs::symlink_status(log_dir_))) return {};
  std::vector<std::pair<std::string, struct timespec>> found;
  for (const auto& entry : fs::directory_iterator(log_dir_)) {
    const std::string file_name = entry.path().filename().string();
    if (file_name.size() >= 4 && file_name.compare(file_name.size() - 4, 4, ".log") == 0) {
      const fs::path full = log_dir_ / file_name;
      found.emplace_back(full.string(), mtime_of(full));
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.tv_sec != b.second.tv_sec) return a.second.tv_sec > b.second.tv_sec;
    return a.second.tv_nsec > b.second.tv_nsec;
  });
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (auto& f : found) paths.push_back(std::move(f.first));
  return paths;
}

int LogManager::clear_old_logs(int days) {
  std::function<std::chrono::system_clock::time_point()> clock;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    clock = impl_->clock;
  }
  const auto now = clock().time_since_epoch();
  const long double now_s = std::chrono::duration<long double>(now).count();
  const long double cutoff = now_s - static_cast<long double>(days) * 24 * 60 * 60;
  int count = 0;
  for (const auto& path : list_log_files()) {
    const struct timespec m = mtime_of(path);
    const long double mtime = static_cast<long double>(m.tv_sec) + static_cast<long double>(m.tv_nsec) / 1e9L;
    if (!(mtime < cutoff)) continue;
    if (::unlink(path.c_str()) == 0) {
      ++count;
    } else {
      const int err = errno;
      std::cout << "无法删除日志文件 " << path << ": " << core::errno_message(err) << std::endl;
    }
  }
  return count;
}

void LogManager::add_observer(std::shared_ptr<spdlog::sinks::sink> sink) {
  if (!sink) return;
  std::lock_guard<std::mutex> lock(impl_->mutex);
  {
    std::lock_guard<std::mutex> olock(observers().mutex);
    observers().sinks.push_back(sink);
  }
  // Loggers that currently output get it at once; the others at their next configuration.
  for (auto& m : impl_->loggers) {
    if (merge(impl_->global, impl_->script_record(m.name)).enabled) m.handlers->add_sink(sink);
  }
}

void LogManager::remove_observer(const std::shared_ptr<spdlog::sinks::sink>& sink) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  {
    std::lock_guard<std::mutex> olock(observers().mutex);
    auto& v = observers().sinks;
    v.erase(std::remove(v.begin(), v.end(), sink), v.end());
  }
  for (auto& m : impl_->loggers) m.handlers->remove_sink(sink);
}

void LogManager::set_clock(std::function<std::chrono::system_clock::time_point()> clock) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->clock = clock ? std::move(clock) : [] { return std::chrono::system_clock::now(); };
}

void LogManager::set_os_name(std::string os_name) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->os_name = std::move(os_name);
}

// ---------------------------------------------------------------------------------------
// Module functions

std::shared_ptr<spdlog::logger> get_logger(std::optional<std::string> name) {
  return LogManager::instance().get_logger(std::move(name));
}

void setup_global_logging(bool enabled, LevelArg level, OutputArg output, std::optional<std::string> file_path) {
  LogManager::instance().set_global_config(
      {.enabled = enabled, .level = std::move(level), .output = std::move(output), .file_path = std::move(file_path)});
}

void set_script_logging(const std::string& script_name, std::optional<bool> enabled, std::optional<LevelArg> level,
                        std::optional<OutputArg> output) {
  LogManager::instance().set_script_config(
      script_name, {.enabled = enabled, .level = std::move(level), .output = std::move(output)});
}

void enable_all_logs() { LogManager::instance().enable_all_logs(); }
void disable_all_logs() { LogManager::instance().disable_all_logs(); }

}  // namespace hand::lurvo
