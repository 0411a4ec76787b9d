// A simulated second-family hand: the motor layer's backend for tests, the demonstration and
// users without hardware.
#include "sim/korvath_hand.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"

namespace hand::sim {

using korvathhand::motor::AnglesCallback;
using korvathhand::motor::CMD_TYPE;
using korvathhand::motor::CommandCallback;

namespace {

int fingers_for_side(const std::string& side) {
  std::string lower(side);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "double" ? 10 : 5;
}

double report_period_from(double period) {
  // Not a finite number or not positive: no periodic frames; more than a day is a day.
  return std::isfinite(period) && period > 0.0 ? std::min(period, 86400.0) : 0.0;
}

// Status frames (of any simulated hand) whose reporting functions the calling thread is running.
thread_local int frames_in_delivery = 0;

// Marks the calling thread as running a status frame's reporting functions while it lives.
struct FrameDelivery {
  FrameDelivery() { ++frames_in_delivery; }
  ~FrameDelivery() { --frames_in_delivery; }
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;
};

}  // namespace

KorvathSimHand::KorvathSimHand(std::string hand_side, KorvathSimOptions options)
    : num_fingers_(fingers_for_side(hand_side)),
      report_period_(report_period_from(options.report_period)),
      status_deliveries_(static_cast<std::size_t>(num_fingers_)),
      fingers_(static_cast<std::size_t>(num_fingers_)) {}

KorvathSimHand::~KorvathSimHand() { stop_reporting(); }

korvathhand::motor::MotorBackendFactory KorvathSimHand::factory(std::shared_ptr<KorvathSimHand>* made,
                                                                KorvathSimOptions options) {
  return [made, options](const std::string& hand_side, const std::optional<core::Record>&) {
    auto hand = std::make_shared<KorvathSimHand>(hand_side, options);
    if (made) *made = hand;
    return hand;
  };
}

void KorvathSimHand::attach(MotorFeed reports) {
  auto attached = std::make_shared<const MotorFeed>(std::move(reports));
  std::lock_guard lock(mutex_);
  frames_ = std::move(attached);
}

std::shared_ptr<const korvathhand::motor::MotorFeed> KorvathSimHand::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

void KorvathSimHand::check_index(int index) const {
  if (index < 0 || index >= num_fingers_) {
    throw std::out_of_range(fmt::format("finger index {} outside 0 to {}", index, num_fingers_ - 1));
  }
}

bool KorvathSimHand::connect() {
  {
    std::lock_guard lock(mutex_);
    if (connect_failure_) return false;
    if (connect_error_) throw std::runtime_error(*connect_error_);
    connected_ = true;
    // Every finger is ready before a command can reach the connected hand.
    for (Finger& finger : fingers_) finger.state = FingerState::FSM_READY;
  }
  for (int i = 0; i < num_fingers_; ++i) report_status(i);
  for (int i = 0; i < num_fingers_; ++i) simulate_angle_frame(i);
  if (report_period_ > 0.0) {
    std::future<void> running;
    {
      std::lock_guard lock(mutex_);
      if (connected_ && !reporter_.running()) {
        auto started = std::make_shared<std::promise<void>>();
        running = started->get_future();
        reporter_.start(
            [this, started](core::WorkerContext& context) {
              started->set_value();
              report_periodically(context);
            },
            std::string(kReportThreadName));
      }
    }
    // The thread has named itself before its body starts: it carries its name once connect
    // returns.
    if (running.valid()) running.wait();
  }
  return true;
}

void KorvathSimHand::disconnect() {
  stop_reporting();
  std::lock_guard lock(mutex_);
  connected_ = false;
}

// Disconnected from a reporting function on the reporting thread itself, the thread is left to
// end by itself after that function.
void KorvathSimHand::stop_reporting() { reporter_.stop(); }

// The periodic frames: a status and an angle frame of every finger each period, until stopped.
void KorvathSimHand::report_periodically(core::WorkerContext& context) {
  const auto period = core::seconds_to_duration(report_period_);
  while (!context.pause_for(period)) {
    for (int i = 0; i < num_fingers_; ++i) {
      // A failure of a reporting function is the receiver's; the simulated bus goes on sending.
      try {
        report_status(i, false);
        simulate_angle_frame(i);
      } catch (...) {
      }
    }
  }
}

void KorvathSimHand::emergency_stop() {
  {
    // The stop takes effect on every finger as it is recorded: a command recorded after it (from
    // a reporting function of the frames below, or from another thread) takes effect after it.
    std::lock_guard lock(mutex_);
    record(KorvathSimCommand{.kind = KorvathSimCommand::Kind::EMERGENCY_STOP});
    for (Finger& finger : fingers_) finger.state = FingerState::FSM_READY;
  }
  for (int i = 0; i < num_fingers_; ++i) report_status(i);
}

bool KorvathSimHand::is_connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void KorvathSimHand::set_rope(std::optional<int> index, bool tight) {
  if (index) check_index(*index);
  std::lock_guard lock(mutex_);
  for (int i = 0; i < num_fingers_; ++i) {
    if (!index || *index == i) fingers_[static_cast<std::size_t>(i)].rope_tight = tight;
  }
}

void KorvathSimHand::rope_tight(std::optional<int> index) { set_rope(index, true); }
void KorvathSimHand::rope_recv(std::optional<int> index) { set_rope(index, false); }

std::optional<std::string> KorvathSimHand::set_finger_angles(int index, const std::vector<double>& angles,
                                                             const std::optional<std::string>& /*hand_side*/,
                                                             CMD_TYPE command, CommandCallback callback) {
  check_index(index);
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (connected_) {
      id = fmt::format("cmd_{}", next_command_++);
      Finger& finger = fingers_[static_cast<std::size_t>(index)];
      // The command takes effect as it is recorded, so that the record's order is the order in
      // which the commands took effect.
      if (command == CMD_TYPE::CMD_SET_REF) {
        const std::array<double, 3> bias = finger.zero_bias.value_or(std::array<double, 3>{});
        for (std::size_t j = 0; j < 3; ++j) finger.raw[j] = angles.at(j) + bias[j];
      } else if (command == CMD_TYPE::CMD_ENABLE) {
        finger.state = FingerState::FSM_RUN;
      } else if (command == CMD_TYPE::CMD_EMERGENCY_STOP) {
        finger.state = FingerState::FSM_READY;
      }
      record(KorvathSimCommand{.kind = KorvathSimCommand::Kind::FINGER_ANGLES,
                               .index = index,
                               .command = command,
                               .angles = {angles.at(0), angles.at(1), angles.at(2)}});
    }
  }
  if (id.empty()) {
    if (callback) callback(false, "not connected");
    return std::nullopt;
  }
  if (command != CMD_TYPE::CMD_SET_REF) report_status(index);
  if (callback) callback(true, id);
  return id;
}

std::optional<std::string> KorvathSimHand::get_finger_angles(int index, AnglesCallback callback) {
  check_index(index);
  std::array<std::optional<double>, 3> angles{};
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    if (connected_) {
      id = fmt::format("cmd_{}", next_command_++);
      const Finger& finger = fingers_[static_cast<std::size_t>(index)];
      if (finger.zero_bias) {
        for (std::size_t j = 0; j < 3; ++j) angles[j] = finger.raw[j] - (*finger.zero_bias)[j];
      }
    }
  }
  if (id) simulate_angle_frame(index);
  if (callback) callback(id.has_value(), angles);
  return id;
}

void KorvathSimHand::initialize_zero_bias_positions(std::optional<int> index) {
  if (index) check_index(*index);
  std::vector<int> changed;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) throw std::runtime_error("cannot obtain the zero bias: not connected");
    if (zero_bias_error_) throw std::runtime_error(*zero_bias_error_);
    for (int i = 0; i < num_fingers_; ++i) {
      if (index && *index != i) continue;
      Finger& finger = fingers_[static_cast<std::size_t>(i)];
      if (!finger.zero_bias) changed.push_back(i);
      finger.zero_bias = finger.raw;
    }
  }
  const auto report = frames();
  for (int i : changed) {
    if (report->update_finger_zero_bias) report->update_finger_zero_bias(i, true);
    if (report->update_finger_position_tracked) report->update_finger_position_tracked(i, true);
  }
}

std::vector<std::optional<double>> KorvathSimHand::calculate_current_joint_positions(std::optional<int> index) const {
  if (index) check_index(*index);
  std::shared_ptr<const std::function<void()>> hook;
  {
    std::lock_guard lock(mutex_);
    hook = reading_hook_;
  }
  if (hook) (*hook)();
  std::lock_guard lock(mutex_);
  std::vector<std::optional<double>> out;
  for (int i = 0; i < num_fingers_; ++i) {
    if (index && *index != i) continue;
    const Finger& finger = fingers_[static_cast<std::size_t>(i)];
    for (std::size_t j = 0; j < 3; ++j) {
      const auto overridden = reading_overrides_.find({i, static_cast<int>(j)});
      if (overridden != reading_overrides_.end()) {
        out.push_back(overridden->second);
        continue;
      }
      out.push_back(finger.zero_bias ? std::optional<double>(finger.raw[j] - (*finger.zero_bias)[j]) : std::nullopt);
    }
  }
  return out;
}

std::pair<std::vector<std::array<double, 3>>, double> KorvathSimHand::get_tactile_data_with_baseline(
    const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = tactile_.find(name);
  if (found == tactile_.end()) {
    throw std::out_of_range(fmt::format("no tactile sensor named {}", core::str_repr(name)));
  }
  std::array<double, 3> sum{};
  for (const auto& row : found->second) {
    for (std::size_t k = 0; k < 3; ++k) sum[k] += row[k];
  }
  return {found->second, std::sqrt(sum[0] * sum[0] + sum[1] * sum[1] + sum[2] * sum[2])};
}

std::vector<int> KorvathSimHand::finger_status() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (const auto& f : fingers_) out.push_back(korvathhand::motor::to_value(f.state));
  return out;
}

std::vector<int> KorvathSimHand::finger_error_code() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (const auto& f : fingers_) out.push_back(korvathhand::motor::to_value(f.error));
  return out;
}

void KorvathSimHand::simulate_status_frame(int index, FingerState state, MOTOR_ERROR_CODE error_code) {
  check_index(index);
  {
    std::lock_guard lock(mutex_);
    Finger& finger = fingers_[static_cast<std::size_t>(index)];
    finger.state = state;
    finger.error = error_code;
  }
  report_status(index);
}

// Delivers a status frame of finger `index` with its state and error code as they are at the
// moment of delivery. One thread at a time delivers a finger's frames, so they go out in order:
// a caller that finds another thread delivering leaves its frame to that thread, which sends
// again, with the state of that moment, while calls keep coming, so the last frame delivered
// always carries the current state. The caller then waits until a frame taken after its own
// call has gone out, unless `wait` is false (the periodic frames) or the caller is itself running
// a frame's reporting functions: a reporting function (a state manager's callback that stops the
// hand) must never wait for another thread's delivery, whose own reporting functions may be
// waiting for this one's in turn. A call from within a reporting function on the delivering
// thread itself is left to the delivery loop further up its stack. No lock is held while the
// frame is reported.
void KorvathSimHand::report_status(int index, bool wait) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  StatusDelivery& delivery = status_deliveries_[static_cast<std::size_t>(index)];
  const std::uint64_t wanted = ++delivery.requested;
  if (delivery.by == self) return;
  while (delivery.delivered < wanted) {
    if (delivery.by) {
      if (!wait || frames_in_delivery > 0) return;
      delivery_cv_.wait(lock);
      continue;
    }
    delivery.by = self;
    std::exception_ptr failure;
    while (!failure && delivery.delivered < delivery.requested) {
      const std::uint64_t target = delivery.requested;
      const Finger& finger = fingers_[static_cast<std::size_t>(index)];
      const FingerState state = finger.state;
      const MOTOR_ERROR_CODE error = finger.error;
      const std::shared_ptr<const MotorFeed> report = frames_;
      lock.unlock();
      try {
        const FrameDelivery marked;
        if (report->update_id_receive_time) report->update_id_receive_time(index, "status_id");
        if (report->update_finger_state) report->update_finger_state(index, state, error);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      delivery.delivered = target;
    }
    delivery.by.reset();
    delivery_cv_.notify_all();
    if (failure) std::rethrow_exception(failure);
  }
}

void KorvathSimHand::simulate_angle_frame(int index) {
  check_index(index);
  const auto report = frames();
  if (report->update_id_receive_time) report->update_id_receive_time(index, "angle_id");
}

void KorvathSimHand::simulate_tactile(const std::string& name, std::vector<std::array<double, 3>> rows) {
  std::lock_guard lock(mutex_);
  tactile_[name] = std::move(rows);
}

bool KorvathSimHand::simulated_rope_tight(int index) const {
  check_index(index);
  std::lock_guard lock(mutex_);
  return fingers_[static_cast<std::size_t>(index)].rope_tight;
}

void KorvathSimHand::simulate_connect_failure(bool fail) {
  std::lock_guard lock(mutex_);
  connect_failure_ = fail;
}

void KorvathSimHand::simulate_connect_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  connect_error_ = std::move(message);
}

void KorvathSimHand::simulate_zero_bias_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  zero_bias_error_ = std::move(message);
}

void KorvathSimHand::simulate_joint_reading(int index, int joint, std::optional<double> value) {
  check_index(index);
  if (joint < 0 || joint > 2) throw std::out_of_range(fmt::format("joint {} outside 0 to 2", joint));
  std::lock_guard lock(mutex_);
  reading_overrides_[{index, joint}] = value;
}

void KorvathSimHand::clear_simulated_readings() {
  std::lock_guard lock(mutex_);
  reading_overrides_.clear();
}

void KorvathSimHand::simulate_reading_hook(std::function<void()> hook) {
  auto shared = hook ? std::make_shared<const std::function<void()>>(std::move(hook)) : nullptr;
  std::lock_guard lock(mutex_);
  reading_hook_ = std::move(shared);
}

// Called with the lock held.
void KorvathSimHand::record(KorvathSimCommand command) {
  if (commands_received_.size() == kCommandsRecorded) commands_received_.pop_front();
  commands_received_.push_back(command);
}

std::vector<KorvathSimCommand> KorvathSimHand::commands_received() const {
  std::lock_guard lock(mutex_);
  return {commands_received_.begin(), commands_received_.end()};
}

}  // namespace hand::sim
