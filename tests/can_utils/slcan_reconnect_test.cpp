// The SLCAN command exchange across a reconnect, against the simulated adapter on a
// pseudo-terminal: the new connection owes nothing of the old one. A reply the old connection
// still awaited, frames queued behind an awaited reply, a response read that was waiting, a line
// that a failed write cut short: none of them reaches the new connection or holds its frames up.
// Frames queued behind an await go out as soon as it ends, also when it ends without its reply (a
// lost reply, a reconnect). And without feedback mode, a line cut short costs the writes after it
// exactly one CR.

#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/lurvo.hpp"
#include "sim/slcan_adapter.hpp"
#include "tests/can_utils/slcan_exchange_fixture.hpp"
#include "tests/support/stall_meter.hpp"

namespace slcan_exchange_test {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Holds the thread that logs a chosen message through a logger, inside that call, until the test
// lets it go: the test then knows where that thread is. A sender of the driver logs "Sent command:
// '<line>\r'" once its line is written and the await of its reply is set up, before it waits.
// The sink sits on the logger itself, beside the sinks the logging manager keeps (which it leaves
// alone), and holds no lock while the thread waits, so other threads log on meanwhile. A logger's
// sink list may change only while no thread logs through it: set the hold up before the driver
// exists, and let it go after the driver is gone. A thread is held at most a minute, so that a
// fault fails the test instead of hanging it.
class HeldLogCall {
 public:
  HeldLogCall(const std::string& logger, std::string message)
      : logger_(hand::lurvo::get_logger(logger)), sink_(std::make_shared<Sink>(std::move(message))) {
    logger_->sinks().push_back(sink_);
  }
  ~HeldLogCall() {
    sink_->release();
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  HeldLogCall(const HeldLogCall&) = delete;
  HeldLogCall& operator=(const HeldLogCall&) = delete;

  /// Waits until a thread logs the message (true), at most `limit`.
  bool wait_reached(std::chrono::milliseconds limit) const { return sink_->wait_reached(limit); }
  /// The thread held (or let go), once one has logged the message.
  std::thread::id held_thread() const { return sink_->held_thread(); }
  /// A thread is held in its call now.
  bool holding() const { return sink_->holding(); }
  /// Lets the held thread go on (and any later one pass).
  void release() { sink_->release(); }

 private:
  class Sink final : public spdlog::sinks::sink {
   public:
    explicit Sink(std::string message) : message_(std::move(message)) {}
    void log(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()) != message_) return;
      std::unique_lock lock(mx_);
      if (reached_) return;  // the first call only
      reached_ = true;
      holding_ = true;
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::minutes(1), [this] { return released_; });
      holding_ = false;
    }
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

    bool wait_reached(std::chrono::milliseconds limit) const {
      std::unique_lock lock(mx_);
      return cv_.wait_for(lock, limit, [this] { return reached_; });
    }
    std::thread::id held_thread() const {
      std::lock_guard lock(mx_);
      return thread_;
    }
    bool holding() const {
      std::lock_guard lock(mx_);
      return holding_;
    }
    void release() {
      {
        std::lock_guard lock(mx_);
        released_ = true;
      }
      cv_.notify_all();
    }

   private:
    const std::string message_;
    mutable std::mutex mx_;
    mutable std::condition_variable cv_;
    bool reached_ = false;    // guarded by mx_
    bool holding_ = false;    // guarded by mx_
    bool released_ = false;   // guarded by mx_
    std::thread::id thread_;  // guarded by mx_
  };

  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

// One frame sent on a thread of its own, whose sender `hold` holds once the frame is written (see
// HeldLogCall, which is set up before the driver). However the test ends, the sender is let go and
// has returned before the driver goes: declare it after the driver.
class HeldSender {
 public:
  HeldSender(HeldLogCall& hold, SLCAN& driver, std::uint32_t id, const Bytes& data)
      : hold_(hold), thread_([this, &driver, id, data] {
          sent_ = timed_send(driver, id, data);
          done_.store(true);
        }) {}
  ~HeldSender() {
    hold_.release();
    if (thread_.joinable()) thread_.join();
  }
  HeldSender(const HeldSender&) = delete;
  HeldSender& operator=(const HeldSender&) = delete;

  /// The sender's thread, until it has returned.
  std::thread::id thread_id() const { return thread_.get_id(); }
  /// The send has returned.
  bool done() const { return done_.load(); }
  /// Lets the sender go on, and waits at most `limit` for it to return: true once it has.
  bool let_go(Clock::duration limit) {
    hold_.release();
    const auto until = Clock::now() + limit;
    while (!done_.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    if (!done_.load()) return false;
    thread_.join();
    return true;
  }
  /// The send, once it has returned.
  const Sent& sent() const { return sent_; }

 private:
  HeldLogCall& hold_;
  Sent sent_;
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it uses the members above
};

// Holds a chosen thread of this process wherever it is, until the test lets it go: a signal sent
// to that thread alone runs a handler that waits there. A thread asleep in a wait is held inside
// it: whatever wakes it meanwhile, it looks at what woke it only once it is let go. The handler
// holds a thread at most a minute, so that a fault fails the test instead of hanging it. One hold
// at a time. The handler stays installed once the hold is gone, and then returns at once: a signal
// that came late holds nothing.
class SignalHold {
 public:
  SignalHold() {
    release_.store(true);
    struct sigaction action {};
    action.sa_handler = &SignalHold::on_signal;
    sigemptyset(&action.sa_mask);
    installed_ = ::sigaction(kSignal, &action, nullptr) == 0;
  }
  ~SignalHold() {
    release();
    const auto until = Clock::now() + 70s;
    while (inside_.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  SignalHold(const SignalHold&) = delete;
  SignalHold& operator=(const SignalHold&) = delete;

  /// Holds thread `tid`: true once it is held, within `limit`.
  bool hold(pid_t tid, std::chrono::milliseconds limit) {
    if (!installed_) return false;
    release_.store(false);
    if (::syscall(SYS_tgkill, ::getpid(), tid, kSignal) != 0) return false;
    const auto until = Clock::now() + limit;
    while (!inside_.load()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  /// A thread is held now.
  bool holding() const { return inside_.load(); }
  /// Lets the held thread go on.
  void release() { release_.store(true); }

 private:
  static constexpr int kSignal = SIGUSR2;
  // Only what is safe in a signal handler: lock-free atomics and nanosleep.
  static void on_signal(int) {
    const int saved = errno;
    inside_.store(true);
    const timespec step{0, 1'000'000};
    for (int i = 0; i < 60'000 && !release_.load(); ++i) ::nanosleep(&step, nullptr);
    inside_.store(false);
    errno = saved;
  }
  static inline std::atomic<bool> release_{true};
  static inline std::atomic<bool> inside_{false};
  bool installed_ = false;
};

// The adapter has taken the open command, the last one of a connection.
bool took_open(const SlcanAdapter& adapter) {
  return adapter.wait_until(
      [](const std::vector<std::string>& lines) { return !lines.empty() && lines.back().starts_with("O"); }, 5s);
}

class SlcanReconnect : public SlcanExchange {
 protected:
  // Disconnects the driver (where it is still connected) and connects it again at once, to the
  // same adapter; true once it connected with feedback mode and the version query answered. On a
  // loaded machine a reply to the connection's commands may come after their time-out: the
  // connection is made again then (at most ten times), as `connected` does.
  bool reconnect(SLCAN& driver) {
    for (int attempt = 0; attempt < 10; ++attempt) {
      const std::size_t before = logs.messages(kLogger).size();
      driver.disconnect();
      try {
        driver.connect();
      } catch (const std::exception& e) {
        std::printf("reconnect %d failed: %s\n", attempt, e.what());
        continue;
      }
      if (!took_open(*sim)) continue;
      const auto messages = logs.messages(kLogger);
      const auto from = messages.begin() + static_cast<std::ptrdiff_t>(std::min(before, messages.size()));
      if (std::find(from, messages.end(), "Command 'MF' succeeded") != messages.end() &&
          std::find(from, messages.end(), "SLCAN version: 100") != messages.end()) {
        return true;
      }
    }
    return false;
  }

  // What the test let go at `released` returned (at `end`) within `bound`, or later where the stall
  // measured over that span covers the whole time it took.
  static void expect_returned_at_once(const std::string& what, Clock::time_point released, Clock::time_point end,
                                      Clock::duration bound, const StallMeter& meter) {
    if (end - released < bound) return;
    EXPECT_TRUE(stall_covers(meter, released, end, end - released - kIdleReply))
        << what << " returned " << seconds_of(end - released) << " s after it was let go, "
        << seconds_of(meter.stalled(released, end)) << " s stalled";
  }

  // The frame was acknowledged for its own line within `timeout`, or (on a loaded machine) later
  // or not at all where the stall measured over its send covers the whole time it took: a frame
  // held up for seconds by a reply the old connection owed is not excused by a short stall.
  void expect_acknowledged_in_time(const Sent& sent, Clock::duration timeout, const StallMeter& meter) {
    EXPECT_EQ(sent.error, "") << sent.line;
    const bool acknowledged = logs.contains_message(kLogger, "Command '" + sent.line + "' succeeded");
    const auto took = sent.end - sent.start;
    if (acknowledged && took < timeout) return;
    EXPECT_TRUE(stall_covers(meter, sent.start, sent.end, std::max<Clock::duration>(took, timeout) - kIdleReply))
        << sent.line << (acknowledged ? " acknowledged" : " not acknowledged") << " after "
        << seconds_of(sent.end - sent.start) << " s: " << adapter_timing(*sim, meter, sent.line, sent.start, sent.end);
  }
};

// A version query that the adapter leaves unanswered, then a reconnect at once: the first frame
// that waits on the new connection gets its own acknowledgement within its own time-out. The new
// connection owes the old query nothing; a reply queue that kept the query's entry over the
// reconnect held the frame back until the query's late limit (five time-outs from its write) had
// passed, as if its version line could still come (3.8 s for a time-out of 1 s).
TEST_F(SlcanReconnect, AReplyTheOldConnectionStillOwedDoesNotHoldUpTheFirstFrame) {
  constexpr double kTimeout = 1.0;
  constexpr auto kTimeoutSpan = 1000ms;
  auto driver = connected(kTimeout);
  sim->set_line_reply("V", std::nullopt);
  std::optional<std::string> version = "not returned";
  try {
    version = driver->_send_command("V");
  } catch (const std::exception& e) {
    ADD_FAILURE() << "V threw " << e.what();
  }
  EXPECT_EQ(version, std::nullopt);
  sim->clear_replies();
  ASSERT_TRUE(reconnect(*driver)) << "feedback mode in ten connections";
  const StallMeter meter;
  const Sent sent = timed_send(*driver, 0x300, Bytes{1});
  expect_acknowledged_in_time(sent, kTimeoutSpan, meter);
  driver->disconnect();
}

// A frame awaits its reply (the adapter withholds it), and two frames sent meanwhile without
// waiting queue behind it, to go out once that await ends. Its sender is held after its write,
// before its wait, across a disconnect and a connect, then let go. The queued frames belong to the
// old connection and never reach the adapter (a driver that kept them wrote them on the new
// connection as soon as the old await ended). The held sender gets no reply from the new
// connection, and returns at once; a frame sent on the new connection afterwards is acknowledged
// for its own line.
TEST_F(SlcanReconnect, FramesQueuedBehindAnAwaitedReplyNeverReachTheNewConnection) {
  constexpr double kTimeout = 5.0;  // a sender still waiting for the old reply would be seen
  constexpr auto kTimeoutSpan = 5000ms;
  constexpr auto kWellInside = 1000ms;
  const std::string awaited = frame_line(0x200, Bytes{1});
  const std::vector<std::string> queued{frame_line(0x210, Bytes{2}), frame_line(0x211, Bytes{3})};
  HeldLogCall hold(kLogger, "Sent command: '" + awaited + "\\r'");
  auto driver = connected(kTimeout);
  sim->set_line_reply(awaited, std::nullopt);
  HeldSender sender(hold, *driver, 0x200, Bytes{1});
  ASSERT_TRUE(hold.wait_reached(10s)) << "the sender did not log the write of its frame";
  EXPECT_EQ(hold.held_thread(), sender.thread_id());
  for (const auto& line : queued) EXPECT_EQ(driver->_send_command(line, false), std::nullopt) << line;
  driver->disconnect();
  // The disconnect wrote "C" behind everything written before it: the two frames were queued.
  ASSERT_TRUE(sim->wait_until(
      [](const std::vector<std::string>& lines) { return std::find(lines.begin(), lines.end(), "C") != lines.end(); },
      10s));
  EXPECT_EQ(sim->commands(), (std::vector<std::string>{awaited, "C"}));
  ASSERT_TRUE(reconnect(*driver)) << "feedback mode in ten connections";
  // Still held where it was: its wait has not begun.
  ASSERT_TRUE(hold.holding());
  ASSERT_FALSE(sender.done());
  const StallMeter meter;
  const auto released = Clock::now();
  ASSERT_TRUE(sender.let_go(2 * kTimeoutSpan)) << "the held sender did not return within two time-outs";
  EXPECT_EQ(sender.sent().error, "");
  EXPECT_FALSE(logs.contains_message(kLogger, "Command '" + awaited + "' succeeded"));
  expect_returned_at_once("the held sender", released, sender.sent().end, kWellInside, meter);
  const Sent next = timed_send(*driver, 0x300, Bytes{4});
  expect_acknowledged_in_time(next, kTimeoutSpan, meter);
  const auto lines = sim->commands();
  driver->disconnect();
  EXPECT_THAT(lines, Contains(next.line));
  for (const auto& line : queued) EXPECT_THAT(lines, Not(Contains(line))) << line << " reached the adapter";
}

// A frame awaits its reply, and a frame sent meanwhile without waiting is queued behind it, to go
// out once that await ends. Here the await ends without its reply, in one of two ways: the adapter
// never answers and the await times out; or the awaiting sender is held after its write, before its
// wait, across a disconnect and a connect, and the frame is queued on the new connection, behind
// the old await, which ends as soon as its sender goes on. Either way the queued frame reaches the
// adapter as soon as the await has ended, and a frame sent afterwards is acknowledged for its own
// line. (A driver that sent what was queued only once a reply came left the frame unsent until a
// later command was answered: never, where none follows.)
TEST_F(SlcanReconnect, AFrameQueuedBehindAnAwaitThatEndsWithoutItsReplyGoesOutWhenItEnds) {
  enum class End { kReplyLost, kReconnect };
  struct Case {
    End end;
    double timeout;  // in the reconnect, long enough that a sender still waiting would be seen
    const char* name;
  };
  constexpr auto kWellInside = 500ms;
  // One case: a failed assertion ends the case, and the next one runs.
  const auto run = [&](const Case& c) {
    const auto timeout_span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.timeout));
    const std::string awaited = frame_line(0x220, Bytes{1});
    const std::string queued = frame_line(0x221, Bytes{2});
    HeldLogCall hold(kLogger, "Sent command: '" + awaited + "\\r'");
    auto driver = connected(c.timeout);
    sim->set_line_reply(awaited, std::nullopt);
    HeldSender sender(hold, *driver, 0x220, Bytes{1});
    ASSERT_TRUE(hold.wait_reached(10s)) << "the sender did not log the write of its frame";
    EXPECT_EQ(hold.held_thread(), sender.thread_id());
    if (c.end == End::kReconnect) {
      ASSERT_TRUE(reconnect(*driver)) << "feedback mode in ten connections";
      // Still held where it was: its wait has not begun.
      ASSERT_TRUE(hold.holding());
      ASSERT_FALSE(sender.done());
      sim->clear_log();
    }
    EXPECT_EQ(driver->_send_command(queued, false), std::nullopt);
    // Queued behind the await: its write was not logged.
    ASSERT_FALSE(logs.contains_message(kLogger, "Sent command: '" + queued + "\\r'")) << "written at once";
    const StallMeter meter;
    const auto released = Clock::now();
    ASSERT_TRUE(sender.let_go(2 * timeout_span)) << "the held sender did not return within two time-outs";
    const Clock::time_point sender_end = sender.sent().end;
    EXPECT_EQ(sender.sent().error, "");
    EXPECT_FALSE(logs.contains_message(kLogger, "Command '" + awaited + "' succeeded"));
    if (c.end == End::kReconnect) expect_returned_at_once("the held sender", released, sender_end, kWellInside, meter);
    // The sender's await ended before it returned: the frame goes out then.
    ASSERT_TRUE(sim->wait_until(
        [&](const std::vector<std::string>& lines) {
          return std::find(lines.begin(), lines.end(), queued) != lines.end();
        },
        5s))
        << "the queued frame did not reach the adapter within 5 s after its await ended";
    const auto log = sim->log();
    const auto got = std::find_if(log.begin(), log.end(), [&](const hand::sim::SimLogEntry& entry) {
      return entry.direction == hand::sim::SimLogEntry::Direction::FromHost && entry.text == queued;
    });
    ASSERT_NE(got, log.end());
    if (got->time - sender_end >= kWellInside) {
      EXPECT_TRUE(stall_covers(meter, sender_end, got->time, got->time - sender_end - kIdleReply))
          << "the queued frame reached the adapter " << seconds_of(got->time - sender_end)
          << " s after its await ended, " << seconds_of(meter.stalled(sender_end, got->time)) << " s stalled";
    }
    const auto expected =
        c.end == End::kReplyLost ? std::vector<std::string>{awaited, queued} : std::vector<std::string>{queued};
    EXPECT_EQ(sim->commands(), expected);
    const Sent next = timed_send(*driver, 0x300, Bytes{4});
    expect_acknowledged_in_time(next, timeout_span, meter);
    driver->disconnect();
  };
  for (const Case& c : {Case{End::kReplyLost, 1.0, "reply lost"}, Case{End::kReconnect, 5.0, "reconnect"}}) {
    SCOPED_TRACE(c.name);
    run(c);
  }
}

// A response read waits for the next reply line, and its thread is held inside that wait (asleep,
// settled) across a disconnect and a connect, then let go. A reconnect ends the waits of the old
// connection's commands, the read's among them: the read returns at once without a line, and a
// frame sent on the new connection as the read's thread goes on is acknowledged at once. (A driver
// that left the read's wait to its own deadline kept the read, and the turn it holds, until then:
// the frame waited for it too.)
TEST_F(SlcanReconnect, AResponseReadWaitingAcrossAReconnectEndsWhenItsThreadGoesOn) {
  constexpr double kTimeout = 2.0;
  constexpr double kReadTimeout = 10.0;  // a read left to its own deadline would be seen
  constexpr auto kReadTimeoutSpan = 10000ms;
  constexpr auto kWellInside = 1000ms;
  auto driver = connected(kTimeout);
  SignalHold hold;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> read_done{false};
  std::optional<std::string> read = "not returned";
  std::string read_error;
  Clock::time_point read_end{};
  std::thread reader([&] {
    tid.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    try {
      read = driver->_read_response(kReadTimeout);
    } catch (const std::exception& e) {
      read_error = e.what();
    }
    read_end = Clock::now();
    read_done = true;
  });
  // However the test ends, the reader is let go and has returned before the driver goes.
  struct LetGo {
    SignalHold& hold;
    std::thread& thread;
    ~LetGo() {
      hold.release();
      if (thread.joinable()) thread.join();
    }
  } let_go{hold, reader};
  while (tid.load() == 0) std::this_thread::yield();
  ASSERT_GE(ThreadView(tid.load()).settled(), 0) << "the read did not settle in its wait";
  ASSERT_FALSE(read_done.load());
  ASSERT_TRUE(hold.hold(tid.load(), 10s)) << "the read's thread was not held";
  ASSERT_TRUE(reconnect(*driver)) << "feedback mode in ten connections";
  // Held all along: the read did not see the old connection end.
  ASSERT_TRUE(hold.holding());
  ASSERT_FALSE(read_done.load());
  const StallMeter meter;
  const auto released = Clock::now();
  hold.release();
  const Sent next = timed_send(*driver, 0x300, Bytes{5});
  const auto until = released + 2 * kReadTimeoutSpan;
  while (!read_done.load() && Clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(read_done.load()) << "the read did not return within two of its time-outs";
  reader.join();
  EXPECT_EQ(read_error, "");
  EXPECT_EQ(read, std::nullopt);
  expect_returned_at_once("the read", released, read_end, kWellInside, meter);
  expect_acknowledged_in_time(next, kWellInside, meter);
  driver->disconnect();
}

// A frame's write times out after three of its bytes went out, and the driver reconnects: the
// disconnect's "C" ends that part (the adapter gets the two joined, and refuses the line). The
// first frame on the new connection reaches the adapter as its own line alone: no CR goes in front
// of it to end a part that the old connection left, which the adapter would take for an empty
// command of its own. (A driver that kept the cut line over the reconnect wrote that CR, and a
// version query to keep the replies apart.) The connection is made again only once the adapter has
// read the joined line: connecting discards what the adapter has not read yet of the old
// connection's bytes, among them those it fills the pseudo-terminal with to cut the write, and
// would then skip the new connection's bytes in their place.
TEST_F(SlcanReconnect, ALineCutBeforeAReconnectCostsTheNewConnectionNoCR) {
  constexpr double kTimeout = 0.5;  // also the write time-out
  constexpr auto kTimeoutSpan = 500ms;
  auto driver = connected(kTimeout);
  const std::string cut = frame_line(0x330, Bytes{0});
  sim->cut_next_write(3);
  EXPECT_EQ(send(*driver, 0x330, Bytes{0}), "Write timeout");
  sim->resume_input();
  driver->disconnect();
  const std::string joined = cut.substr(0, 3) + "C";
  ASSERT_TRUE(sim->wait_until(
      [&](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), joined) != lines.end();
      },
      10s))
      << "the adapter did not get the part of the cut line joined with the disconnect's C";
  EXPECT_EQ(sim->commands(), std::vector<std::string>{joined});
  ASSERT_TRUE(reconnect(*driver)) << "feedback mode in ten connections";
  sim->clear_log();
  const StallMeter meter;
  const Sent next = timed_send(*driver, 0x331, Bytes{1});
  EXPECT_TRUE(sim->wait_until(
      [&](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), next.line) != lines.end();
      },
      10s));
  const auto lines = sim->commands();
  driver->disconnect();
  EXPECT_EQ(lines, std::vector<std::string>{next.line});
  expect_acknowledged_in_time(next, kTimeoutSpan, meter);
}

// Without feedback mode frames are written without waiting, and no reply is registered for them.
// A frame's write times out after three of its bytes went out, and three frames follow: the first
// of them starts with the one CR that ends the part, the two after it with none. The adapter gets
// the part and the three frames, each as a line of its own, and no empty line. (A driver that still
// took the line for cut once its CR was written started every later write with a CR.)
TEST_F(SlcanExchange, WithoutFeedbackACutLineCostsOneCRBeforeTheNextWriteOnly) {
  sim = std::make_unique<SlcanAdapter>(hand::sim::SlcanAdapterOptions{.ack_mode = hand::sim::AckMode::AfterFeedback});
  DriverOptions options;
  options.port = sim->device_path();
  options.timeout = 0.5;  // also the write time-out
  options.enable_feedback = false;
  SLCAN driver(options);
  driver.connect();
  ASSERT_TRUE(took_open(*sim));
  sim->clear_log();
  const std::string cut = frame_line(0x340, Bytes{0});
  sim->cut_next_write(3);
  EXPECT_EQ(send(driver, 0x340, Bytes{0}), "Write timeout");
  sim->resume_input();
  std::vector<std::string> expected{cut.substr(0, 3)};
  for (std::uint8_t i = 1; i <= 3; ++i) {
    EXPECT_EQ(send(driver, 0x340 + i, Bytes{i}), "") << int{i};
    expected.push_back(frame_line(0x340 + i, Bytes{i}));
  }
  EXPECT_TRUE(sim->wait_until(
      [&](const std::vector<std::string>& lines) {
        return std::find(lines.begin(), lines.end(), expected.back()) != lines.end();
      },
      10s));
  const auto lines = sim->commands();
  driver.disconnect();
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace slcan_exchange_test
