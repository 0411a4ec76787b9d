/// @file
/// Motor driver runtime: construction, connection, and the send and receive threads (their
/// start, their stop, their loops). The send path is in motor_send.cpp, the receive buffer,
/// the response queue and the callbacks in motor_receive.cpp.

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/motor_runtime.hpp"

namespace hand::veltrahand::motor::detail {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCommandWait = 100ms;  // send thread: longest wait for a command
constexpr auto kIdlePause = 100ms;    // not connected / no port / after an error
constexpr auto kPollPause = 1ms;      // a transport that returned at once with nothing
constexpr auto kJoinLimit = 1s;       // each worker gets this long to end on a stop
constexpr auto kStallProbe = 5ms;     // a disconnect waiting for a stop looks at the clock this often
// A disconnect waiting for a pending stop gives up once the send thread has had this long for
// it, besides its writes and the time it or the waiting thread was held up.
constexpr auto kStopWaitLimit = 3s;

thread_local WorkerContext tls_worker;

// The motion whose step the calling thread is queuing (`MotorRuntime::queue_step`), if any.
struct StepContext {
  const MotorRuntime* runtime = nullptr;
  std::shared_ptr<const MotionOfSteps> motion;
};
thread_local StepContext tls_step;

// Lets a thread object go: joins it, or detaches it when it is the calling thread.
void release_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

void name_this_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// What the kernel tells of the thread `tid` of this process (all zero where it tells nothing):
// its time on a processor and its time waiting, runnable, for one, both since it began, and
// whether it is runnable now. The kernel adds a wait for a processor to the second figure only
// once the wait has ended, so a thread that has been waiting since is seen by the first figure
// standing still while it is runnable.
struct ThreadSample {
  Clock::duration on_cpu{};
  Clock::duration waited{};
  bool runnable = false;
};

// The text of a small file of /proc, or empty.
std::string_view read_proc(const char* path, char* text, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t n = ::read(fd, text, size - 1);
  ::close(fd);
  if (n <= 0) return {};
  text[n] = '\0';
  return {text, static_cast<std::size_t>(n)};
}

ThreadSample sample_thread(int tid) {
  ThreadSample sample;
  if (tid <= 0) return sample;
  char path[48];
  char text[512];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
  // "<on a processor [ns]> <waiting for one [ns]> <time slices>"
  if (!read_proc(path, text, sizeof text).empty()) {
    char* rest = nullptr;
    const unsigned long long on_cpu = std::strtoull(text, &rest, 10);
    char* end = nullptr;
    const unsigned long long waited = std::strtoull(rest, &end, 10);
    if (rest != text && end != rest) {
      sample.on_cpu = std::chrono::nanoseconds(static_cast<std::int64_t>(on_cpu));
      sample.waited = std::chrono::nanoseconds(static_cast<std::int64_t>(waited));
    }
  }
  // "<tid> (<name>) <state> ...": the state follows the last parenthesis.
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", tid);
  const std::string_view stat = read_proc(path, text, sizeof text);
  const std::size_t name_end = stat.rfind(')');
  if (name_end != std::string_view::npos && name_end + 2 < stat.size()) sample.runnable = stat[name_end + 2] == 'R';
  return sample;
}

}  // namespace

WorkerContext& this_worker() noexcept { return tls_worker; }

// =============================================================================================
// Construction
// =============================================================================================

MotorRuntime::MotorRuntime(std::unique_ptr<FrameLink> link, const MotorOptions& options, Executor execute)
    : link_(std::move(link)),
      execute_(std::move(execute)),
      send_interval_(options.send_interval),
      motor_count_(options.motor_count),
      owed_replies_([this](Response reply) { responses_.put(std::move(reply)); }),
      max_receive_buffer_size_(std::max(options.max_receive_buffer_size, kMinBufferLimit)),
      receive_buffer_trim_interval_(options.receive_buffer_trim_interval),
      receive_buffer_debug_preview_(std::max(options.receive_buffer_debug_preview, kMinDebugPreview)) {}

MotorRuntime::~MotorRuntime() {
  // `shutdown` has let every thread go; these only guard against a runtime that was never
  // shut down.
  release_thread(send_thread_.thread);
  release_thread(receive_thread_.thread);
  for (auto& thread : stale_threads_) release_thread(thread);
}

bool MotorRuntime::cut_off() const noexcept {
  return tls_worker.owner == this && !workers_.alive(tls_worker.generation);
}

// =============================================================================================
// Connection
// =============================================================================================

bool MotorRuntime::connect() {
  if (connected_.load() || running()) {
    // A second connect starts from a clean state: threads stopped, old transport closed.
    try {
      disconnect();
    } catch (const std::exception& e) {
      logger()->debug("重新连接前断开连接出错: {}", e.what());
    }
  }
  try {
    if (!link_->open()) {
      // Refused by the transport, which logged why and left nothing open.
      connected_ = false;
      return false;
    }
    connected_ = true;
    workers_.link_lost = false;
    // A new connection starts from an empty input: nothing that reached the transport or the
    // receive buffer before it (replies left unread by the connection before) is read on it,
    // and no reply is owed to a request written before it.
    link_->discard_input();
    clear_receive_buffer();
    owed_replies_.clear();
    start_threads();
    return true;
  } catch (const std::exception& e) {
    logger()->info("连接失败: {}", e.what());
    close_after_failure();
    return false;
  }
}

void MotorRuntime::close_after_failure() {
  connected_ = false;
  try {
    if (running()) stop_threads();
  } catch (const std::exception& e) {
    logger()->debug("停止通信线程出错: {}", e.what());
  }
  link_->close_after_failure();
}

void MotorRuntime::write_pending_stop() {
  MotorWorkerState& state = workers_;
  // Also after a read failed: that does not prove that the line cannot take a write (a
  // write that fails ends the wait as soon as the send thread reports it).
  if (!state.running.load() || !connected_.load()) return;
  if (!commands_.stop_outstanding()) return;
  const WorkerContext& self = this_worker();
  if (self.owner == this && self.sender) return;  // the send thread cannot wait for itself
  const std::uint64_t generation = state.generation.load();
  {
    std::lock_guard lock(state.mutex);
    state.closing = true;
  }
  state.changed.notify_all();
  const auto done = [&] { return !state.alive(generation) || !commands_.stop_outstanding(); };
  // The send thread needs the time of the frame in flight, then a little processor time to
  // take the stop, and the stop's write. A loaded machine may hold it up on that way for any
  // time, also while this thread runs, so no fixed limit is set: in steps of `kStallProbe`,
  // the time the send thread spent writing (a write ends by the transport's time-out, and a
  // hung one would keep the disconnect at the write lock anyway), waiting for a processor, or
  // that this thread was held up itself (a late end of its step: the whole process may have
  // been stopped) is not counted; the rest is. Only a send thread that had `kStopWaitLimit`
  // so and did not get the stop done is given up: it is blocked where it should not be.
  // A send thread runnable at the end of a step without having run in it is waiting for a
  // processor the whole step, as far as can be told: nothing of it is counted.
  const int sender = state.sender_tid.load();
  Clock::duration given{};
  auto step_began = Clock::now();
  ThreadSample before = sample_thread(sender);
  for (;;) {
    const auto step_end = step_began + kStallProbe;
    {
      std::unique_lock lock(state.mutex);
      if (state.changed.wait_until(lock, step_end, done)) return;
    }
    const auto now = Clock::now();
    const ThreadSample after = sample_thread(sender);
    const bool waiting_for_processor = after.runnable && after.on_cpu == before.on_cpu;
    if (state.sender_writes.load() % 2 == 0 && !waiting_for_processor) {
      const auto held = std::max(now - step_end, Clock::duration{}) + (after.waited - before.waited);
      given += std::max(now - step_began - held, Clock::duration{});
      if (given > kStopWaitLimit) return;
    }
    step_began = now;
    before = after;
  }
}

void MotorRuntime::disconnect() {
  // An emergency stop given before the disconnect is written before the line is let go.
  write_pending_stop();
  // Ends the multi-step motions: their steps still queued are not sent on a later connection.
  record_stop_all();
  stop_threads();
  // The serial port is released also when closing it fails; the error comes after the state.
  std::exception_ptr close_error;
  try {
    link_->close();
  } catch (...) {
    close_error = std::current_exception();
  }
  connected_ = false;
  // Nothing written on the ended connection is answered now: the reads waiting for a reply
  // return at once.
  owed_replies_.clear();
  if (close_error) std::rethrow_exception(close_error);
}

void MotorRuntime::shutdown() noexcept {
  try {
    if (running() || connected_.load() || send_thread_.thread.joinable() || receive_thread_.thread.joinable()) {
      // Also inside one of the driver's response callbacks: the threads are told to stop and
      // the other one is joined; the one running this is let go below.
      disconnect();
    }
  } catch (const std::exception& e) {
    logger()->debug("Motor 析构时断开连接出错: {}", e.what());
  }
  // Workers that outlived an earlier stop end at their next look at the stop flag; they are
  // waited for here, so that no send thread calls the executor after this. The thread that
  // runs this (a response callback destroyed the driver) ends after the callback returns;
  // until then it holds the runtime and delivers nothing.
  release_thread(send_thread_.thread);
  release_thread(receive_thread_.thread);
  for (auto& thread : stale_threads_) release_thread(thread);
  stale_threads_.clear();
}

// =============================================================================================
// Worker threads
// =============================================================================================

void MotorRuntime::start_threads() {
  MotorWorkerState& state = workers_;
  if (state.running.load()) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    generation = ++state.generation;
    state.running = true;
    state.closing = false;
  }
  auto spawn = [this, generation](WorkerThread& worker, const char* name, bool sender,
                                  void (MotorRuntime::*body)(std::uint64_t)) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker.done = done;
    // The thread co-owns the runtime: it may outlive the driver (see `shutdown`).
    worker.thread = std::thread([self = shared_from_this(), generation, done, name, sender, body] {
      MotorWorkerState& state = self->workers_;
      {
        std::lock_guard lock(state.mutex);
        ++(sender ? state.live_senders : state.live_receivers);
      }
      tls_worker = WorkerContext{self.get(), generation, sender, false};
      name_this_thread(name);
      if (sender) state.sender_tid = static_cast<int>(::gettid());
      try {
        ((*self).*body)(generation);
      } catch (...) {
        // The bodies catch their own errors; nothing may end the process from here.
      }
      {
        std::lock_guard lock(state.mutex);
        --(sender ? state.live_senders : state.live_receivers);
        done->store(true);
      }
      if (sender) {
        int tid = static_cast<int>(::gettid());
        state.sender_tid.compare_exchange_strong(tid, 0);
      }
      state.changed.notify_all();
    });
  };
  // Threads left from an earlier stop that ended in the meantime are joined now.
  for (auto* worker : {&send_thread_, &receive_thread_}) {
    if (worker->thread.joinable()) stale_threads_.push_back(std::move(worker->thread));
  }
  spawn(send_thread_, "motor-send", true, &MotorRuntime::send_worker);
  spawn(receive_thread_, "motor-recv", false, &MotorRuntime::receive_worker);
  logger()->info("通信线程已启动");
}

void MotorRuntime::stop_worker(WorkerThread& worker, Clock::time_point deadline) {
  if (!worker.thread.joinable()) return;
  if (worker.thread.get_id() == std::this_thread::get_id()) return;
  bool ended = true;
  if (worker.done) {
    std::unique_lock lock(workers_.mutex);
    ended = workers_.changed.wait_until(lock, deadline, [&] { return worker.done->load(); });
  }
  if (ended) {
    worker.thread.join();
  } else {
    // Still busy (a stuck callback, or a frame write that hangs): it ends at its next look at
    // the stop flag and is joined later, at the latest by `shutdown`. It delivers and writes
    // nothing more in the meantime.
    stale_threads_.push_back(std::move(worker.thread));
  }
  worker.done.reset();
}

void MotorRuntime::stop_threads() {
  MotorWorkerState& state = workers_;
  {
    std::lock_guard lock(state.mutex);
    state.running = false;
    ++state.generation;
    ++state.stop_requests;
  }
  state.changed.notify_all();
  commands_.interrupt();
  link_->wake_reader();
  {
    // A frame being written now is finished; every later frame of a send thread of the ended
    // connection sees that under this lock and is not written, so none can reach the transport
    // of a later connection (the CAN controller is the same object on every connection).
    std::lock_guard write_lock(write_lock_);
  }
  stop_worker(send_thread_, Clock::now() + kJoinLimit);
  stop_worker(receive_thread_, Clock::now() + kJoinLimit);
  logger()->info("通信线程已停止");
}

void MotorRuntime::send_worker(std::uint64_t generation) {
  MotorWorkerState& state = workers_;
  if (!state.wait_for_predecessors(generation, state.live_senders)) return;
  while (state.alive(generation)) {
    try {
      // While a disconnect waits for a pending emergency stop, only stops are taken: no
      // command queued behind the stop is written before the line is let go.
      std::optional<Command> command =
          state.closing.load() ? commands_.get_stop(kCommandWait) : commands_.get(kCommandWait);
      if (!command) continue;
      // However the command ends (run, dropped, put back), a stop among them is then done,
      // and a disconnect that waits for it is told.
      struct Done {
        MotorRuntime& runtime;
        ~Done() {
          if (runtime.commands_.stop_done()) runtime.workers_.notify();
        }
      } done{*this};
      if (!state.alive(generation)) {
        // Taken just as the connection ended: it waits for the next one, in front (a real
        // stop still counted as pending).
        const auto signal = command->data.is_object() ? command->data.find("stop_signal") : command->data.end();
        if (command->type == CommandType::EMERGENCY_STOP && signal != command->data.end() && *signal == true) {
          commands_.put_stop(std::move(*command));
        } else {
          commands_.put_front(std::move(*command));
        }
        break;
      }
      // A step of a motion that a stop has ended since it was queued is dropped: no frame of
      // it follows the stop's frame (an emergency stop goes ahead of it) or reaches a later
      // connection.
      if (ended_step(command->id)) continue;
      tls_worker.running_stop = command->type == CommandType::EMERGENCY_STOP;
      execute_(*command);
      tls_worker.running_stop = false;
    } catch (const std::exception& e) {
      tls_worker.running_stop = false;
      logger()->error("发送线程错误: {}", e.what());
    }
  }
}

void MotorRuntime::receive_worker(std::uint64_t generation) {
  MotorWorkerState& state = workers_;
  if (!state.wait_for_predecessors(generation, state.live_receivers)) return;
  // Nothing has been read on this connection yet: a reply may have come at any time since it
  // began (the send thread may have written requests while this thread waited).
  reply_earliest_ = Clock::time_point{};
  while (state.alive(generation)) {
    try {
      if (!connected_.load()) {
        state.wait_stop(generation, kIdlePause);
        continue;
      }
      receive_once(generation);
    } catch (const std::exception& e) {
      logger()->error("接收线程错误: {}", e.what());
      state.wait_stop(generation, kIdlePause);
    }
  }
}

void MotorRuntime::receive_once(std::uint64_t generation) {
  MotorWorkerState& state = workers_;
  const auto started = Clock::now();
  LinkRead got;
  try {
    got = link_->read();
  } catch (...) {
    // A read that fails (the device is gone) ends the readers' waits.
    state.link_lost = true;
    state.notify();
    throw;
  }
  if (got.kind == LinkRead::Kind::kClosed) {
    state.wait_stop(generation, kIdlePause);
    return;
  }
  state.link_lost = false;
  for (const Bytes& data : got.chunks) {
    // A callback of the pass before may have ended this connection or destroyed the driver.
    if (cut_off()) return;
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("接收数据: {}", core::hex_dump(data));
    }
    on_bytes_received(data);
  }
  // Everything that had arrived when the read began has been handed on (or nothing had): the
  // record of owed replies may count as lost the replies whose windows closed before that, and
  // what the next reads bring came after it. A read that may have left a backlog (a pause of
  // this thread let more gather than one read takes) moves neither on: the replies of the next
  // reads may be as old as the ones of this read.
  if (got.whole && !cut_off()) {
    reply_earliest_ = started;
    owed_replies_.read_up_to(started);
  }
  // A transport that answers at once with nothing (e.g. a hung-up line) must not spin.
  if (got.kind == LinkRead::Kind::kNothing && Clock::now() - started < kPollPause) {
    state.wait_stop(generation, kPollPause);
  }
}

// =============================================================================================
// Stops and the steps of multi-step motions
// =============================================================================================

// A stop is recorded before its command is queued, and a motion's step is checked against the
// record and queued, under one guard: a step is queued before a stop is recorded or not at
// all. The steps queued before it are told apart as the send thread takes them (`ended_step`),
// which is after the stop was recorded whenever they would follow its frame.

void MotorRuntime::record_stop_all(const std::function<void()>& queue) {
  std::lock_guard guard(stop_guard_);
  stops_.stop_all();
  if (queue) queue();
}

void MotorRuntime::record_stop(std::span<const int> motors, const std::function<void()>& queue) {
  std::lock_guard guard(stop_guard_);
  for (const int motor : motors) stops_.stop(motor);
  if (queue) queue();
}

bool MotorRuntime::queue_step(core::StopRecord::Mark mark, std::span<const int> motors,
                              const std::function<void()>& queue) {
  std::lock_guard guard(stop_guard_);
  if (stops_.stopped_since(mark, motors)) return false;
  struct Scope {
    StepContext saved = tls_step;
    ~Scope() { tls_step = saved; }
  } scope;
  tls_step =
      StepContext{this, std::make_shared<const MotionOfSteps>(MotionOfSteps{mark, {motors.begin(), motors.end()}})};
  queue();
  return true;
}

namespace {

// The information requests a command writes: their code and device (none: every motor), or
// none for a command that writes no information request.
std::optional<std::pair<std::optional<std::uint8_t>, std::uint8_t>> information_request(const Command& command) {
  using P = MotorProtocol;
  const auto device = [&](const char* key) -> std::optional<std::uint8_t> {
    const auto found = command.data.is_object() ? command.data.find(key) : command.data.end();
    if (found == command.data.end() || !found->is_number_integer()) return std::nullopt;
    const auto id = found->get<std::int64_t>();
    if (id < 0 || id > 255) return std::nullopt;
    return static_cast<std::uint8_t>(id);
  };
  switch (command.type) {
    case CommandType::GET_MOTOR_ANGLE:
    case CommandType::GET_MOTOR_STATUS:
      return std::pair{device("motor_id"), P::CONFIG_INFO_01_R};
    case CommandType::GET_ALL_MOTOR_STATUS:
    case CommandType::GET_ALL_MOTOR_ANGLE:
      return std::pair{std::optional<std::uint8_t>{}, P::CONFIG_INFO_01_R};
    case CommandType::CONFIG_INFO_01_R:
      return std::pair{device("device_id"), P::CONFIG_INFO_01_R};
    case CommandType::CONFIG_INFO_02_R:
      return std::pair{device("device_id"), P::CONFIG_INFO_02_R};
    case CommandType::CONFIG_INFO_03_R:
      return std::pair{device("device_id"), P::CONFIG_INFO_03_R};
    case CommandType::CONFIG_INFO_04_R:
      return std::pair{device("device_id"), P::CONFIG_INFO_04_R};
    case CommandType::CONFIG_INFO_05_R:
      return std::pair{device("device_id"), P::CONFIG_INFO_05_R};
    case CommandType::CONFIG_INFO_06_R:
      return std::pair{device("device_id"), P::CONFIG_INFO_06_R};
    default:
      return std::nullopt;
  }
}

}  // namespace

void MotorRuntime::queue_command(Command command) {
  // A queued information request owed a reply of a motor and kind whose replies position can
  // no longer tell apart waits until they have settled (see `OwedReplies`; a request-and-wait
  // read has waited for its turn already). The runtime's own threads never wait here: the
  // receive thread settles them, and a callback's read does not wait for its reply anyway.
  if (!on_own_thread()) {
    if (const auto request = information_request(command); request && !owed_replies_.awaited(command.id)) {
      (void)owed_replies_.await_turn(request->first, request->second, false,
                                     std::chrono::steady_clock::now() + 2 * OwedReplies::kMaxDeadline);
    }
  }
  if (tls_step.runtime == this) {
    // Marked before it is queued, so the send thread finds the mark when it takes it.
    std::lock_guard lock(steps_mutex_);
    steps_.insert_or_assign(command.id, tls_step.motion);
  }
  commands_.put(std::move(command));
}

bool MotorRuntime::ended_step(const std::string& id) {
  std::shared_ptr<const MotionOfSteps> motion;
  {
    std::lock_guard lock(steps_mutex_);
    const auto it = steps_.find(id);
    if (it == steps_.end()) return false;
    motion = std::move(it->second);
    steps_.erase(it);
  }
  return stops_.stopped_since(motion->mark, motion->motors);
}

}  // namespace hand::veltrahand::motor::detail
