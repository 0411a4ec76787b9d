/*
 * Holds the tables that tie each (finger, joint) of a hand to a motor ID and a sign, and converts
 * angles between joint space and motor space by flipping that sign. A MotorMappingManager fills
 * every table in its constructor through _init_mappings, then chooses one motor map and one sign
 * table from its hand type and side. Lookups and conversions only read these tables. The module's
 * free functions work on one shared manager, except those given a hand type or side, which build a
 * manager for that call alone.
 */
#include "hand/veltrahand/zabrec.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "hand/lurvo.hpp"

namespace hand::veltrahand::zabrec {

namespace {

using utils::sarnoth::to_value;

constexpr FingerType kThumb = FingerType::THUMB;
constexpr FingerType kIndex = FingerType::INDEX;
constexpr FingerType kMiddle = FingerType::MIDDLE;
constexpr FingerType kRing = FingerType::RING;
constexpr FingerType kLittle = FingerType::LITTLE;
constexpr JointType kJ1 = JointType::JOINT_1;
constexpr JointType kJ2 = JointType::JOINT_2;
constexpr JointType kJ3 = JointType::JOINT_3;
constexpr JointType kJ4 = JointType::JOINT_4;

// Builds the message from the text value of each enum, e.g. "无效的手指和关节组合: index, DIP". Being
// noreturn lets get_motor_id end on this call without a return statement.
[[noreturn]] void throw_invalid_pair(FingerType finger, JointType joint) {
  throw std::invalid_argument("无效的手指和关节组合: " + std::string(to_value(finger)) + ", " +
                              std::string(to_value(joint)));
}

/// Chooses the manager of a module function: the shared one when neither option is
/// given, otherwise one built for this call with the missing option at its default.
template <typename Fn>
auto with_manager(std::optional<HandType> hand_type, std::optional<HandSide> hand_side, Fn&& fn) {
  // With neither option given, the shared manager is used, passed as const so fn cannot change it.
  if (!hand_type && !hand_side) return fn(static_cast<const MotorMappingManager&>(detail::default_mapping_manager()));
  // Builds a fresh manager, with all its tables, on every such call. Example: only LEFT given
  // gives a (VELTRA, LEFT) manager, which is dropped when fn returns.
  const MotorMappingManager manager(hand_type.value_or(HandType::VELTRA), hand_side.value_or(HandSide::RIGHT));
  return fn(manager);
}

// Position p of the list belongs to motor p + 1. A position with no mapped motor is copied
// unchanged, so the output always has the input's length. Example: on a 15-motor hand, position 15
// (motor 16) passes through as is.
template <typename Convert>
std::vector<double> convert_list(const MotorIdToFingerJoint& ids, const std::vector<double>& in, Convert&& convert) {
  std::vector<double> out;
  out.reserve(in.size());
  for (std::size_t p = 0; p < in.size(); ++p) {
    auto it = ids.find(static_cast<int>(p) + 1);
    out.push_back(it == ids.end() ? in[p] : convert(it->second.first, it->second.second, in[p]));
  }
  return out;
}

// Motor IDs missing from the reverse map keep their angle unchanged. Every input key appears once
// in the output.
template <typename Convert>
MotorAngleMap convert_map(const MotorIdToFingerJoint& ids, const MotorAngleMap& in, Convert&& convert) {
  MotorAngleMap out;
  for (const auto& [motor_id, angle] : in) {
    auto it = ids.find(motor_id);
    out.insert_or_assign(motor_id, it == ids.end() ? angle : convert(it->second.first, it->second.second, angle));
  }
  return out;
}

}  // namespace

// --- tables ----------------------------------------------------------------------------------

MotorMappingManager::MotorMappingManager(HandType hand_type, HandSide hand_side)
    : hand_type_(hand_type), hand_side_(hand_side) {
  // The module sets up its logger on its first use, whichever entry point that is.
  static const bool module_ready = (logger(), true);
  (void)module_ready;
  // Every lookup and conversion reads the tables filled here, so this call must precede any of
  // them.
  _init_mappings();
}

void MotorMappingManager::_init_mappings() {
  // Fifteen-motor layout: three joints per finger, IDs 1 to 15 running from thumb to little
  // finger.
  base_motor_map_ = {
      {{kThumb, kJ1}, 1}, {{kThumb, kJ2}, 2},  {{kThumb, kJ3}, 3},   {{kIndex, kJ1}, 4},   {{kIndex, kJ2}, 5},
      {{kIndex, kJ3}, 6}, {{kMiddle, kJ1}, 7}, {{kMiddle, kJ2}, 8},  {{kMiddle, kJ3}, 9},  {{kRing, kJ1}, 10},
      {{kRing, kJ2}, 11}, {{kRing, kJ3}, 12},  {{kLittle, kJ1}, 13}, {{kLittle, kJ2}, 14}, {{kLittle, kJ3}, 15},
  };
  // The sixteen-motor base has no thumb entries; the thumb comes from extended_motor_map_.
  base_motor_map_16_ = {
      {{kIndex, kJ1}, 4},  {{kIndex, kJ2}, 5},   {{kIndex, kJ3}, 6},   {{kMiddle, kJ1}, 7},
      {{kMiddle, kJ2}, 8}, {{kMiddle, kJ3}, 9},  {{kRing, kJ1}, 10},   {{kRing, kJ2}, 11},
      {{kRing, kJ3}, 12},  {{kLittle, kJ1}, 13}, {{kLittle, kJ2}, 14}, {{kLittle, kJ3}, 15},
  };
  // Gives the thumb four joints: JOINT_1 on motor 16 and JOINT_2 to JOINT_4 on motors 1 to 3.
  extended_motor_map_ = {
      {{kThumb, kJ1}, 16},
      {{kThumb, kJ2}, 1},
      {{kThumb, kJ3}, 2},
      {{kThumb, kJ4}, 3},
  };
  // True means the motor angle equals the joint angle. False means the conversions negate it.
  base_right_sign_ = {
      {{kThumb, kJ1}, false}, {{kThumb, kJ2}, false},  {{kThumb, kJ3}, true},  {{kIndex, kJ1}, true},
      {{kIndex, kJ2}, false}, {{kIndex, kJ3}, true},   {{kMiddle, kJ1}, true}, {{kMiddle, kJ2}, false},
      {{kMiddle, kJ3}, true}, {{kRing, kJ1}, true},    {{kRing, kJ2}, false},  {{kRing, kJ3}, true},
      {{kLittle, kJ1}, true}, {{kLittle, kJ2}, false}, {{kLittle, kJ3}, true},
  };
  base_left_sign_ = base_right_sign_;  // the left hand of the 15-joint types has the same signs
  // The 16-joint tables also cover (THUMB, JOINT_4), which the 15-joint tables lack.
  v16_right_sign_ = {
      {{kThumb, kJ1}, false},  {{kThumb, kJ2}, false}, {{kThumb, kJ3}, true},   {{kThumb, kJ4}, true},
      {{kIndex, kJ1}, false},  {{kIndex, kJ2}, false}, {{kIndex, kJ3}, true},   {{kMiddle, kJ1}, true},
      {{kMiddle, kJ2}, false}, {{kMiddle, kJ3}, true}, {{kRing, kJ1}, false},   {{kRing, kJ2}, false},
      {{kRing, kJ3}, true},    {{kLittle, kJ1}, true}, {{kLittle, kJ2}, false}, {{kLittle, kJ3}, true},
  };
  v16_left_sign_ = {
      {{kThumb, kJ1}, true},   {{kThumb, kJ2}, true},   {{kThumb, kJ3}, true},   {{kThumb, kJ4}, true},
      {{kIndex, kJ1}, true},   {{kIndex, kJ2}, false},  {{kIndex, kJ3}, true},   {{kMiddle, kJ1}, false},
      {{kMiddle, kJ2}, false}, {{kMiddle, kJ3}, true},  {{kRing, kJ1}, true},    {{kRing, kJ2}, false},
      {{kRing, kJ3}, true},    {{kLittle, kJ1}, false}, {{kLittle, kJ2}, false}, {{kLittle, kJ3}, true},
  };

  // Only VELTRA_16 picks the 16-motor map here. KORVATH_16 keeps the 15-entry map but still counts
  // as 16-joint in sign_table and get_motor_id, so it takes the v16 signs and reaches (THUMB,
  // JOINT_4) only through the extended-map fallback.
  if (hand_type_ == HandType::VELTRA_16) {
    motor_map_ = base_motor_map_16_;
    // The four thumb keys are added after the twelve finger entries, so the VELTRA_16 map has 16
    // entries, starting at (INDEX, JOINT_1) and ending at (THUMB, JOINT_4).
    for (const auto& [key, id] : extended_motor_map_) motor_map_.insert_or_assign(key, id);
  } else {
    motor_map_ = base_motor_map_;
  }
  // Cleared before rebuilding so a repeated init leaves no stale IDs. Within each map the IDs are
  // distinct, so no reverse entry overwrites another.
  motor_id_to_finger_joint_.clear();
  for (const auto& [key, id] : motor_map_) motor_id_to_finger_joint_.insert_or_assign(id, key);
}

bool MotorMappingManager::is_16_joint_version() const noexcept {
  return hand_type_ == HandType::VELTRA_16 || hand_type_ == HandType::KORVATH_16;
}

bool MotorMappingManager::is_right_hand() const noexcept { return hand_side_ == HandSide::RIGHT; }

// Any side other than RIGHT, DOUBLE included, selects the left-hand table. Example: VELTRA_16 with
// LEFT selects v16_left_sign_.
const JointSignMap& MotorMappingManager::sign_table() const noexcept {
  if (is_16_joint_version()) return is_right_hand() ? v16_right_sign_ : v16_left_sign_;
  return is_right_hand() ? base_right_sign_ : base_left_sign_;
}

bool MotorMappingManager::get_joint_sign_mapping(FingerType finger, JointType joint) const {
  const JointSignMap& table = sign_table();
  auto it = table.find({finger, joint});
  // A pair absent from the chosen sign table throws even where a motor ID exists for it, e.g.
  // (THUMB, JOINT_4) for a KORVATH_16 hand on the left.
  if (it == table.end()) throw_invalid_pair(finger, joint);
  return it->second;
}

// --- lookups -----------------------------------------------------------------------------------

int MotorMappingManager::get_motor_id(FingerType finger, JointType joint) const {
  // The selected map is checked first. The extended thumb map is a fallback only for 16-joint
  // types.
  if (auto it = motor_map_.find({finger, joint}); it != motor_map_.end()) return it->second;
  if (is_16_joint_version()) {
    if (auto it = extended_motor_map_.find({finger, joint}); it != extended_motor_map_.end()) {
      return it->second;
    }
  }
  throw_invalid_pair(finger, joint);
}

FingerJointKey MotorMappingManager::get_finger_joint_from_motor_id(int motor_id) const {
  auto it = motor_id_to_finger_joint_.find(motor_id);
  if (it == motor_id_to_finger_joint_.end()) {
    // Example message: "无效的电机ID: 16" on a 15-motor hand.
    throw std::invalid_argument("无效的电机ID: " + std::to_string(motor_id));
  }
  return it->second;
}

std::vector<int> MotorMappingManager::get_all_motor_ids() const {
  std::vector<int> ids;
  ids.reserve(motor_id_to_finger_joint_.size());
  // IDs come in the reverse map's own order and are not sorted, unlike the per-finger and
  // per-joint lists below.
  for (const auto& entry : motor_id_to_finger_joint_) ids.push_back(entry.first);
  return ids;
}

std::vector<int> MotorMappingManager::get_finger_motor_ids(FingerType finger) const {
  std::vector<int> ids;
  for (const auto& [key, id] : motor_map_) {
    if (key.first == finger) ids.push_back(id);
  }
  // Example: THUMB on VELTRA_16 gives [1, 2, 3, 16].
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<int> MotorMappingManager::get_joint_motor_ids(JointType joint) const {
  std::vector<int> ids;
  for (const auto& [key, id] : motor_map_) {
    if (key.second == joint) ids.push_back(id);
  }
  // Example: JOINT_1 on a 15-motor hand gives [1, 4, 7, 10, 13].
  std::sort(ids.begin(), ids.end());
  return ids;
}

// 16 for VELTRA_16 and 15 for every other type, KORVATH_16 included.
int MotorMappingManager::get_motor_count() const noexcept { return static_cast<int>(motor_map_.size()); }

// Counts only entries of the selected map, e.g. THUMB gives 4 on VELTRA_16 and 3 otherwise.
int MotorMappingManager::get_finger_joint_count(FingerType finger) const noexcept {
  int count = 0;
  for (const auto& entry : motor_map_) {
    if (entry.first.first == finger) ++count;
  }
  return count;
}

// --- angle conversion --------------------------------------------------------------------------

double MotorMappingManager::convert_joint_angle_to_motor_angle(FingerType finger, JointType joint,
                                                               double joint_angle) const {
  // Only the sign changes. Example: (THUMB, JOINT_1) has sign false on a 15-joint right hand, so
  // 0.5 rad becomes -0.5.
  return get_joint_sign_mapping(finger, joint) ? joint_angle : -joint_angle;
}

double MotorMappingManager::convert_motor_angle_to_joint_angle(FingerType finger, JointType joint,
                                                               double motor_angle) const {
  // Same rule as the opposite direction, so a round trip through both conversions returns the
  // input.
  return get_joint_sign_mapping(finger, joint) ? motor_angle : -motor_angle;
}

std::vector<double> MotorMappingManager::convert_all_joint_angles_to_motor_angles(
    const std::vector<double>& joint_angles) const {
  return convert_list(motor_id_to_finger_joint_, joint_angles, [this](FingerType f, JointType j, double a) {
    return convert_joint_angle_to_motor_angle(f, j, a);
  });
}

MotorAngleMap MotorMappingManager::convert_all_joint_angles_to_motor_angles(const MotorAngleMap& joint_angles) const {
  return convert_map(motor_id_to_finger_joint_, joint_angles, [this](FingerType f, JointType j, double a) {
    return convert_joint_angle_to_motor_angle(f, j, a);
  });
}

std::vector<double> MotorMappingManager::convert_all_motor_angles_to_joint_angles(
    const std::vector<double>& motor_angles) const {
  return convert_list(motor_id_to_finger_joint_, motor_angles, [this](FingerType f, JointType j, double a) {
    return convert_motor_angle_to_joint_angle(f, j, a);
  });
}

MotorAngleMap MotorMappingManager::convert_all_motor_angles_to_joint_angles(const MotorAngleMap& motor_angles) const {
  return convert_map(motor_id_to_finger_joint_, motor_angles, [this](FingerType f, JointType j, double a) {
    return convert_motor_angle_to_joint_angle(f, j, a);
  });
}

// --- module ----------------------------------------------------------------------------------

std::shared_ptr<spdlog::logger> logger() {
  // The static local is set on first call only, and that initialisation is thread-safe.
  static const std::shared_ptr<spdlog::logger> log = hand::lurvo::get_logger("hand.veltrahand.zabrec");
  return log;
}

MotorMappingManager& detail::default_mapping_manager() {
  // Built on first use. Its constructor takes the module logger first, and every later call
  // returns the same object.
  static MotorMappingManager manager;  // takes the module's logger first (constructor)
  return manager;
}

// Returns the shared manager's map by non-const reference, so a change through it is seen by that
// manager's get_motor_id.
MotorMap& VELTRA_MOTOR_MAP() { return detail::default_mapping_manager().motor_map(); }

const MotorIdToFingerJoint& VELTRA_MOTOR_ID_TO_FINGER_JOINT() {
  return detail::default_mapping_manager().motor_id_to_finger_joint();
}

// Always the base right-hand table, whatever type and side the shared manager has.
const JointSignMap& VELTRA_JOINT_SIGN_MAP() { return detail::default_mapping_manager()._base_right_joint_sign_map(); }

// This wrapper and the others without type or side options always use the shared manager.
int get_motor_id(FingerType finger, JointType joint) {
  return detail::default_mapping_manager().get_motor_id(finger, joint);
}

FingerJointKey get_finger_joint_from_motor_id(int motor_id) {
  return detail::default_mapping_manager().get_finger_joint_from_motor_id(motor_id);
}

std::vector<int> get_all_motor_ids() { return detail::default_mapping_manager().get_all_motor_ids(); }

std::vector<int> get_finger_motor_ids(FingerType finger) {
  return detail::default_mapping_manager().get_finger_motor_ids(finger);
}

std::vector<int> get_joint_motor_ids(JointType joint) {
  return detail::default_mapping_manager().get_joint_motor_ids(joint);
}

// Example: hand_type VELTRA_16 with no side gives the v16 right-hand sign for this pair.
bool get_joint_sign_mapping(FingerType finger, JointType joint, std::optional<HandType> hand_type,
                            std::optional<HandSide> hand_side) {
  return with_manager(hand_type, hand_side,
                      [&](const MotorMappingManager& m) { return m.get_joint_sign_mapping(finger, joint); });
}

double convert_joint_angle_to_motor_angle(FingerType finger, JointType joint, double joint_angle) {
  return detail::default_mapping_manager().convert_joint_angle_to_motor_angle(finger, joint, joint_angle);
}

double convert_motor_angle_to_joint_angle(FingerType finger, JointType joint, double motor_angle) {
  return detail::default_mapping_manager().convert_motor_angle_to_joint_angle(finger, joint, motor_angle);
}

std::vector<double> convert_all_motor_angles_to_joint_angles(const std::vector<double>& motor_angles,
                                                             std::optional<HandType> hand_type,
                                                             std::optional<HandSide> hand_side) {
  return with_manager(hand_type, hand_side, [&](const MotorMappingManager& m) {
    return m.convert_all_motor_angles_to_joint_angles(motor_angles);
  });
}

MotorAngleMap convert_all_motor_angles_to_joint_angles(const MotorAngleMap& motor_angles,
                                                       std::optional<HandType> hand_type,
                                                       std::optional<HandSide> hand_side) {
  return with_manager(hand_type, hand_side, [&](const MotorMappingManager& m) {
    return m.convert_all_motor_angles_to_joint_angles(motor_angles);
  });
}

std::vector<double> convert_all_joint_angles_to_motor_angles(const std::vector<double>& joint_angles,
                                                             std::optional<HandType> hand_type,
                                                             std::optional<HandSide> hand_side) {
  return with_manager(hand_type, hand_side, [&](const MotorMappingManager& m) {
    return m.convert_all_joint_angles_to_motor_angles(joint_angles);
  });
}

MotorAngleMap convert_all_joint_angles_to_motor_angles(const MotorAngleMap& joint_angles,
                                                       std::optional<HandType> hand_type,
                                                       std::optional<HandSide> hand_side) {
  return with_manager(hand_type, hand_side, [&](const MotorMappingManager& m) {
    return m.convert_all_joint_angles_to_motor_angles(joint_angles);
  });
}

}  // namespace hand::veltrahand::zabrec
