// The logging manager's sinks: the line format, the observer list, the size-rotating log file
// that every logger writing one file shares, and the forwarding of records to the framework's
// root logger (with Python's last-resort handler while nobody configured the root).
#include "hand/internal/lurvo_sinks.hpp"
#include "hand/lurvo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace hand::lurvo {

namespace fs = std::filesystem;

using detail::make_line_formatter;
using detail::observers;
using detail::spdlogs_own_logger;
using detail::SpdlogsOwnLogger;
using detail::throw_errno;

// ---------------------------------------------------------------------------------------
// Line format: "%(asctime)s - %(name)s - %(levelname)s - %(message)s"

namespace {

/// Writes Python's level name of the record (spdlog's own names are "warning", "error", ...).
class PythonLevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const auto text = python_level_name(msg.level);
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<PythonLevelFlag>(); }
};

}  // namespace

namespace detail {

std::unique_ptr<spdlog::formatter> make_line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<PythonLevelFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return formatter;
}

// ---------------------------------------------------------------------------------------
// Observers (test capture and the like), shared by the manager and the root forwarding sink.

Observers& observers() {
  static Observers o;
  return o;
}

std::vector<std::shared_ptr<spdlog::sinks::sink>> observer_snapshot() {
  std::lock_guard<std::mutex> lock(observers().mutex);
  return observers().sinks;
}

[[noreturn]] void throw_errno(int err, const std::string& what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// RotatingFileSink

RotatingFileSink::RotatingFileSink(fs::path path, std::int64_t max_bytes, std::int64_t backup_count)
    : path_(std::move(path)), max_bytes_(max_bytes), backup_count_(backup_count) {
  fd_ = open_file();
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  set_formatter_(make_line_formatter());
}

RotatingFileSink::~RotatingFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

int RotatingFileSink::open_file() const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw_errno(errno, "cannot open log file", path_);
  return fd;
}

void RotatingFileSink::reopen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (successor_) return;  // the file is its successor's now
  const int fd = open_file();
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

void RotatingFileSink::set_limits(std::int64_t max_bytes, std::int64_t backup_count) {
  std::lock_guard<std::mutex> lock(mutex_);
  max_bytes_ = max_bytes;
  backup_count_ = backup_count;
}

void RotatingFileSink::hand_over_to(std::shared_ptr<RotatingFileSink> successor) {
  if (!successor || successor.get() == this) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Locks are taken from the older sink to the newer one only, so no two threads wait on
  // each other. The successor's size count starts from what this sink wrote last.
  successor->reopen();
  successor_ = std::move(successor);
}

void RotatingFileSink::rotate(const fs::path& source, const fs::path& dest) {
  if (fs::exists(source)) fs::rename(source, dest);
}

void RotatingFileSink::roll_over() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // Reopen the file whatever happens below, so one failed rename does not silence the sink.
  struct Reopen {
    RotatingFileSink* self;
    ~Reopen() {
      try {
        self->fd_ = self->open_file();
        struct stat st {};
        self->size_ = ::fstat(self->fd_, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
      } catch (...) {
        self->fd_ = -1;
      }
    }
  } reopen{this};
  const std::int64_t backups = backup_count_;
  if (backups > 0) {
    const std::string base = path_.string();
    for (std::int64_t i = backups - 1; i > 0; --i) {
      const fs::path src = fmt::format("{}.{}", base, i);
      const fs::path dst = fmt::format("{}.{}", base, i + 1);
      if (fs::exists(src)) {
        if (fs::exists(dst)) fs::remove(dst);
        fs::rename(src, dst);
      }
    }
    const fs::path first = base + ".1";
    if (fs::exists(first)) fs::remove(first);
    rotate(path_, first);
  }
}

void RotatingFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  if (successor_) {
    successor_->log(msg);
    return;
  }
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  const auto len = static_cast<std::int64_t>(line.size());
  const std::int64_t max_bytes = max_bytes_;
  if (max_bytes > 0 && size_ + len >= max_bytes) {
    // Like Python: never roll over something that exists but is not a regular file.
    std::error_code ec;
    const auto status = fs::status(path_, ec);
    if (ec || !fs::exists(status) || fs::is_regular_file(status)) roll_over();
  }
  if (fd_ < 0) fd_ = open_file();
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno(errno, "cannot write log file", path_);
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  size_ += len;
}

// ---------------------------------------------------------------------------------------
// Root forwarding

namespace {

/// spdlog's own default logger as spdlog makes it: no name, level info, one colour sink on
/// standard output at level trace.
bool looks_like_spdlogs_own(const spdlog::logger& logger) {
  const auto& sinks = logger.sinks();
  return logger.name().empty() && logger.level() == spdlog::level::info && sinks.size() == 1 &&
         sinks.front()->level() == spdlog::level::trace &&
         dynamic_cast<const spdlog::sinks::ansicolor_stdout_sink_mt*>(sinks.front().get()) != nullptr;
}

}  // namespace

namespace detail {

const SpdlogsOwnLogger& spdlogs_own_logger() {
  static const SpdlogsOwnLogger own = [] {
    SpdlogsOwnLogger found;
    auto root = spdlog::default_logger();
    if (root && looks_like_spdlogs_own(*root)) {
      found.logger = root;
      found.sink = root->sinks().front().get();
    }
    return found;
  }();
  return own;
}

}  // namespace detail

namespace {

/// True while `root` is spdlog's own default logger with its sink list, its sink's level and
/// its level as spdlog made them: nobody configured the framework's root.
bool unconfigured_root(const spdlog::logger& root) {
  const SpdlogsOwnLogger& own = spdlogs_own_logger();
  const auto logger = own.logger.lock();
  return logger.get() == &root && looks_like_spdlogs_own(root) && root.sinks().front().get() == own.sink;
}

/// Python's last-resort handler: WARNING and above on standard error, message only.
spdlog::sinks::sink& last_resort() {
  static const std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink = [] {
    auto s = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    s->set_pattern("%v");
    s->set_level(spdlog::level::warn);
    return s;
  }();
  return *sink;
}

}  // namespace

void RootForwardSink::set_owner(const std::shared_ptr<spdlog::logger>& owner) { owner_ = owner; }

bool RootForwardSink::owner_has_handlers() const {
  const auto owner = owner_.lock();
  if (!owner) return false;
  for (const auto& sink : owner->sinks())
    if (!dynamic_cast<const RootForwardSink*>(sink.get())) return true;
  return false;
}

void RootForwardSink::sink_it_(const spdlog::details::log_msg& msg) {
  auto root = spdlog::default_logger();
  if (!root || !root->should_log(msg.level)) return;
  if (unconfigured_root(*root)) {
    // Nobody configured the root: only a record of a logger without handlers of its own
    // falls to the last resort, as in Python's logging; nothing goes to standard output.
    if (last_resort().should_log(msg.level) && !owner_has_handlers()) last_resort().log(msg);
  } else {
    for (auto& sink : root->sinks()) {
      if (sink.get() != this && sink->should_log(msg.level)) sink->log(msg);
    }
  }
  std::vector<std::shared_ptr<spdlog::sinks::sink>> watchers;
  {
    std::lock_guard<std::mutex> lock(observers().mutex);
    watchers = observers().sinks;
  }
  for (auto& sink : watchers)
    if (sink->should_log(msg.level)) sink->log(msg);
}

bool RootForwardSink::would_forward(spdlog::level::level_enum level) const {
  if (!should_log(level)) return false;
  auto root = spdlog::default_logger();
  if (!root || !root->should_log(level)) return false;
  if (unconfigured_root(*root)) {
    if (last_resort().should_log(level) && !owner_has_handlers()) return true;
  } else {
    for (const auto& sink : root->sinks()) {
      if (sink.get() != this && sink->should_log(level)) return true;
    }
  }
  std::lock_guard<std::mutex> lock(observers().mutex);
  for (const auto& sink : observers().sinks)
    if (sink->should_log(level)) return true;
  return false;
}

bool would_log(const spdlog::logger& logger, spdlog::level::level_enum level) {
  if (logger.should_backtrace()) return true;
  if (!logger.should_log(level)) return false;
  for (const auto& sink : logger.sinks()) {
    if (const auto* forward = dynamic_cast<const RootForwardSink*>(sink.get())) {
      if (forward->would_forward(level)) return true;
    } else if (sink->should_log(level)) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<spdlog::logger> framework_logger(const std::string& name) {
  (void)spdlogs_own_logger();
  if (auto existing = spdlog::get(name)) return existing;
  auto forward = std::make_shared<RootForwardSink>();
  auto logger = std::make_shared<spdlog::logger>(name, forward);
  forward->set_owner(logger);
  logger->set_level(spdlog::level::trace);
  try {
    spdlog::register_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
    throw;
  }
  return logger;
}

}  // namespace hand::lurvo
