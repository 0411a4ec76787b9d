/// @file
/// Motor driver core: construction, connection, the command queue, and the driver's members
/// that hand its transport, threads, send path, receive buffer, response queue and callbacks
/// to its runtime (`detail::MotorRuntime`: motor_runtime.cpp, motor_send.cpp,
/// motor_receive.cpp); the command producers' helpers.

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "hand/can_utils/tavisk.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/frame_link.hpp"
#include "hand/veltrahand/internal/motor_runtime.hpp"
#include "hand/veltrahand/motor.hpp"

namespace hand::veltrahand::motor {

namespace {

// The transport of `options`, chosen once; the driver never looks at its kind again.
std::unique_ptr<detail::FrameLink> make_link(const MotorOptions& options, const std::string& channel) {
  if (!options.use_slcan) return detail::make_serial_link(options);
  const detail::CanFdLinkFactory make_can_fd_link = detail::can_fd_link_factory();
  if (make_can_fd_link == nullptr) {
    throw ImportError("SLCAN 模式需要 can_utils.tavisk，请确保已安装 hand_can_utils_tavisk");
  }
  return make_can_fd_link(options, channel);
}

}  // namespace

// True only while the CAN FD factory slot holds a factory; it reads the slot each time, so the
// answer follows any replacement made through `replace_can_fd_link_factory`.
bool tavisk_available() noexcept { return detail::can_fd_link_factory() != nullptr; }

// =============================================================================================
// CommandQueue
// =============================================================================================

void CommandQueue::put(Command command) {
  {
    std::lock_guard lock(mutex_);
    // An ordinary command goes to the back and leaves `stops_` alone; the waiter is notified after
    // the lock is released, so it does not wake only to block on the mutex.
    items_.push_back(Entry{std::move(command), false});
  }
  ready_.notify_one();
}

void CommandQueue::put_front(Command command) {
  {
    std::lock_guard lock(mutex_);
    // Jumps ahead of everything queued but is not flagged as a stop, so `get_stop` and
    // `stop_pending` do not see it.
    items_.push_front(Entry{std::move(command), false});
  }
  ready_.notify_one();
}

void CommandQueue::put_stop(Command command) {
  {
    std::lock_guard lock(mutex_);
    // Stops go to the front and are counted; the newest stop leads: put_stop(A) then put_stop(B)
    // leaves [B, A, ...] with `stops_` at 2.
    items_.push_front(Entry{std::move(command), true});
    ++stops_;
  }
  ready_.notify_one();
}

bool CommandQueue::stop_pending() const {
  std::lock_guard lock(mutex_);
  // Counts only stops still queued; `stop_outstanding` also counts one the send thread has taken
  // and not yet reported done.
  return stops_ != 0;
}

bool CommandQueue::stop_outstanding() const {
  std::lock_guard lock(mutex_);
  return stops_ != 0 || stop_taken_;
}

bool CommandQueue::stop_done() {
  std::lock_guard lock(mutex_);
  // Reads and clears the taken flag in one step: a second call without a new take returns false.
  return std::exchange(stop_taken_, false);
}

Command CommandQueue::take_front_locked() {
  // Needs the lock held and `items_` non-empty; decrementing for a stop entry keeps `stops_` equal
  // to the number of stop entries in `items_`.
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
  // An interrupt wins over queued items: even with commands waiting, this call returns nothing,
  // and resetting the counter to 0 folds several interrupts into this one wake.
  if (interrupts_ != 0) {
    interrupts_ = 0;
    return std::nullopt;
  }
  // A time-out with nothing queued also returns nothing, so callers cannot tell it from an
  // interrupt.
  if (items_.empty()) return std::nullopt;
  // Taken by the send thread: a stop counts as outstanding until it is reported done.
  stop_taken_ = items_.front().stop;
  return take_front_locked();
}

std::optional<Command> CommandQueue::get_stop(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(mutex_);
  // Waits only for a queued stop; ordinary commands arriving do not end this wait.
  ready_.wait_for(lock, timeout, [&] { return stops_ != 0 || interrupts_ != 0; });
  if (interrupts_ != 0) {
    interrupts_ = 0;
    return std::nullopt;
  }
  // The search returns the first stop entry, the most recently put one, even when plain commands
  // from `put_front` sit ahead of it.
  const auto at = std::find_if(items_.begin(), items_.end(), [](const Entry& entry) { return entry.stop; });
  if (at == items_.end()) return std::nullopt;
  Command command = std::move(at->command);
  items_.erase(at);
  --stops_;
  // Unlike `get`, the flag is set unconditionally, because what is taken here is always a stop.
  stop_taken_ = true;
  return command;
}

std::optional<Command> CommandQueue::try_get() {
  std::lock_guard lock(mutex_);
  // Never waits, and leaves both `interrupts_` and `stop_taken_` untouched, so an interrupt made
  // earlier is still seen by the next `get`.
  if (items_.empty()) return std::nullopt;
  return take_front_locked();
}

std::size_t CommandQueue::size() const {
  std::lock_guard lock(mutex_);
  return items_.size();
}

// Goes through `size`, so it takes the lock; the result is only a snapshot once the lock is
// released.
bool CommandQueue::empty() const { return size() == 0; }

void CommandQueue::clear() {
  std::lock_guard lock(mutex_);
  // Resets `stops_` with the items, but a stop already taken (`stop_taken_`) and pending
  // interrupts survive the clear.
  items_.clear();
  stops_ = 0;
}

// `pred` runs with the queue's lock held; matches come back in queue order, and each removed stop
// lowers `stops_`.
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
    // Counted rather than flagged, so an interrupt made before any waiter arrives is not lost;
    // `notify_all` wakes waiters in both `get` and `get_stop`, and the first to see the count
    // resets it.
    ++interrupts_;
  }
  ready_.notify_all();
}

// =============================================================================================
// Construction and connection
// =============================================================================================

Motor::Motor(MotorOptions options)
    : options_(std::move(options)),
      slcan_channel_(options_.slcan_channel.value_or(options_.port)),
      // The send thread runs the dispatcher, which is not virtual and calls nothing virtual:
      // the threads never reach a derived class (see the class comment).
      runtime_(std::make_shared<detail::MotorRuntime>(make_link(options_, slcan_channel_), options_,
                                                      [this](const Command& command) { _execute_command(command); })) {
  // Logs the interval twice, e.g. 0.005 shows as 0.005s and 5.00ms.
  logger()->info("Motor 初始化 - 发送间隔: {}s ({:.2f}ms)", core::float_repr(options_.send_interval),
                 options_.send_interval * 1000.0);
}

Motor::~Motor() {
  // Stops and joins the threads before any member goes away (see MotorRuntime::shutdown).
  _shutdown();
}

bool Motor::connected() const noexcept { return runtime_->connected(); }

bool Motor::running() const noexcept { return runtime_->running(); }

bool Motor::connect() {
  // Connecting from the send or receive thread is rejected with `std::logic_error` before the
  // runtime is touched.
  if (runtime_->on_own_thread()) {
    throw std::logic_error("Motor::connect() must not be called from the driver's own threads");
  }
  return runtime_->connect();
}

void Motor::disconnect() {
  // Same guard as `connect`: the driver's threads may not disconnect the driver they belong to.
  if (runtime_->on_own_thread()) {
    throw std::logic_error("Motor::disconnect() must not be called from the driver's own threads");
  }
  runtime_->disconnect();
}

// Returns what the link reports; the serial link gives null while its port is closed.
std::shared_ptr<platform::SerialPort> Motor::serial() const { return runtime_->link().serial_port(); }

std::shared_ptr<can_utils::tavisk::CANController> Motor::tavisk() const { return runtime_->link().can_controller(); }

// False both when there is no port and when the port exists but is closed.
bool Motor::serial_is_open() const {
  auto port = serial();
  return port && port->is_open();
}

bool Motor::tavisk_is_connected() const {
  auto can = tavisk();
  return can && can->is_connected();
}

// Both queues live in the runtime, which the driver holds for its own lifetime, so the references
// stay valid while the driver does.
CommandQueue& Motor::command_queue() noexcept { return runtime_->commands(); }

core::BlockingQueue<Response>& Motor::response_queue() noexcept { return runtime_->responses(); }

// =============================================================================================
// Worker threads, send path and receive path: the runtime's
// =============================================================================================

void Motor::_start_communication_threads() { runtime_->start_threads(); }

void Motor::_stop_communication_threads() { runtime_->stop_threads(); }

void Motor::_shutdown() noexcept { runtime_->shutdown(); }

// The generation number is passed through untouched; the runtime uses it to tell its workers
// apart.
void Motor::_send_worker(std::uint64_t generation) { runtime_->send_worker(generation); }

void Motor::_receive_worker(std::uint64_t generation) { runtime_->receive_worker(generation); }

void Motor::_send_raw(std::span<const std::uint8_t> frame) { runtime_->send_raw(frame); }

void Motor::_precise_sleep(double duration) { runtime_->precise_sleep(duration); }

void Motor::_wake_pauses() { runtime_->wake_pauses(); }

bool Motor::_link_lost() const { return runtime_->link_lost(); }

void Motor::_on_bytes_received(std::span<const std::uint8_t> data) { runtime_->on_bytes_received(data); }

void Motor::_process_receive_buffer() { runtime_->process_receive_buffer(); }

void Motor::_receive_buffer_periodic_resync_locked() { runtime_->periodic_resync_locked(); }

void Motor::_receive_buffer_enforce_max_locked() { runtime_->enforce_max_locked(); }

void Motor::_dispatch_response(const Response& response) { runtime_->dispatch_response(response); }

// =============================================================================================
// Receive buffer control, response queue and callbacks
// =============================================================================================

void Motor::clear_receive_buffer() { runtime_->clear_receive_buffer(); }

Record Motor::get_buffer_status() const { return runtime_->buffer_status(); }

void Motor::configure_receive_buffer(std::optional<std::int64_t> max_size, std::optional<double> trim_interval_sec,
                                     std::optional<std::int64_t> debug_preview_bytes) {
  runtime_->configure_receive_buffer(max_size, trim_interval_sec, debug_preview_bytes);
}

CallbackId Motor::add_response_callback(ResponseType type, ResponseCallback callback) {
  return runtime_->add_callback(type, std::move(callback));
}

bool Motor::remove_response_callback(ResponseType type, CallbackId id) { return runtime_->remove_callback(type, id); }

std::optional<Response> Motor::get_response(double timeout) {
  // `!(timeout >= 0.0)` rejects NaN as well as negative values, which `timeout < 0.0` would let
  // through.
  if (!(timeout >= 0.0)) throw std::invalid_argument("'timeout' must be a non-negative number");
  return runtime_->get_response(timeout);
}

void Motor::clear_response_queue() { runtime_->responses().clear(); }

Record Motor::get_queue_status() const { return runtime_->queue_status(); }

// =============================================================================================
// Multi-step motions of hand controllers
// =============================================================================================

Motor::Motion Motor::_begin_motion() const { return Motion(runtime_, runtime_->stops().mark()); }

// True once a stop recorded after this motion's mark concerns `motors_`.
bool Motor::Motion::stopped() const { return runtime_->stops().stopped_since(mark_, motors_); }

bool Motor::Motion::pause(double seconds) const {
  // Waits up to `seconds` for such a stop and returns what `wait_stop` reports, so a stop cuts the
  // pause short.
  return runtime_->stops().wait_stop(mark_, motors_, core::seconds_to_duration(seconds));
}

bool Motor::Motion::step(const std::function<void()>& queue) const {
  return runtime_->queue_step(mark_, motors_, queue);
}

// =============================================================================================
// Command producers' helpers
// =============================================================================================

void Motor::_require_connected() const {
  // Producers call this before queueing, so commands are refused while disconnected rather than
  // left waiting.
  if (!runtime_->connected()) throw std::runtime_error("未连接到电机控制系统");
}

std::string Motor::_next_command_id(std::string_view name) {
  // `fetch_add` returns the value before the increment: with the counter at 4, "move" gives
  // "move_4" and leaves it at 5.
  return fmt::format("{}_{}", name, command_counter_.fetch_add(1));
}

std::string Motor::_next_tagged_command_id(std::string_view tag) {
  // The same counter is used, plus one: with the counter at 5, tag "t" gives "t_6" and leaves it
  // at 6, so the two kinds of id never repeat a number between them.
  return fmt::format("{}_{}", tag, command_counter_.fetch_add(1) + 1);
}

void Motor::_queue_command(std::string id, CommandType type, Record data, ResponseCallback callback) {
  // The command is stamped with the wall time at which it is queued, not the time it is sent.
  runtime_->queue_command(
      Command{std::move(id), type, std::move(data), core::wall_time_seconds(), std::move(callback)});
}

void Motor::_put_error_response(std::string_view error, std::string_view command_id) {
  runtime_->put_error_response(error, command_id);
}

}  // namespace hand::veltrahand::motor
