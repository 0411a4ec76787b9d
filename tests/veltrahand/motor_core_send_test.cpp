// Tests of the motor driver's send path on an in-memory port: the line settings, the retries
// of a failed write (discarding what a failed attempt left), retries that give way to an
// emergency stop or a disconnect, and a close that fails.

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "hand/platform/serial_port.hpp"
#include "tests/support/stall_meter.hpp"
#include "tests/veltrahand/motor_core_test_util.hpp"

namespace {

using namespace motor_core_test;

// ---------------------------------------------------------------------------------------------
// Send path retries and close failures on an in-memory port
// ---------------------------------------------------------------------------------------------

// A port whose writes fail as scripted; reads wait a little and return nothing.
class FakePort : public hand::platform::SerialPort {
 public:
  struct Script {
    std::mutex mx;
    std::vector<std::function<void()>> write_failures;    // consumed one per write attempt
    std::vector<std::function<void()>> discard_failures;  // consumed one per output discard
    std::vector<Bytes> written;
    int attempts = 0;
    int output_resets = 0;
    bool fail_close = false;
    bool open = true;
  };
  explicit FakePort(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  const std::string& name() const override { return name_; }
  bool is_open() const override {
    std::lock_guard lock(script_->mx);
    return script_->open;
  }
  void close() override {
    std::lock_guard lock(script_->mx);
    script_->open = false;
    if (script_->fail_close) throw hand::platform::SerialError("close failed");
  }
  std::size_t in_waiting() override { return 0; }
  Bytes read(std::size_t) override {
    std::this_thread::sleep_for(5ms);
    return {};
  }
  Bytes read_until(std::uint8_t, std::size_t) override { return {}; }
  std::size_t write(std::span<const std::uint8_t> data) override {
    std::function<void()> failure;
    {
      std::lock_guard lock(script_->mx);
      ++script_->attempts;
      if (!script_->write_failures.empty()) {
        failure = script_->write_failures.front();
        script_->write_failures.erase(script_->write_failures.begin());
      }
    }
    if (failure) failure();
    std::lock_guard lock(script_->mx);
    script_->written.emplace_back(data.begin(), data.end());
    return data.size();
  }
  void flush() override {}
  void reset_input_buffer() override {}
  void reset_output_buffer() override {
    std::function<void()> failure;
    {
      std::lock_guard lock(script_->mx);
      ++script_->output_resets;
      if (!script_->discard_failures.empty()) {
        failure = script_->discard_failures.front();
        script_->discard_failures.erase(script_->discard_failures.begin());
      }
    }
    if (failure) failure();
  }
  hand::platform::Timeout timeout() const override { return 0.05; }
  void set_timeout(hand::platform::Timeout) override {}
  hand::platform::Timeout write_timeout() const override { return 0.05; }
  void set_write_timeout(hand::platform::Timeout) override {}
  std::uint32_t baudrate() const override { return 256000; }
  void cancel_read() override {}

 private:
  std::shared_ptr<Script> script_;
  std::string name_ = "fake";
};

class SendRetries : public MotorCore {
 protected:
  std::shared_ptr<FakePort::Script> script = std::make_shared<FakePort::Script>();
  hand::platform::SerialConfig seen_config;
  ProbeMotor motor{
      MotorOptions{.port = "fake",
                   .send_interval = 0.0,
                   .serial_opener = [this](const std::string&, const hand::platform::SerialConfig& config) {
                     seen_config = config;
                     return std::make_unique<FakePort>(script);
                   }}};
  static std::function<void()> timeout_failure() {
    return [] { throw hand::platform::SerialError("Write timeout"); };
  }
};

TEST_F(SendRetries, OpensWithTheLineSettings) {
  ASSERT_TRUE(motor.connect());
  EXPECT_EQ(seen_config.baudrate, 256000u);
  EXPECT_EQ(seen_config.timeout, 0.05);
  EXPECT_EQ(seen_config.write_timeout, 0.05);
}

TEST_F(SendRetries, OneFailureIsRetriedAfterDiscardingOutput) {
  ASSERT_TRUE(motor.connect());
  script->write_failures = {timeout_failure()};
  const Bytes frame = info01_query(1);
  const auto start = Clock::now();
  motor._send_raw(frame);
  EXPECT_GE(Clock::now() - start, 20ms);
  EXPECT_EQ(script->attempts, 2);
  EXPECT_EQ(script->written, std::vector<Bytes>{frame});
  EXPECT_EQ(script->output_resets, 1);  // before the retry only
  motor._send_raw(frame);
  EXPECT_EQ(script->output_resets, 1);  // a clean port is not discarded
}

TEST_F(SendRetries, ThreeFailuresGiveUpWithTheLastError) {
  ASSERT_TRUE(motor.connect());
  int n = 0;
  for (int i = 0; i < 3; ++i) {
    script->write_failures.push_back([&n] { throw hand::platform::SerialError("timeout " + std::to_string(++n)); });
  }
  const hand::testing::StallMeter meter;
  const auto start = Clock::now();
  try {
    motor._send_raw(info01_query(1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "发送数据失败: timeout 3");
  }
  const auto took = Clock::now() - start;
  EXPECT_GE(took, 60ms);  // 0.02 s then 0.04 s
  // And not much longer: these pauses are part of the line's write time-out of 0.21 s.
  EXPECT_LT(took, meter.limit(200ms, start, start + took));
  EXPECT_EQ(script->attempts, 3);
  // The next frame starts with fresh attempts (and first drops what the failure left).
  script->write_failures = {timeout_failure(), timeout_failure()};
  motor._send_raw(info01_query(2));
  EXPECT_EQ(script->attempts, 6);
  EXPECT_EQ(script->written.size(), 1u);
  EXPECT_EQ(script->output_resets, 2 + 1 + 2);
}

// Discarding the output before an attempt is part of that attempt: a discard that fails ends
// neither the frame nor its attempts, and a frame that fails reports its last write error.
TEST_F(SendRetries, FailedDiscardDoesNotEndTheAttempts) {
  const auto write_error = [](std::string text) { return [text] { throw hand::platform::SerialError(text); }; };
  const auto discard_error = [] { throw hand::platform::SerialError("could not discard the output"); };
  struct Case {
    const char* name;
    bool dirty_before;  // the frame before this one failed: its output is discarded first
    std::vector<std::function<void()>> writes;
    std::vector<std::function<void()>> discards;
    std::optional<std::string> error;  // empty: the frame is written
    int attempts;
  };
  const std::vector<Case> cases{
      {"write time-out, failing discard, good write",
       false,
       {write_error("Write timeout")},
       {discard_error},
       std::nullopt,
       2},
      {"three failing writes, first discard fails",
       false,
       {write_error("timeout 1"), write_error("timeout 2"), write_error("timeout 3")},
       {discard_error},
       "发送数据失败: timeout 3",
       3},
      {"three failing writes, every discard fails",
       false,
       {write_error("timeout 1"), write_error("timeout 2"), write_error("timeout 3")},
       {discard_error, discard_error},
       "发送数据失败: timeout 3",
       3},
      {"discard left over from the frame before fails, good write", true, {}, {discard_error}, std::nullopt, 1},
  };
  ASSERT_TRUE(motor.connect());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.dirty_before) {
      script->write_failures = {write_error("a"), write_error("b"), write_error("c")};
      EXPECT_THROW(motor._send_raw(info01_query(1)), std::runtime_error);
    }
    script->attempts = 0;
    script->written.clear();
    script->write_failures = c.writes;
    script->discard_failures = c.discards;
    const Bytes frame = info01_query(2);
    std::optional<std::string> error;
    try {
      motor._send_raw(frame);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(script->attempts, c.attempts);
    EXPECT_EQ(script->written, c.error ? std::vector<Bytes>{} : std::vector<Bytes>{frame});
    EXPECT_TRUE(script->discard_failures.empty());
    // Whatever the failures left, the next frame goes out.
    script->write_failures.clear();
    script->discard_failures.clear();
    motor._send_raw(frame);
  }
}

// On the send thread a frame whose write is being retried is given up when its command is cut
// off: the retries do not hold the line for an emergency stop or a disconnect, and nothing of
// the command is written after either.
TEST_F(SendRetries, RetriesGiveWayToAStopOrDisconnect) {
  struct Case {
    const char* name;
    bool emergency_stop;  // else a disconnect
    std::string error;
  };
  const auto attempts = [this] {
    std::lock_guard lock(script->mx);
    return script->attempts;
  };
  for (const Case& c :
       {Case{"emergency stop", true, "急停已中止该命令"}, Case{"disconnect", false, "断开连接已中止该命令"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(motor.connect());
    std::unique_lock setup(script->mx);
    script->attempts = 0;
    script->written.clear();
    // The first write of the command fails; while it fails, the stop or disconnect comes.
    script->write_failures = {[&] {
      if (c.emergency_stop) {
        motor.emergency_stop();
      } else {
        const auto deadline = Clock::now() + 10s;
        while (motor.running() && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      }
      throw hand::platform::SerialError("Write timeout");
    }};
    setup.unlock();
    const std::string id = motor.enable_motor(1);
    if (!c.emergency_stop) {
      while (attempts() == 0) std::this_thread::sleep_for(1ms);
      motor.disconnect();
    }
    const auto response = motor.get_response(10.0);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(response->data.at("error"), c.error);
    EXPECT_EQ(response->data.at("command_id"), id);
    if (c.emergency_stop) {
      const auto deadline = Clock::now() + 10s;
      while (attempts() < 2 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      motor.disconnect();
    }
    // Only the stop's disable frame was written after the failed attempt.
    std::lock_guard lock(script->mx);
    EXPECT_EQ(script->attempts, c.emergency_stop ? 2 : 1);
    EXPECT_EQ(script->written.size(), c.emergency_stop ? 1u : 0u);
    if (c.emergency_stop && !script->written.empty()) {
      EXPECT_EQ(script->written[0][1], 0xB1);
    }
  }
}

// A frame's write attempt that fails while an emergency stop waits does not hold the stop for
// the pause before the next attempt (0.02 s): the first attempt of a command's frame is held
// until a stop is queued from another thread, then fails; the stop's disable frame is the next
// write, within a few ms of the failure, and the command's frame is not tried again. Five
// rounds, each on a connection of its own: the pause would make every round late, while a round
// that the machine held up without the meter seeing it is excused by the quickest round.
TEST_F(SendRetries, AStopQueuedDuringAFailingAttemptIsNotHeldByThePauseBeforeTheRetry) {
  const hand::testing::StallMeter meter;
  bool in_time = false;  // some round wrote the stop within its limit
  std::string timings;   // each round's time from the failure to the stop's write, and its limit
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> writing;
    std::promise<void> queued;
    std::shared_future<void> stop_queued = queued.get_future().share();
    std::promise<Clock::time_point> failed;
    std::promise<Clock::time_point> next_write;
    {
      std::lock_guard lock(script->mx);
      script->attempts = 0;
      script->written.clear();
      script->write_failures = {[&] {
                                  writing.set_value();
                                  // Bounded, so that a round that failed before the stop still ends.
                                  stop_queued.wait_for(10s);
                                  failed.set_value(Clock::now());
                                  throw hand::platform::SerialError("Write timeout");
                                },
                                [&] { next_write.set_value(Clock::now()); }};
    }
    ASSERT_TRUE(motor.connect());
    // A round that ends early still ends its connection before the promises above go: the send
    // thread calls the scripted writes, which use them.
    struct Disconnect {
      ProbeMotor& motor;
      ~Disconnect() {
        try {
          if (motor.running() || motor.connected()) motor.disconnect();
        } catch (const std::exception&) {
        }
      }
    } disconnect_at_end{motor};
    const std::string id = motor.enable_motor(1);
    ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
    motor.emergency_stop();
    queued.set_value();
    auto next = next_write.get_future();
    ASSERT_EQ(next.wait_for(10s), std::future_status::ready) << "nothing was written after the failed attempt";
    const auto failed_at = failed.get_future().get();
    const auto written_at = next.get();
    const auto took = written_at - failed_at;
    const auto limit = meter.limit(5ms, failed_at, written_at);
    in_time = in_time || took < limit;
    timings += " " + std::to_string(std::chrono::duration<double, std::milli>(took).count()) + " ms (limit " +
               std::to_string(std::chrono::duration<double, std::milli>(limit).count()) + ")";
    const auto response = motor.get_response(10.0);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->type, ResponseType::ERROR_RESPONSE);
    EXPECT_EQ(response->data.at("error"), "急停已中止该命令");
    EXPECT_EQ(response->data.at("command_id"), id);
    motor.disconnect();
    // The stop's disable frame is the one frame written: the command's was not tried again.
    std::lock_guard lock(script->mx);
    EXPECT_EQ(script->attempts, 2);
    ASSERT_EQ(script->written.size(), 1u);
    EXPECT_EQ(script->written[0][1], 0xB1);
  }
  EXPECT_TRUE(in_time) << "from the failure to the stop's write:" << timings;
}

// An emergency stop outstanding when the driver lets go of the line is written first, also when
// the disconnecting thread is held up while it waits for the stop (a loaded machine, a process
// stopped for a while) and the frame in flight is written only after that. Here the frame in
// flight takes 50 ms, the disconnecting thread is held up 0.6 s (a signal handler that sleeps)
// 50 ms into its wait, and the frame's write is let go only after that.
TEST_F(SendRetries, AStopIsWrittenWhenTheDisconnectIsHeldUpWhileItWaitsForIt) {
  struct sigaction hold {};
  hold.sa_handler = [](int) {
    const timespec held{0, 600'000'000};
    nanosleep(&held, nullptr);
  };
  sigemptyset(&hold.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, &hold, &before), 0);
  std::promise<void> writing;
  std::atomic<bool> let_go{false};
  script->write_failures = {[&] {
    writing.set_value();
    while (!let_go.load()) std::this_thread::sleep_for(1ms);
  }};
  ASSERT_TRUE(motor.connect());
  motor.enable_motor(1);
  ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
  motor.emergency_stop();
  std::thread closer([&] { motor.disconnect(); });
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pthread_kill(closer.native_handle(), SIGUSR1), 0);
  std::this_thread::sleep_for(700ms);
  let_go = true;
  closer.join();
  sigaction(SIGUSR1, &before, nullptr);
  std::lock_guard lock(script->mx);
  ASSERT_EQ(script->written.size(), 2u) << "the frame in flight, then the stop's";
  EXPECT_EQ(script->written[1][1], 0xB1) << "the stop's disable frame";
}

// The kernel thread id of this process's one thread named `name`; 0 when there is none or more
// than one.
pid_t thread_named(const std::string& name) {
  pid_t found = 0;
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string comm_name;
    std::getline(comm, comm_name);
    if (comm_name != name) continue;
    ++count;
    found = static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return count == 1 ? found : 0;
}

// Holds threads of this process up in a signal handler until they are let go: meanwhile a held
// thread neither runs nor writes, as one that a loaded machine left without a processor, or
// that a page-in or a slow log sink kept; holding every thread that matters is a stop of the
// whole process.
class ThreadHold {
 public:
  ThreadHold() {
    struct sigaction hold {};
    hold.sa_handler = [](int) {
      ++held_;
      while (!let_go_.load()) {
        const timespec step{0, 1'000'000};
        nanosleep(&step, nullptr);
      }
      --held_;
    };
    sigemptyset(&hold.sa_mask);
    installed_ = sigaction(SIGUSR2, &hold, nullptr) == 0;
  }
  // The handler stays installed: a signal sent to a thread that was not held in time may still
  // be handled later, and then returns at once (the default action would end the program).
  ~ThreadHold() {
    let_go();
    while (held_.load() != 0) std::this_thread::sleep_for(1ms);
  }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  // Holds thread `tid` as well; true once it is held.
  bool hold(pid_t tid) {
    let_go_ = false;
    const int before = held_.load();
    if (!installed_ || tid == 0 || syscall(SYS_tgkill, getpid(), tid, SIGUSR2) != 0) return false;
    const auto deadline = Clock::now() + 10s;
    while (held_.load() == before && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return held_.load() > before;
  }
  void let_go() { let_go_ = true; }
  bool holding() const { return held_.load() != 0; }

 private:
  static inline std::atomic<int> held_{0};
  static inline std::atomic<bool> let_go_{false};
  bool installed_ = false;
};

// Holds the driver's send thread (this process's one thread named "motor-send") and queues an
// emergency stop while it is held; true once both are done. The signal that holds the thread is
// handled wherever the thread is: under ThreadSanitizer at the end of an intercepted call, often
// right after the thread took the command queue's lock, and a stop queued then waits for that
// lock as long as the thread is held. Such an attempt is void (false): the thread is let go and
// the stop queued, and the caller starts over with a new driver. So is one in which the thread
// was not held within 10 s.
bool hold_sender_then_stop(ThreadHold& hold, Motor& motor) {
  pid_t sender = 0;
  const auto deadline = Clock::now() + 10s;
  while ((sender = thread_named("motor-send")) == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  if (!hold.hold(sender)) return false;
  auto stopped = std::async(std::launch::async, [&motor] { motor.emergency_stop(); });
  const bool queued = stopped.wait_for(2s) == std::future_status::ready;
  if (!queued) hold.let_go();
  stopped.get();
  return queued;
}
constexpr int kHoldAttempts = 5;

// An emergency stop outstanding when the driver lets go of the line is written first, also when
// the send thread is held up on its way to it far longer than any write lasts: held before it
// takes the stop, or in the write of the frame before it, for 1.3 s while the thread that lets
// go of the line is not (a loaded machine that gives the send thread no processor for a while,
// a page-in, a slow log sink), or together with that thread for 4 s (the whole process stopped
// for a while). The line is let go by a disconnect or by the destruction of the driver. The
// stop's frame is the last one written when the teardown returns, and it is written once.
TEST_F(MotorCore, AStopIsWrittenWhenTheSendThreadIsHeldUpOnItsWayToIt) {
  struct Case {
    const char* name;
    bool in_write;       // held in the write of the frame before the stop, else before it takes the stop
    bool whole_process;  // the thread that lets go of the line is held as well
    bool destroy;        // else a disconnect
  };
  for (const Case c : {Case{"held before it takes the stop, disconnect", false, false, false},
                       Case{"held before it takes the stop, destruction", false, false, true},
                       Case{"held in the write of the frame before it, disconnect", true, false, false},
                       Case{"held in the write of the frame before it, destruction", true, false, true},
                       Case{"the whole process held, disconnect", false, true, false}}) {
    SCOPED_TRACE(c.name);
    for (int attempt = 1;; ++attempt) {
      ASSERT_LE(attempt, kHoldAttempts) << "the send thread was never held without the queue's lock";
      auto script = std::make_shared<FakePort::Script>();
      auto motor = std::make_unique<ProbeMotor>(
          MotorOptions{.port = "fake",
                       .send_interval = 0.0,
                       .serial_opener = [script](const std::string&, const hand::platform::SerialConfig&) {
                         return std::make_unique<FakePort>(script);
                       }});
      ASSERT_TRUE(motor->connect());
      ThreadHold hold;
      std::promise<void> writing;
      std::atomic<bool> write_let_go{false};
      if (c.in_write) {
        script->write_failures = {[&] {
          writing.set_value();
          while (!write_let_go.load()) std::this_thread::sleep_for(1ms);
        }};
        motor->enable_motor(1);
        ASSERT_EQ(writing.get_future().wait_for(10s), std::future_status::ready);
        motor->emergency_stop();
      } else if (!hold_sender_then_stop(hold, *motor)) {
        continue;  // a void attempt: again with a new driver
      }
      std::vector<Bytes> written_at_return;
      std::atomic<pid_t> closer_tid{0};
      std::thread closer([&] {
        closer_tid = static_cast<pid_t>(::gettid());
        if (c.destroy) {
          motor.reset();
        } else {
          motor->disconnect();
        }
        std::lock_guard lock(script->mx);
        written_at_return = script->written;
      });
      if (c.whole_process) {
        std::this_thread::sleep_for(50ms);  // the closer waits for the stop by now
        EXPECT_TRUE(hold.hold(closer_tid.load()));
      }
      std::this_thread::sleep_for(c.whole_process ? 4s : 1300ms);
      hold.let_go();
      write_let_go = true;
      closer.join();
      const auto stops = std::count_if(written_at_return.begin(), written_at_return.end(),
                                       [](const Bytes& f) { return f.size() == 20 && f[1] == 0xB1; });
      EXPECT_EQ(stops, 1) << "stop frames written when the teardown returned";
      if (!written_at_return.empty()) {
        EXPECT_EQ(int{written_at_return.back()[1]}, 0xB1) << "the last frame is the stop's";
      }
      EXPECT_EQ(written_at_return.size(), c.in_write ? 2u : 1u);
      break;
    }
  }
}

// The wait for a pending stop ends although the send thread never gets to it (held outside any
// write, without end): the disconnect returns while the send thread is still held, and the
// stop, unwritten, is the first frame of the next connection.
TEST_F(MotorCore, ADisconnectDoesNotWaitForeverForAStopThatTheSendThreadNeverReaches) {
  for (int attempt = 1;; ++attempt) {
    ASSERT_LE(attempt, kHoldAttempts) << "the send thread was never held without the queue's lock";
    auto script = std::make_shared<FakePort::Script>();
    ProbeMotor motor(MotorOptions{.port = "fake",
                                  .send_interval = 0.0,
                                  .serial_opener = [script](const std::string&, const hand::platform::SerialConfig&) {
                                    return std::make_unique<FakePort>(script);
                                  }});
    ASSERT_TRUE(motor.connect());
    ThreadHold hold;
    if (!hold_sender_then_stop(hold, motor)) continue;  // a void attempt: again with a new driver
    auto disconnected = std::async(std::launch::async, [&] { motor.disconnect(); });
    // Far beyond the wait's limit; should it be reached, the send thread is let go so that the
    // test ends.
    const bool returned = disconnected.wait_for(60s) == std::future_status::ready;
    const bool still_held = hold.holding();
    hold.let_go();
    disconnected.get();
    EXPECT_TRUE(returned && still_held) << "the disconnect waited until the send thread was let go";
    {
      std::lock_guard lock(script->mx);
      EXPECT_TRUE(script->written.empty());
    }
    ASSERT_TRUE(motor.connect());
    const auto written = [&] {
      std::lock_guard lock(script->mx);
      return script->written;
    };
    const auto until = Clock::now() + 10s;
    while (written().empty() && Clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_FALSE(written().empty());
    EXPECT_EQ(written().front()[1], 0xB1) << "the stop is the next connection's first frame";
    motor.disconnect();
    break;
  }
}

// A stop requested while a frame is being written ends the pause after that frame at once:
// with a write that takes 300 ms and a pause of 8 s, a disconnect or a destruction returns, and
// an emergency stop's disable frame goes out, long before the pause would have ended.
TEST_F(MotorCore, StopDuringAFramesWriteEndsThePauseAfterIt) {
  constexpr double kSendInterval = 8.0;
  static constexpr auto kSlowWrite = 300ms;
  struct Case {
    const char* name;
    std::function<void(std::unique_ptr<ProbeMotor>&)> stop;
    std::size_t frames_after;  // frames written once the stop took effect
  };
  const std::vector<Case> cases{
      {"disconnect", [](std::unique_ptr<ProbeMotor>& m) { m->disconnect(); }, 1},
      {"destruction", [](std::unique_ptr<ProbeMotor>& m) { m.reset(); }, 1},
      {"emergency stop", [](std::unique_ptr<ProbeMotor>& m) { m->emergency_stop(); }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = std::make_shared<FakePort::Script>();
    script->write_failures = {[] { std::this_thread::sleep_for(kSlowWrite); }};
    auto motor = std::make_unique<ProbeMotor>(
        MotorOptions{.port = "fake",
                     .send_interval = kSendInterval,
                     .serial_opener = [script](const std::string&, const hand::platform::SerialConfig&) {
                       return std::make_unique<FakePort>(script);
                     }});
    ASSERT_TRUE(motor->connect());
    const auto attempts = [&] {
      std::lock_guard lock(script->mx);
      return script->attempts;
    };
    const auto written = [&] {
      std::lock_guard lock(script->mx);
      return script->written.size();
    };
    motor->enable_motor(1);
    const auto deadline = Clock::now() + 10s;
    while (attempts() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(attempts(), 1);
    // The frame is being written now (unless this thread came late under load: then the
    // stop lands in the pause, which has always ended it).
    const auto start = Clock::now();
    c.stop(motor);
    while (written() < c.frames_after && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(written(), c.frames_after);
    EXPECT_LT(Clock::now() - start, std::chrono::duration<double>(kSendInterval / 2));
  }
}

TEST_F(SendRetries, OtherErrorsAreNotRetried) {
  ASSERT_TRUE(motor.connect());
  script->write_failures = {[] { throw std::logic_error("odd"); }};
  try {
    motor._send_raw(info01_query(1));
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "发送数据失败: odd");
  }
  EXPECT_EQ(script->attempts, 1);
}

TEST_F(SendRetries, FailedCloseStillDisconnects) {
  ASSERT_TRUE(motor.connect());
  script->fail_close = true;
  EXPECT_THROW(motor.disconnect(), hand::platform::SerialError);
  EXPECT_FALSE(motor.connected());
  EXPECT_FALSE(motor.running());
  EXPECT_FALSE(motor.serial_is_open());
  EXPECT_THROW(motor._send_raw(info01_query(1)), std::runtime_error);
}

}  // namespace
