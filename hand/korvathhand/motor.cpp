// Stand-in for the second hand family's motor layer: enumeration look-ups and a simulated hand.
#include "hand/korvathhand/motor.hpp"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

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
      fingers_(static_cast<std::size_t>(num_fingers_)) {}

Motor::~Motor() = default;

void Motor::set_feed(MotorFeed feed) {
  std::lock_guard lock(mutex_);
  feed_ = std::move(feed);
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
  return true;
}

void Motor::disconnect() {
  std::lock_guard lock(mutex_);
  connected_ = false;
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
    MOTOR_ERROR_CODE error;
    {
      std::lock_guard lock(mutex_);
      fingers_[static_cast<std::size_t>(i)].state = state;
      error = fingers_[static_cast<std::size_t>(i)].error;
    }
    simulate_status_frame(i, state, error);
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
  MotorFeed feed;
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
    feed = feed_;
  }
  for (int i : changed) {
    if (feed.update_finger_zero_bias) feed.update_finger_zero_bias(i, true);
    if (feed.update_finger_position_tracked) feed.update_finger_position_tracked(i, true);
  }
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
  MotorFeed feed;
  {
    std::lock_guard lock(mutex_);
    Finger& finger = fingers_[static_cast<std::size_t>(index)];
    finger.state = state;
    finger.error = error_code;
    last_heartbeat_ = core::wall_time_seconds();
    feed = feed_;
  }
  if (feed.update_id_receive_time) feed.update_id_receive_time(index, "status_id");
  if (feed.update_finger_state) feed.update_finger_state(index, state, error_code);
}

void Motor::simulate_angle_frame(int index) {
  check_index(index);
  MotorFeed feed;
  {
    std::lock_guard lock(mutex_);
    last_heartbeat_ = core::wall_time_seconds();
    feed = feed_;
  }
  if (feed.update_id_receive_time) feed.update_id_receive_time(index, "angle_id");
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
