/*
 * Collects log records in a sink that is registered with the logging manager for as long as the
 * capture lives, and answers queries from copies of them. Records arrive through sink_it_ on any
 * logging thread. They are appended under data_mutex_ and wake any thread blocked in wait_for.
 * Every other query copies the list first, so the search runs without holding the lock while new
 * records keep arriving.
 */
#include "tests/support/log_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <spdlog/sinks/base_sink.h>

#include "hand/lurvo.hpp"

namespace hand::testing {

// The base sink's own mutex is a null one, so data_mutex_ alone keeps concurrent writers and
// readers apart.
class LogCapture::Sink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  std::vector<LogRecord> snapshot() const {
    std::lock_guard<std::mutex> lock(data_mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(data_mutex_);
    records_.clear();
  }
  bool wait_for(std::string_view line, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(data_mutex_);
    // The predicate is checked before the first wait, so a line captured earlier returns true at
    // once. It is checked again after each appended record.
    return changed_.wait_for(lock, timeout, [&] {
      return std::any_of(records_.begin(), records_.end(), [&](const LogRecord& r) { return r.line() == line; });
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    LogRecord record{std::string(msg.logger_name.data(), msg.logger_name.size()),
                     std::string(hand::lurvo::python_level_name(msg.level)),
                     std::string(msg.payload.data(), msg.payload.size())};
    {
      std::lock_guard<std::mutex> lock(data_mutex_);
      records_.push_back(std::move(record));
    }
    // Notified after the lock is released, so a woken waiter can take it straight away.
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  mutable std::mutex data_mutex_;
  mutable std::condition_variable changed_;
  std::vector<LogRecord> records_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  // Trace lets every record the loggers emit through, so filtering is left to each logger's own
  // level.
  sink_->set_level(spdlog::level::trace);
  hand::lurvo::LogManager::instance().add_observer(sink_);
}

LogCapture::~LogCapture() { hand::lurvo::LogManager::instance().remove_observer(sink_); }

std::vector<LogRecord> LogCapture::records() const { return sink_->snapshot(); }

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  for (const auto& r : sink_->snapshot()) out.push_back(r.line());
  return out;
}

std::vector<std::string> LogCapture::messages(std::string_view logger) const {
  std::vector<std::string> out;
  for (const auto& r : sink_->snapshot())
    if (r.logger == logger) out.push_back(r.message);
  return out;
}

bool LogCapture::contains(std::string_view line) const {
  const auto all = sink_->snapshot();
  return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) { return r.line() == line; });
}

bool LogCapture::contains_message(std::string_view logger, std::string_view fragment) const {
  const auto all = sink_->snapshot();
  return std::any_of(all.begin(), all.end(), [&](const LogRecord& r) {
    return r.logger == logger && r.message.find(fragment) != std::string::npos;
  });
}

bool LogCapture::wait_for(std::string_view line, std::chrono::milliseconds timeout) const {
  return sink_->wait_for(line, timeout);
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace hand::testing
