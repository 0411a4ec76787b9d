// Stand-in for the second hand family's motor layer: enumeration look-ups and a simulated hand.
#include "hand/korvathhand/motor.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "hand/core/text.hpp"

namespace hand::korvathhand::motor {

template <MotorEnum E>
E from_value(int value) {
  if (!is_member_value<E>(value)) {
    throw std::invalid_argument(
        fmt::format("{} is not a valid {}", value, MotorEnumTraits<E>::type_name));
  }
  return static_cast<E>(value);
}

template FingerState from_value<FingerState>(int);
template MOTOR_ERROR_CODE from_value<MOTOR_ERROR_CODE>(int);
template CMD_TYPE from_value<CMD_TYPE>(int);
template CONFIG_CMD from_value<CONFIG_CMD>(int);

}  // namespace hand::korvathhand::motor

// ---------------------------------------------------------------------------------------
// Motor: simulated stand-in

namespace hand::korvathhand::motor {

namespace {

// The side in any case, as the hand controller and the state manager read it.
int fingers_for_side(const std::string& side) {
  std::string lower(side);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "double" ? 10 : 5;
}

double heartbeat_timeout_from(const std::optional<core::Record>& config) {
  if (config && config->is_object() && config->contains("heartbeat_timeout") &&
      (*config)["heartbeat_timeout"].is_number()) {
    return (*config)["heartbeat_timeout"].get<double>();
  }
  return 1.0;
}

double report_period_from(const std::optional<core::Record>& config) {
  if (config && config->is_object() && config->contains("simulate_report_period") &&
      (*config)["simulate_report_period"].is_number()) {
    const double period = (*config)["simulate_report_period"].get<double>();
    // Not a number or negative: no periodic frames; more than a day is a day.
    return std::isfinite(period) && period > 0.0 ? std::min(period, 86400.0) : 0.0;
  }
  return Motor::kDefaultReportPeriod;
}

bool flag_from(const std::optional<core::Record>& config, const char* key) {
  return config && config->is_object() && config->contains(key) && (*config)[key].is_boolean() &&
         (*config)[key].get<bool>();
}

}  // namespace

Motor::Motor(std::string hand_side, std::optional<core::Record> can_config)
    : hand_side_(std::move(hand_side)),
      num_fingers_(fingers_for_side(hand_side_)),
      can_config_(std::move(can_config)),
      heartbeat_timeout_(heartbeat_timeout_from(can_config_)),
      report_period_(report_period_from(can_config_)),
      status_deliveries_(static_cast<std::size_t>(num_fingers_)),
      fingers_(static_cast<std::size_t>(num_fingers_)) {}

Motor::~Motor() { stop_reporting(); }

void Motor::set_feed(MotorFeed feed) {
  auto next = std::make_shared<FeedSlot>();
  next->feed = std::move(feed);
  std::shared_ptr<FeedSlot> previous;  // its functions go after the lock is released
  std::unique_lock lock(mutex_);
  previous = std::exchange(feed_, std::move(next));
  const auto self = std::this_thread::get_id();
  feed_cv_.wait(lock, [&] {
    return std::all_of(previous->callers.begin(), previous->callers.end(),
                       [&](std::thread::id id) { return id == self; });
  });
}

std::shared_ptr<Motor::FeedSlot> Motor::enter_feed_locked() {
  feed_->callers.push_back(std::this_thread::get_id());
  return feed_;
}

void Motor::leave_feed_locked(const std::shared_ptr<FeedSlot>& slot) {
  auto& callers = slot->callers;
  callers.erase(std::find(callers.begin(), callers.end(), std::this_thread::get_id()));
  feed_cv_.notify_all();
}

void Motor::leave_feed(const std::shared_ptr<FeedSlot>& slot) {
  std::lock_guard lock(mutex_);
  leave_feed_locked(slot);
}

void Motor::check_index(int index) const {
  if (index < 0 || index >= num_fingers_) {
    throw std::out_of_range(fmt::format("finger index {} outside 0 to {}", index, num_fingers_ - 1));
  }
}

bool Motor::connect() {
  if (flag_from(can_config_, "simulate_connect_failure")) return false;
  {
    std::lock_guard lock(mutex_);
    if (connect_error_) throw std::runtime_error(*connect_error_);
    connected_ = true;
  }
  std::vector<int> all(static_cast<std::size_t>(num_fingers_));
  for (int i = 0; i < num_fingers_; ++i) all[static_cast<std::size_t>(i)] = i;
  set_state_and_report(all, FingerState::FSM_READY);
  for (int i : all) simulate_angle_frame(i);
  if (report_period_ > 0.0) {
    std::lock_guard lock(mutex_);
    if (connected_ && !reporter_.joinable()) {
      reporter_stop_ = false;
      reporter_ = std::thread([this] { report_periodically(); });
      // Named here, so that it carries its name from the moment connect returns.
      const std::string name(kReportThreadName.substr(0, 15));  // the system keeps 15 characters
      pthread_setname_np(reporter_.native_handle(), name.c_str());
    }
  }
  return true;
}

void Motor::disconnect() {
  stop_reporting();
  std::lock_guard lock(mutex_);
  connected_ = false;
}

void Motor::stop_reporting() {
  std::thread reporter;
  {
    std::lock_guard lock(mutex_);
    reporter_stop_ = true;
    reporter = std::move(reporter_);
  }
  reporter_cv_.notify_all();
  if (!reporter.joinable()) return;
  if (reporter.get_id() == std::this_thread::get_id()) {
    reporter.detach();  // disconnected from a feed function on the reporting thread: it ends by itself
  } else {
    reporter.join();
  }
}

// The simulated hand's periodic frames: a status and an angle frame of every finger each period,
// until stopped.
void Motor::report_periodically() {
  const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(report_period_));
  std::unique_lock lock(mutex_);
  while (!reporter_cv_.wait_for(lock, period, [this] { return reporter_stop_; })) {
    lock.unlock();
    for (int i = 0; i < num_fingers_; ++i) {
      // A failure of a feed function is the receiver's; the simulated bus goes on sending.
      try {
        report_status(i);
        simulate_angle_frame(i);
      } catch (...) {
      }
    }
    lock.lock();
  }
}

void Motor::emergency_stop() {
  std::vector<int> all;
  for (int i = 0; i < num_fingers_; ++i) all.push_back(i);
  set_state_and_report(all, FingerState::FSM_READY);
}

bool Motor::is_connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void Motor::set_rope(std::optional<int> index, bool tight) {
  if (index) check_index(*index);
  std::lock_guard lock(mutex_);
  for (int i = 0; i < num_fingers_; ++i) {
    if (!index || *index == i) fingers_[static_cast<std::size_t>(i)].rope_tight = tight;
  }
}

void Motor::rope_tight(std::optional<int> index) { set_rope(index, true); }
void Motor::rope_recv(std::optional<int> index) { set_rope(index, false); }

// Sets the state of `fingers` (error code unchanged) and reports a status frame of each.
void Motor::set_state_and_report(const std::vector<int>& fingers, FingerState state) {
  for (int i : fingers) {
    {
      std::lock_guard lock(mutex_);
      fingers_[static_cast<std::size_t>(i)].state = state;
    }
    report_status(i);
  }
}

std::optional<std::string> Motor::set_finger_angles(int index, const std::vector<double>& angles,
                                                    std::optional<std::string> /*hand_side*/,
                                                    int enable, CommandCallback callback) {
  if (angles.size() != 3) {
    throw std::invalid_argument(fmt::format("expected 3 angles, got {}", angles.size()));
  }
  for (double a : angles) {
    if (!std::isfinite(a)) throw std::invalid_argument("angles must be finite numbers");
  }
  const auto fail = [&](const std::string& why) -> std::optional<std::string> {
    if (callback) callback(false, why);
    return std::nullopt;
  };
  if (index < 0 || index >= num_fingers_) return fail(fmt::format("finger index {} out of range", index));
  if (!is_member_value<CMD_TYPE>(enable)) return fail(fmt::format("unknown command code {}", enable));
  std::string id;
  {
    std::lock_guard lock(mutex_);
    if (connected_) id = fmt::format("cmd_{}", next_command_++);
  }
  if (id.empty()) return fail("not connected");
  {
    std::lock_guard lock(mutex_);
    Finger& finger = fingers_[static_cast<std::size_t>(index)];
    if (static_cast<CMD_TYPE>(enable) == CMD_TYPE::CMD_SET_REF) {
      const std::array<double, 3> bias = finger.zero_bias.value_or(std::array<double, 3>{});
      for (std::size_t j = 0; j < 3; ++j) finger.raw[j] = angles[j] + bias[j];
    }
  }
  if (static_cast<CMD_TYPE>(enable) == CMD_TYPE::CMD_ENABLE) {
    set_state_and_report({index}, FingerState::FSM_RUN);
  } else if (static_cast<CMD_TYPE>(enable) == CMD_TYPE::CMD_EMERGENCY_STOP) {
    set_state_and_report({index}, FingerState::FSM_READY);
  }
  if (callback) callback(true, id);
  return id;
}

std::optional<std::string> Motor::get_finger_angles(int index, AnglesCallback callback) {
  std::array<std::optional<double>, 3> angles{};
  std::optional<std::string> id;
  {
    std::lock_guard lock(mutex_);
    if (connected_ && index >= 0 && index < num_fingers_) {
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

void Motor::initialize_zero_bias_positions(std::optional<int> index) {
  if (index) check_index(*index);
  std::vector<int> changed;
  std::shared_ptr<FeedSlot> slot;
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
    slot = enter_feed_locked();
  }
  try {
    const MotorFeed& feed = slot->feed;
    for (int i : changed) {
      if (feed.update_finger_zero_bias) feed.update_finger_zero_bias(i, true);
      if (feed.update_finger_position_tracked) feed.update_finger_position_tracked(i, true);
    }
  } catch (...) {
    leave_feed(slot);
    throw;
  }
  leave_feed(slot);
}

std::vector<std::optional<double>> Motor::calculate_current_joint_positions(
    std::optional<int> index) const {
  if (index) check_index(*index);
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
      out.push_back(finger.zero_bias ? std::optional<double>(finger.raw[j] - (*finger.zero_bias)[j])
                                     : std::nullopt);
    }
  }
  return out;
}

std::pair<std::vector<std::array<double, 3>>, double> Motor::get_tactile_data_with_baseline(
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

std::optional<double> Motor::last_heartbeat() const {
  std::lock_guard lock(mutex_);
  return last_heartbeat_;
}

std::vector<int> Motor::finger_status() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (const auto& f : fingers_) out.push_back(to_value(f.state));
  return out;
}

std::vector<int> Motor::finger_error_code() const {
  std::lock_guard lock(mutex_);
  std::vector<int> out;
  for (const auto& f : fingers_) out.push_back(to_value(f.error));
  return out;
}

void Motor::simulate_status_frame(int index, FingerState state, MOTOR_ERROR_CODE error_code) {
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
// moment of delivery. One thread at a time delivers a finger's frames: a caller that finds
// another thread delivering waits until a frame taken after its own call has gone out (the
// deliverer sends again while calls keep coming), so the last frame delivered always carries
// the current state. A call from within a feed function on the delivering thread itself is
// left to the delivery loop further up its stack. No lock is held while the feed runs.
void Motor::report_status(int index) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  StatusDelivery& delivery = status_deliveries_[static_cast<std::size_t>(index)];
  const std::uint64_t wanted = ++delivery.requested;
  if (delivery.by == self) return;
  while (delivery.delivered < wanted) {
    if (delivery.by) {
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
      last_heartbeat_ = core::wall_time_seconds();
      const std::shared_ptr<FeedSlot> slot = enter_feed_locked();
      lock.unlock();
      try {
        const MotorFeed& feed = slot->feed;
        if (feed.update_id_receive_time) feed.update_id_receive_time(index, "status_id");
        if (feed.update_finger_state) feed.update_finger_state(index, state, error);
      } catch (...) {
        failure = std::current_exception();
      }
      lock.lock();
      leave_feed_locked(slot);
      delivery.delivered = target;
    }
    delivery.by.reset();
    delivery_cv_.notify_all();
    if (failure) std::rethrow_exception(failure);
  }
}

void Motor::simulate_angle_frame(int index) {
  check_index(index);
  std::shared_ptr<FeedSlot> slot;
  {
    std::lock_guard lock(mutex_);
    last_heartbeat_ = core::wall_time_seconds();
    slot = enter_feed_locked();
  }
  try {
    if (slot->feed.update_id_receive_time) slot->feed.update_id_receive_time(index, "angle_id");
  } catch (...) {
    leave_feed(slot);
    throw;
  }
  leave_feed(slot);
}

void Motor::simulate_tactile(const std::string& name, std::vector<std::array<double, 3>> rows) {
  std::lock_guard lock(mutex_);
  tactile_[name] = std::move(rows);
}

bool Motor::simulated_rope_tight(int index) const {
  check_index(index);
  std::lock_guard lock(mutex_);
  return fingers_[static_cast<std::size_t>(index)].rope_tight;
}

void Motor::simulate_connect_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  connect_error_ = std::move(message);
}

void Motor::simulate_zero_bias_error(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  zero_bias_error_ = std::move(message);
}

void Motor::simulate_joint_reading(int index, int joint, std::optional<double> value) {
  check_index(index);
  if (joint < 0 || joint > 2) throw std::out_of_range(fmt::format("joint {} outside 0 to 2", joint));
  std::lock_guard lock(mutex_);
  reading_overrides_[{index, joint}] = value;
}

void Motor::clear_simulated_readings() {
  std::lock_guard lock(mutex_);
  reading_overrides_.clear();
}

}  // namespace hand::korvathhand::motor
