/// @file
/// Motor driver core: construction, connection, the send and receive threads, the paced
/// frame send path, the receive buffer (reassembly, resynchronisation, size limit), the
/// response queue and the response callbacks.

#include <pthread.h>

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "hand/can_utils/tavisk.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/frame_link.hpp"
#include "hand/veltrahand/motor.hpp"

namespace hand::veltrahand::motor {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCommandWait = 100ms;       // send thread: longest wait for a command
constexpr auto kIdlePause = 100ms;         // not connected / no port / after an error
constexpr auto kPollPause = 1ms;           // a transport that returned at once with nothing
constexpr auto kJoinLimit = 1s;            // each worker gets this long to end on a stop
constexpr std::int64_t kMinBufferLimit = 256;
constexpr std::int64_t kMinDebugPreview = 8;
constexpr std::size_t kHeadLen = MotorProtocol::FRAME_HEAD.size();
constexpr std::size_t kFrameLen = MotorProtocol::STD_FRAME_LEN;

}  // namespace

namespace detail {

struct MotorWorkerState {
  std::mutex mutex;                 // guards the waits on `changed` and the counts below
  std::condition_variable changed;  // a stop request, a queued emergency stop, a worker ending
  std::atomic<bool> running{false};
  std::atomic<std::uint64_t> generation{0};     // grows at every start and every stop
  std::atomic<std::uint64_t> stop_requests{0};  // grows at every stop
  std::atomic<bool> link_lost{false};           // the transport's last read failed
  int live_senders = 0;                         // send threads that have not ended
  int live_receivers = 0;                       // receive threads that have not ended

  /// The workers of connection `g` are to keep running.
  bool alive(std::uint64_t g) const { return running.load() && generation.load() == g; }

  /// Wakes every wait on `changed` after a condition it tests has changed.
  void notify() {
    { std::lock_guard lock(mutex); }
    changed.notify_all();
  }

  /// Waits up to `pause` for the end of connection `g`; true when it ended.
  bool wait_stop(std::uint64_t g, Clock::duration pause) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, pause, [&] { return !alive(g); });
  }

  /// Waits until no worker of the same kind from an earlier connection runs any more (one
  /// left behind by a stop that did not wait for it, e.g. stuck in a callback), so that
  /// frames are written and callbacks are called by one thread at a time; false when
  /// connection `g` ended first.
  bool wait_for_predecessors(std::uint64_t g, const int& live) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return live <= 1 || !alive(g); });
    return alive(g);
  }
};

}  // namespace detail

namespace {

// What a worker thread knows about itself.
struct WorkerContext {
  const Motor* owner = nullptr;               // the driver whose worker runs on this thread
  detail::MotorWorkerState* state = nullptr;  // kept alive by the thread itself
  std::uint64_t generation = 0;               // its connection
  bool sender = false;                        // the send thread
  bool running_stop = false;                  // the send thread runs an emergency stop
};

thread_local WorkerContext tls_worker;

// True on a worker thread of `motor` whose connection has ended. Such a worker delivers and
// writes nothing more and touches nothing of the driver, which may be gone already (destroyed
// from a callback on this very thread): only the pointer value is compared.
bool worker_cut_off(const Motor* motor) {
  return tls_worker.owner == motor && tls_worker.state != nullptr &&
         !tls_worker.state->alive(tls_worker.generation);
}

// Lets a thread object go: joins it, or detaches it when it is the calling thread.
void release_thread(std::thread& thread) {
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
  } else {
    thread.join();
  }
}

double monotonic_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Clock::duration to_duration(double seconds) {
  // Long enough to mean "forever" for any caller, short enough not to overflow the clock.
  constexpr double kMaxSeconds = 1e9;
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kMaxSeconds)));
}

bool head_at(const Bytes& buf, std::size_t pos) {
  return pos + kHeadLen <= buf.size() &&
         std::equal(MotorProtocol::FRAME_HEAD.begin(), MotorProtocol::FRAME_HEAD.end(),
                    buf.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::optional<std::size_t> find_head(const Bytes& buf, std::size_t from = 0) {
  for (std::size_t p = from; p + kHeadLen <= buf.size(); ++p) {
    if (head_at(buf, p)) return p;
  }
  return std::nullopt;
}

// A 20-byte run from `start` that carries our CRC over bytes 4-15 and the two zero bytes:
// used only to choose between two heads that overlap.
bool frame_plausible(const Bytes& buf, std::size_t start) {
  if (start + kFrameLen > buf.size()) return false;
  const std::uint8_t* f = buf.data() + start;
  const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(f + 4, 12));
  return f[16] == (crc & 0xFF) && f[17] == (crc >> 8) && f[18] == 0 && f[19] == 0;
}

// Length of the longest proper prefix of FRAME_HEAD (1-3 bytes) that ends `buf` and starts at
// or after `from`.
std::size_t trailing_head_prefix(const Bytes& buf, std::size_t from) {
  for (std::size_t k = kHeadLen - 1; k >= 1; --k) {
    if (buf.size() < k || buf.size() - k < from) continue;
    if (std::equal(MotorProtocol::FRAME_HEAD.begin(),
                   MotorProtocol::FRAME_HEAD.begin() + static_cast<std::ptrdiff_t>(k),
                   buf.end() - static_cast<std::ptrdiff_t>(k))) {
      return k;
    }
  }
  return 0;
}

void erase_front(Bytes& buf, std::size_t count) {
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(count, buf.size())));
}

void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace

bool tavisk_available() noexcept { return detail::can_fd_link_factory() != nullptr; }

// =============================================================================================
// CommandQueue
// =============================================================================================

void CommandQueue::put(Command command) {
  {
    std::lock_guard lock(mutex_);
    items_.push_back(Entry{std::move(command), false});
  }
  ready_.notify_one();
}

void CommandQueue::put_front(Command command) {
  {
    std::lock_guard lock(mutex_);
    items_.push_front(Entry{std::move(command), false});
  }
  ready_.notify_one();
}

void CommandQueue::put_stop(Command command) {
  {
    std::lock_guard lock(mutex_);
    items_.push_front(Entry{std::move(command), true});
    ++stops_;
  }
  ready_.notify_one();
}

bool CommandQueue::stop_pending() const {
  std::lock_guard lock(mutex_);
  return stops_ != 0;
}

Command CommandQueue::take_front_locked() {
  Entry entry = std::move(items_.front());
  items_.pop_front();
  if (entry.stop) --stops_;
  return std::move(entry.command);
}

std::optional<Command> CommandQueue::get(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // `interrupts_` counts interrupts that no `get` has seen yet: one made just before this call
  // (the send thread between its running test and this wait) ends it at once instead of
  // being lost, so a stop never waits out the time-out.
  ready_.wait_for(lock, timeout, [&] { return !items_.empty() || interrupts_ != 0; });
  if (interrupts_ != 0) {
    interrupts_ = 0;
    return std::nullopt;
  }
  if (items_.empty()) return std::nullopt;
  return take_front_locked();
}

std::optional<Command> CommandQueue::try_get() {
  std::lock_guard lock(mutex_);
  if (items_.empty()) return std::nullopt;
  return take_front_locked();
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

bool CommandQueue::empty() const { return size() == 0; }

void CommandQueue::clear() {
  std::lock_guard lock(mutex_);
  items_.clear();
  stops_ = 0;
}

std::vector<Command> CommandQueue::take_if(const std::function<bool(const Command&)>& pred) {
  std::vector<Command> taken;
  std::lock_guard lock(mutex_);
  for (auto it = items_.begin(); it != items_.end();) {
    if (pred(it->command)) {
      if (it->stop) --stops_;
      taken.push_back(std::move(it->command));
      it = items_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

void CommandQueue::interrupt() {
  {
    std::lock_guard lock(mutex_);
    ++interrupts_;
  }
  ready_.notify_all();
}

// =============================================================================================
// Construction and connection
// =============================================================================================

Motor::Motor(MotorOptions options)
    : options_(std::move(options)), workers_(std::make_shared<detail::MotorWorkerState>()) {
  slcan_channel_ = options_.slcan_channel.value_or(options_.port);
  // The transport is chosen here, once; the driver never looks at its kind again.
  if (options_.use_slcan) {
    const detail::CanFdLinkFactory make_can_fd_link = detail::can_fd_link_factory();
    if (make_can_fd_link == nullptr) {
      throw ImportError("SLCAN 模式需要 can_utils.tavisk，请确保已安装 hand_can_utils_tavisk");
    }
    link_ = make_can_fd_link(options_, slcan_channel_);
  } else {
    link_ = detail::make_serial_link(options_);
  }
  logger()->info("Motor 初始化 - 发送间隔: {}s ({:.2f}ms)", core::float_repr(options_.send_interval),
                 options_.send_interval * 1000.0);
  max_receive_buffer_size_ = std::max(options_.max_receive_buffer_size, kMinBufferLimit);
  receive_buffer_trim_interval_ = options_.receive_buffer_trim_interval;
  receive_buffer_debug_preview_ = std::max(options_.receive_buffer_debug_preview, kMinDebugPreview);
  last_receive_buffer_trim_ts_ = 0.0;
}

Motor::~Motor() {
  try {
    if (running() || connected_.load() || send_thread_.thread.joinable() ||
        receive_thread_.thread.joinable()) {
      // Also inside one of this driver's response callbacks: the threads are told to stop and
      // the other one is joined; the one running this destructor is let go below.
      _disconnect_now();
    }
  } catch (const std::exception& e) {
    logger()->debug("Motor 析构时断开连接出错: {}", e.what());
  }
  // Workers that outlived an earlier stop end at their next look at the stop flag. The thread
  // that runs this destructor (a response callback destroyed the driver) ends after the
  // callback returns; until then it holds the shared state and touches nothing else.
  release_thread(send_thread_.thread);
  release_thread(receive_thread_.thread);
  for (auto& thread : stale_threads_) release_thread(thread);
}

bool Motor::running() const noexcept { return workers_->running.load(); }

bool Motor::_on_worker_thread() const { return tls_worker.owner == this; }

bool Motor::connect() {
  if (_on_worker_thread()) {
    throw std::logic_error("Motor::connect() must not be called from the driver's own threads");
  }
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
    workers_->link_lost = false;
    clear_receive_buffer();
    _start_communication_threads();
    return true;
  } catch (const std::exception& e) {
    logger()->info("连接失败: {}", e.what());
    _close_transport_after_failure();
    return false;
  }
}

void Motor::_close_transport_after_failure() {
  connected_ = false;
  try {
    if (running()) _stop_communication_threads();
  } catch (const std::exception& e) {
    logger()->debug("停止通信线程出错: {}", e.what());
  }
  link_->close_after_failure();
}

void Motor::disconnect() {
  if (_on_worker_thread()) {
    throw std::logic_error("Motor::disconnect() must not be called from the driver's own threads");
  }
  _disconnect_now();
}

void Motor::_disconnect_now() {
  _stop_communication_threads();
  // The serial port is released also when closing it fails; the error comes after the state.
  std::exception_ptr close_error;
  try {
    link_->close();
  } catch (...) {
    close_error = std::current_exception();
  }
  connected_ = false;
  if (close_error) std::rethrow_exception(close_error);
}

std::shared_ptr<platform::SerialPort> Motor::serial() const { return link_->serial_port(); }

std::shared_ptr<can_utils::tavisk::CANController> Motor::tavisk() const {
  return link_->can_controller();
}

bool Motor::serial_is_open() const {
  auto port = serial();
  return port && port->is_open();
}

bool Motor::tavisk_is_connected() const {
  auto can = tavisk();
  return can && can->is_connected();
}

// =============================================================================================
// Worker threads
// =============================================================================================

void Motor::_start_communication_threads() {
  detail::MotorWorkerState& state = *workers_;
  if (state.running.load()) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state.mutex);
    generation = ++state.generation;
    state.running = true;
  }
  auto spawn = [this, generation](WorkerThread& worker, const char* name, bool sender,
                                  void (Motor::*body)(std::uint64_t)) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    worker.done = done;
    // The thread co-owns the shared state: it may outlive the driver (see ~Motor).
    worker.thread = std::thread([this, state = workers_, generation, done, name, sender, body] {
      {
        std::lock_guard lock(state->mutex);
        ++(sender ? state->live_senders : state->live_receivers);
      }
      tls_worker = WorkerContext{this, state.get(), generation, sender, false};
      name_this_thread(name);
      try {
        (this->*body)(generation);
      } catch (...) {
        // The bodies catch their own errors; nothing may end the process from here.
      }
      // From here on only the shared state: the driver may be gone.
      {
        std::lock_guard lock(state->mutex);
        --(sender ? state->live_senders : state->live_receivers);
        done->store(true);
      }
      state->changed.notify_all();
    });
  };
  // Threads left from an earlier stop that ended in the meantime are joined now.
  for (auto* worker : {&send_thread_, &receive_thread_}) {
    if (worker->thread.joinable()) stale_threads_.push_back(std::move(worker->thread));
  }
  spawn(send_thread_, "motor-send", true, &Motor::_send_worker);
  spawn(receive_thread_, "motor-recv", false, &Motor::_receive_worker);
  logger()->info("通信线程已启动");
}

void Motor::_stop_worker(WorkerThread& worker, Clock::time_point deadline) {
  if (!worker.thread.joinable()) return;
  if (worker.thread.get_id() == std::this_thread::get_id()) return;
  bool ended = true;
  if (worker.done) {
    detail::MotorWorkerState& state = *workers_;
    std::unique_lock lock(state.mutex);
    ended = state.changed.wait_until(lock, deadline, [&] { return worker.done->load(); });
  }
  if (ended) {
    worker.thread.join();
  } else {
    // Still busy (a stuck callback, or a frame write that hangs): it ends at its next look at
    // the stop flag and is joined later, at the latest by the destructor. It delivers and
    // writes nothing more in the meantime.
    stale_threads_.push_back(std::move(worker.thread));
  }
  worker.done.reset();
}

void Motor::_stop_communication_threads() {
  detail::MotorWorkerState& state = *workers_;
  {
    std::lock_guard lock(state.mutex);
    state.running = false;
    ++state.generation;
    ++state.stop_requests;
  }
  state.changed.notify_all();
  command_queue_.interrupt();
  link_->wake_reader();
  {
    // A frame being written now is finished; every later frame of a send thread of the ended
    // connection sees that under this lock and is not written, so none can reach the transport
    // of a later connection (the CAN controller is the same object on every connection).
    std::lock_guard write_lock(lock_);
  }
  _stop_worker(send_thread_, Clock::now() + kJoinLimit);
  _stop_worker(receive_thread_, Clock::now() + kJoinLimit);
  logger()->info("通信线程已停止");
}

void Motor::_send_worker(std::uint64_t generation) {
  // A local copy: the loop never reads the driver's members to learn that it is to stop.
  const std::shared_ptr<detail::MotorWorkerState> state = workers_;
  if (!state->wait_for_predecessors(generation, state->live_senders)) return;
  while (state->alive(generation)) {
    try {
      std::optional<Command> command = command_queue_.get(kCommandWait);
      if (!command) continue;
      if (!state->alive(generation)) {
        // Taken just as the connection ended: it waits for the next one, in front (a real
        // stop still counted as pending).
        const auto signal = command->data.is_object() ? command->data.find("stop_signal")
                                                      : command->data.end();
        if (command->type == CommandType::EMERGENCY_STOP && signal != command->data.end() &&
            *signal == true) {
          command_queue_.put_stop(std::move(*command));
        } else {
          command_queue_.put_front(std::move(*command));
        }
        break;
      }
      tls_worker.running_stop = command->type == CommandType::EMERGENCY_STOP;
      _execute_command(*command);
      tls_worker.running_stop = false;
    } catch (const std::exception& e) {
      tls_worker.running_stop = false;
      logger()->error("发送线程错误: {}", e.what());
    }
  }
}

void Motor::_receive_worker(std::uint64_t generation) {
  // A local copy: after a callback that destroyed the driver, this loop only reads the state.
  const std::shared_ptr<detail::MotorWorkerState> state = workers_;
  if (!state->wait_for_predecessors(generation, state->live_receivers)) return;
  while (state->alive(generation)) {
    try {
      if (!connected_.load()) {
        state->wait_stop(generation, kIdlePause);
        continue;
      }
      _receive_once(generation);
    } catch (const std::exception& e) {
      logger()->error("接收线程错误: {}", e.what());
      state->wait_stop(generation, kIdlePause);
    }
  }
}

void Motor::_receive_once(std::uint64_t generation) {
  detail::MotorWorkerState& state = *workers_;
  const auto started = Clock::now();
  detail::LinkRead got;
  try {
    got = link_->read();
  } catch (...) {
    // A read that fails (the device is gone) ends the readers' waits.
    state.link_lost = true;
    throw;
  }
  if (got.kind == detail::LinkRead::Kind::kClosed) {
    state.wait_stop(generation, kIdlePause);
    return;
  }
  state.link_lost = false;
  if (got.kind == detail::LinkRead::Kind::kNothing) {
    // A transport that answers at once with nothing (e.g. a hung-up line) must not spin.
    if (Clock::now() - started < kPollPause) state.wait_stop(generation, kPollPause);
    return;
  }
  for (const Bytes& data : got.chunks) {
    // A callback of the pass before may have ended this connection or destroyed the driver.
    if (worker_cut_off(this)) return;
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("接收数据: {}", core::hex_dump(data));
    }
    _on_bytes_received(data);
  }
}

// =============================================================================================
// Frame send path
// =============================================================================================

void Motor::_check_command_may_continue() const {
  if (tls_worker.owner != this || !tls_worker.sender) return;
  if (!tls_worker.state->alive(tls_worker.generation)) {
    throw CommandAborted{"断开连接已中止该命令"};
  }
  // The stop's own frames go out whatever other stop waits behind them.
  if (!tls_worker.running_stop && command_queue_.stop_pending()) {
    throw CommandAborted{"急停已中止该命令"};
  }
}

void Motor::_wake_pauses() { workers_->notify(); }

void Motor::_retry_pause(double seconds) {
  if (tls_worker.owner != this || !tls_worker.sender) {
    std::this_thread::sleep_for(to_duration(seconds));
    return;
  }
  // On the send thread a command that is cut off meanwhile gives the frame up: the retries
  // must not hold the line while an emergency stop or a disconnect waits for it.
  detail::MotorWorkerState& state = *workers_;
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, to_duration(seconds), [&] {
      return !state.alive(tls_worker.generation) ||
             (!tls_worker.running_stop && command_queue_.stop_pending());
    });
  }
  _check_command_may_continue();
}

bool Motor::_link_lost() const { return workers_->link_lost.load(); }

void Motor::_send_raw(std::span<const std::uint8_t> frame) {
  _check_command_may_continue();
  if (!connected_.load()) throw std::runtime_error("未连接到电机控制系统");
  std::lock_guard write_lock(lock_);
  // Again under the write lock: a stop that ends the connection takes this lock after it
  // has ended the connection, so no frame of this send thread follows it.
  _check_command_may_continue();
  try {
    if (logger()->should_log(spdlog::level::debug)) {
      logger()->debug("发送数据: {}", core::hex_dump(frame));
    }
    link_->write_frame(frame, [this](double seconds) { _retry_pause(seconds); });
    _precise_sleep(options_.send_interval);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string("发送数据失败: ") + e.what());
  }
}

void Motor::_precise_sleep(double duration) {
  if (!(duration > 0.0)) return;
  if (duration >= 0.001) {
    // Ends early for a stop of the threads, and for a queued emergency stop: the pause after a
    // frame is held under the write lock, and the stop must not wait for it.
    detail::MotorWorkerState& state = *workers_;
    const std::uint64_t stops = state.stop_requests.load();
    std::unique_lock lock(state.mutex);
    state.changed.wait_for(lock, to_duration(duration), [&] {
      return state.stop_requests.load() != stops || command_queue_.stop_pending();
    });
    return;
  }
  const auto deadline = Clock::now() + to_duration(duration);
  while (Clock::now() < deadline) {
  }
}

// =============================================================================================
// Receive buffer
// =============================================================================================

void Motor::_on_bytes_received(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(buffer_lock_);
    receive_buffer_.insert(receive_buffer_.end(), data.begin(), data.end());
    receive_buffer_size_ = receive_buffer_.size();
  }
  _process_receive_buffer();
}

void Motor::_process_receive_buffer() {
  std::vector<Bytes> frames;
  std::string leftover_line;
  {
    std::lock_guard lock(buffer_lock_);
    _receive_buffer_periodic_resync_locked();
    Bytes& buf = receive_buffer_;
    const std::size_t length = buf.size();
    const std::size_t limit = static_cast<std::size_t>(max_receive_buffer_size_);

    std::vector<std::size_t> heads;
    for (std::size_t p = 0; p + kHeadLen <= length; ++p) {
      if (head_at(buf, p)) heads.push_back(p);
    }

    if (heads.empty()) {
      if (length > limit) {
        erase_front(buf, length - limit);
        logger()->warn("接收缓冲区无帧头且超过上限，仅保留最后 {} 字节", buf.size());
      }
    } else {
      std::optional<std::size_t> keep_from;  // an incomplete frame starts here
      std::size_t consumed = heads.front();  // bytes before the first head are noise
      std::size_t i = 0;
      while (i < heads.size()) {
        const std::size_t start = heads[i];
        if (start + kFrameLen > length) {
          keep_from = start;
          break;
        }
        const bool overlapped = i + 1 < heads.size() && heads[i + 1] < start + kFrameLen;
        if (overlapped && !frame_plausible(buf, start)) {
          // The frame from `start` was cut short (a byte lost): resynchronise on the next head.
          ++i;
          consumed = heads[i];
          continue;
        }
        // A whole frame. A head inside its 20 bytes belongs to its data.
        frames.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(start),
                            buf.begin() + static_cast<std::ptrdiff_t>(start + kFrameLen));
        consumed = start + kFrameLen;
        while (i < heads.size() && heads[i] < consumed) ++i;
      }
      if (keep_from) {
        erase_front(buf, *keep_from);
      } else {
        // Keep the beginning of a head split across reads; drop the rest.
        const std::size_t keep = trailing_head_prefix(buf, consumed);
        erase_front(buf, length - keep);
      }
    }

    _receive_buffer_enforce_max_locked();
    receive_buffer_size_ = buf.size();

    if (!buf.empty() && logger()->should_log(spdlog::level::debug)) {
      const auto preview_len =
          std::min(buf.size(), static_cast<std::size_t>(receive_buffer_debug_preview_));
      const std::string preview = core::hex_dump(std::span(buf.data(), preview_len));
      if (buf.size() > static_cast<std::size_t>(receive_buffer_debug_preview_)) {
        leftover_line = fmt::format("缓冲区剩余不完整数据: {} ... (共 {} 字节)", preview, buf.size());
      } else {
        leftover_line = fmt::format("缓冲区剩余不完整数据: {} (长度: {})", preview, buf.size());
      }
    }
  }

  // Decoding, queueing and the callbacks run without the buffer lock: only this thread runs
  // passes, so the order of the frames is kept, and a callback may use any buffer operation.
  const int motors = options_.motor_count;
  for (const Bytes& frame : frames) {
    // A callback may have ended this connection (or destroyed the driver): a worker of an
    // ended connection delivers nothing more.
    if (worker_cut_off(this)) return;
    try {
      if (logger()->should_log(spdlog::level::debug)) {
        logger()->debug("处理完整帧: {}", core::hex_dump(frame));
      }
      for (const Response& response : _parse_single_frame(frame, motors)) {
        _dispatch_response(response);
      }
    } catch (const std::exception& e) {
      // One frame that cannot be handled does not cost the others.
      logger()->error("接收线程错误: {}", e.what());
    }
  }
  if (!leftover_line.empty()) logger()->debug(leftover_line);
}

void Motor::_receive_buffer_periodic_resync_locked() {
  if (receive_buffer_trim_interval_ <= 0.0) return;
  const double now = monotonic_seconds();
  if (now - last_receive_buffer_trim_ts_ < receive_buffer_trim_interval_) return;
  last_receive_buffer_trim_ts_ = now;
  Bytes& buf = receive_buffer_;
  if (buf.empty()) return;
  const std::optional<std::size_t> head = find_head(buf);
  if (head && *head > 0) {
    erase_front(buf, *head);
    logger()->debug("接收缓冲区定期清理: 丢弃帧头前 {} 字节无效前缀", *head);
  } else if (!head && buf.size() > static_cast<std::size_t>(max_receive_buffer_size_)) {
    const std::size_t keep = std::min<std::size_t>(
        static_cast<std::size_t>(max_receive_buffer_size_), std::max<std::size_t>(4 * kFrameLen, 512));
    const std::size_t dropped = buf.size() - keep;
    erase_front(buf, dropped);
    logger()->warn("接收缓冲区无有效帧头且超过上限，定期丢弃最旧 {} 字节，保留尾部 {} 字节", dropped, keep);
  }
}

void Motor::_receive_buffer_enforce_max_locked() {
  Bytes& buf = receive_buffer_;
  const std::size_t limit = static_cast<std::size_t>(max_receive_buffer_size_);
  if (buf.size() <= limit) return;
  const std::size_t before = buf.size();
  const std::size_t from = before - limit;
  std::optional<std::size_t> last;
  for (std::size_t p = from; p + kHeadLen <= before; ++p) {
    if (head_at(buf, p)) last = p;
  }
  if (last) {
    erase_front(buf, *last);
    logger()->warn("接收缓冲区长度 {} 超过上限 {}，已截断至 {} 字节", before, limit, buf.size());
  } else {
    erase_front(buf, before - limit);
    logger()->warn("接收缓冲区长度 {} 超过上限 {} 且无帧头，已保留尾部 {} 字节", before, limit, limit);
  }
}

void Motor::clear_receive_buffer() {
  std::lock_guard lock(buffer_lock_);
  receive_buffer_.clear();
  receive_buffer_size_ = 0;
  logger()->info("接收缓冲区已清空");
}

Record Motor::get_buffer_status() const {
  std::lock_guard lock(buffer_lock_);
  Record status = Record::object();
  status["receive_buffer_size"] = receive_buffer_.size();
  status["max_receive_buffer_size"] = max_receive_buffer_size_;
  status["receive_buffer_trim_interval"] = receive_buffer_trim_interval_;
  status["command_queue_size"] = command_queue_.size();
  status["response_queue_size"] = response_queue_.size();
  return status;
}

void Motor::configure_receive_buffer(std::optional<std::int64_t> max_size,
                                     std::optional<double> trim_interval_sec,
                                     std::optional<std::int64_t> debug_preview_bytes) {
  if (trim_interval_sec && !std::isfinite(*trim_interval_sec)) {
    throw std::invalid_argument("trim_interval_sec must be a finite number");
  }
  std::lock_guard lock(buffer_lock_);
  if (max_size) max_receive_buffer_size_ = std::max(*max_size, kMinBufferLimit);
  if (trim_interval_sec) receive_buffer_trim_interval_ = *trim_interval_sec;
  if (debug_preview_bytes) receive_buffer_debug_preview_ = std::max(*debug_preview_bytes, kMinDebugPreview);
}

// =============================================================================================
// Response queue and callbacks
// =============================================================================================

void Motor::_dispatch_response(const Response& response) {
  if (worker_cut_off(this)) return;
  response_queue_.put(response);
  std::shared_ptr<const CallbackList> callbacks;
  {
    std::lock_guard lock(callbacks_mutex_);
    auto it = response_callbacks_.find(response.type);
    if (it == response_callbacks_.end()) return;
    callbacks = it->second;
  }
  for (const CallbackEntry& entry : *callbacks) {
    try {
      entry.callback(response);
    } catch (const std::exception& e) {
      logger()->info("响应回调错误: {}", e.what());
    } catch (...) {
      logger()->info("响应回调错误: unknown error");
    }
    // The callback may have ended this connection, or destroyed the driver: then nothing of
    // the driver is touched any more (the list snapshot and the response are this frame's).
    if (worker_cut_off(this)) return;
  }
}

CallbackId Motor::add_response_callback(ResponseType type, ResponseCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  auto& slot = response_callbacks_[type];
  auto list = slot ? std::make_shared<CallbackList>(*slot) : std::make_shared<CallbackList>();
  const CallbackId id = next_callback_id_++;
  list->push_back({id, std::move(callback)});
  slot = std::move(list);
  return id;
}

bool Motor::remove_response_callback(ResponseType type, CallbackId id) {
  std::lock_guard lock(callbacks_mutex_);
  auto it = response_callbacks_.find(type);
  if (it == response_callbacks_.end() || !it->second) return false;
  const CallbackList& current = *it->second;
  auto pos = std::find_if(current.begin(), current.end(),
                          [id](const CallbackEntry& entry) { return entry.id == id; });
  if (pos == current.end()) return false;
  auto list = std::make_shared<CallbackList>();
  list->reserve(current.size() - 1);
  for (auto entry = current.begin(); entry != current.end(); ++entry) {
    if (entry != pos) list->push_back(*entry);
  }
  it->second = std::move(list);
  return true;
}

std::optional<Response> Motor::get_response(double timeout) {
  if (!(timeout >= 0.0)) throw std::invalid_argument("'timeout' must be a non-negative number");
  return response_queue_.get(to_duration(timeout));
}

void Motor::clear_response_queue() { response_queue_.clear(); }

Record Motor::get_queue_status() const {
  Record status = Record::object();
  status["command_queue_size"] = command_queue_.size();
  status["response_queue_size"] = response_queue_.size();
  status["receive_buffer_size"] = receive_buffer_size_.load();
  return status;
}

// =============================================================================================
// Command producers' helpers
// =============================================================================================

void Motor::_require_connected() const {
  if (!connected_.load()) throw std::runtime_error("未连接到电机控制系统");
}

std::string Motor::_next_command_id(std::string_view name) {
  return fmt::format("{}_{}", name, command_counter_.fetch_add(1));
}

std::string Motor::_next_tagged_command_id(std::string_view tag) {
  return fmt::format("{}_{}", tag, command_counter_.fetch_add(1) + 1);
}

void Motor::_queue_command(std::string id, CommandType type, Record data, ResponseCallback callback) {
  command_queue_.put(Command{std::move(id), type, std::move(data), wall_seconds(), std::move(callback)});
}

void Motor::_put_error_response(std::string_view error, std::string_view command_id) {
  Record data = Record::object();
  data["error"] = std::string(error);
  data["command_id"] = std::string(command_id);
  response_queue_.put(Response{ResponseType::ERROR_RESPONSE, std::move(data), wall_seconds(), {}});
}

}  // namespace hand::veltrahand::motor
