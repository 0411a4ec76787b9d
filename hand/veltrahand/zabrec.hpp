#pragma once
/// @file
/// The first family's motor mapping: which motor drives each finger and joint slot of a
/// first-family hand, and with which sign a joint angle becomes a motor angle.
///
/// A hand controller builds one `MotorMappingManager` for its hand type and side and asks
/// it for motor IDs (`get_motor_id`) and angle conversions; the module functions at the
/// end of this header serve callers without a manager of their own through one shared
/// manager of the standard 15-joint right hand.
///
/// Numbering: the 15-joint numbering gives (THUMB, JOINT_1) .. (LITTLE, JOINT_3) the motor
/// IDs 1 to 15 in finger and joint order. `HandType::VELTRA_16` gives the thumb's JOINT_1
/// the ID 16 and its JOINT_2 to JOINT_4 the IDs 1 to 3; the other fingers keep theirs.
/// Every other hand type uses the 15-joint numbering.
///
/// Signs: true means joint angle and motor angle have the same sign, false that the motor
/// angle is the negated joint angle. There is no offset and no scale, so conversions work
/// in any angular unit (radians or degrees).
///
/// Errors: `std::invalid_argument` with the messages
/// "无效的手指和关节组合: thumb, DIP" (finger and joint the hand type lacks) and
/// "无效的电机ID: 0" (motor ID without a mapping).
///
/// Typical use by a hand controller:
/// @code
///   using namespace hand::veltrahand::zabrec;
///   MotorMappingManager mapping(HandType::VELTRA_16, HandSide::LEFT);
///   const int id = mapping.get_motor_id(FingerType::THUMB, JointType::JOINT_1);   // 16
///   const double motor_deg =
///       mapping.convert_joint_angle_to_motor_angle(FingerType::THUMB, JointType::JOINT_1, 30.0);
///   const bool same = mapping.get_joint_sign_mapping(FingerType::INDEX, JointType::JOINT_2);
///   for (const auto& [joint, motor_id] : mapping.motor_map()) { /* every joint, in order */ }
/// @endcode

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

#include "hand/utils/sarnoth.hpp"

namespace hand::veltrahand::zabrec {

using utils::sarnoth::FingerType;
using utils::sarnoth::HandSide;
using utils::sarnoth::HandType;
using utils::sarnoth::JointType;
using utils::sarnoth::OrderedMap;

/// A joint of the hand: (finger, joint slot).
using FingerJointKey = std::pair<FingerType, JointType>;
/// (finger, joint) -> motor ID, in insertion order.
using MotorMap = OrderedMap<FingerJointKey, int>;
/// Motor ID -> (finger, joint), in insertion order.
using MotorIdToFingerJoint = OrderedMap<int, FingerJointKey>;
/// (finger, joint) -> sign (true = joint and motor angle have the same sign).
using JointSignMap = OrderedMap<FingerJointKey, bool>;
/// Angles keyed by motor ID, in the caller's order.
using MotorAngleMap = OrderedMap<int, double>;

/// Motor mapping of one first-family hand type and side
/// ("电机映射管理器类，根据手型和手侧提供对应的映射").
///
/// | hand type   | motor_map              | is_16_joint_version | sign tables       |
/// |-------------|------------------------|---------------------|-------------------|
/// | VELTRA_16   | 16-joint numbering (16)| true                | 16-joint tables   |
/// | KORVATH_16  | 15-joint numbering (15)| true                | 16-joint tables   |
/// | any other   | 15-joint numbering (15)| false               | base tables       |
///
/// The right-hand sign table serves `HandSide::RIGHT`; every other side (LEFT, DOUBLE)
/// takes the left-hand table.
///
/// Copying a manager copies its tables (the copy's `motor_map()` is a map of its own). A
/// specialised manager overrides `get_joint_sign_mapping` to change the signs of every
/// conversion.
///
/// @note All tables are built by the constructor and only read afterwards, so any number
///       of threads may query one manager at once. `motor_map()` also has a non-const
///       form (a hand controller holds the manager's own map); changing it is not
///       synchronised and is not seen by `motor_id_to_finger_joint()`.
class MotorMappingManager {
 public:
  /// Builds every table for `hand_type`; `hand_side` only selects the sign table.
  explicit MotorMappingManager(HandType hand_type = HandType::VELTRA, HandSide hand_side = HandSide::RIGHT);
  virtual ~MotorMappingManager() = default;
  MotorMappingManager(const MotorMappingManager&) = default;
  MotorMappingManager& operator=(const MotorMappingManager&) = default;
  MotorMappingManager(MotorMappingManager&&) = default;
  MotorMappingManager& operator=(MotorMappingManager&&) = default;

  HandType hand_type() const noexcept { return hand_type_; }
  HandSide hand_side() const noexcept { return hand_side_; }

  /// The manager's motor-ID table: 15 entries 1..15 in finger and joint order, or for
  /// VELTRA_16 16 entries INDEX JOINT_1 (4) .. LITTLE JOINT_3 (15), then THUMB JOINT_1 (16),
  /// JOINT_2 (1), JOINT_3 (2), JOINT_4 (3). Iterate it to visit every joint of the hand.
  MotorMap& motor_map() noexcept { return motor_map_; }
  const MotorMap& motor_map() const noexcept { return motor_map_; }
  /// The reverse of `motor_map()` as built: motor ID -> (finger, joint), same order.
  const MotorIdToFingerJoint& motor_id_to_finger_joint() const noexcept { return motor_id_to_finger_joint_; }

  /// Internal tables, read-only: the 15-joint numbering, the 16-joint numbering of the
  /// four fingers other than the thumb, the 16-joint numbering of the thumb, and the four
  /// sign tables.
  const MotorMap& _base_motor_map() const noexcept { return base_motor_map_; }
  const MotorMap& _base_motor_map_16() const noexcept { return base_motor_map_16_; }
  const MotorMap& _extended_motor_map() const noexcept { return extended_motor_map_; }
  const JointSignMap& _base_right_joint_sign_map() const noexcept { return base_right_sign_; }
  const JointSignMap& _base_left_joint_sign_map() const noexcept { return base_left_sign_; }
  const JointSignMap& _veltra16_right_joint_sign_map() const noexcept { return v16_right_sign_; }
  const JointSignMap& _veltra16_left_joint_sign_map() const noexcept { return v16_left_sign_; }

  /// True when joint angle and motor angle of (finger, joint) have the same sign.
  /// Virtual: a specialised manager may answer with signs of its own, and every angle
  /// conversion of this class (one angle and whole hand, both directions) asks it through
  /// the object.
  /// @throw std::invalid_argument "无效的手指和关节组合: " + finger value + ", " + joint value
  ///        when the chosen sign table has no entry (for example JOINT_4 on a 15-joint type).
  virtual bool get_joint_sign_mapping(FingerType finger, JointType joint) const;
  /// True for VELTRA_16 and KORVATH_16.
  bool is_16_joint_version() const noexcept;
  /// True for `HandSide::RIGHT`.
  bool is_right_hand() const noexcept;

  /// The motor ID of (finger, joint): `motor_map()`, then, on a 16-joint hand type, the
  /// thumb's 16-joint numbering (so KORVATH_16 answers (THUMB, JOINT_4) with 3, the motor
  /// of its JOINT_3: the fourth thumb joint is taken as coupled to the third).
  /// @throw std::invalid_argument "无效的手指和关节组合: thumb, DIP" and the like.
  int get_motor_id(FingerType finger, JointType joint) const;
  /// The (finger, joint) that motor `motor_id` drives.
  /// @throw std::invalid_argument "无效的电机ID: " + the ID, for an ID without a mapping.
  FingerJointKey get_finger_joint_from_motor_id(int motor_id) const;
  /// All motor IDs in the order of `motor_id_to_finger_joint()` (unsorted).
  std::vector<int> get_all_motor_ids() const;
  /// The motor IDs of a finger in `motor_map()`, ascending (empty if none).
  std::vector<int> get_finger_motor_ids(FingerType finger) const;
  /// The motor IDs of a joint slot in `motor_map()`, ascending (empty if none).
  std::vector<int> get_joint_motor_ids(JointType joint) const;
  /// Number of entries of `motor_map()`.
  int get_motor_count() const noexcept;
  /// Number of entries of `motor_map()` for `finger`.
  int get_finger_joint_count(FingerType finger) const noexcept;

  /// The motor angle of a joint angle: unchanged when the joint's sign is true, negated
  /// otherwise (0.0 may become -0.0; NaN stays NaN). Any angular unit.
  /// @throw std::invalid_argument as get_joint_sign_mapping().
  double convert_joint_angle_to_motor_angle(FingerType finger, JointType joint, double joint_angle) const;
  /// The joint angle of a motor angle (the same sign rule).
  /// @throw std::invalid_argument as get_joint_sign_mapping().
  double convert_motor_angle_to_joint_angle(FingerType finger, JointType joint, double motor_angle) const;

  /// Joint angles of the whole hand to motor angles.
  /// - A list: element p belongs to motor ID p + 1; elements at IDs without a mapping
  ///   (beyond the hand's motors) come back unchanged. Returns a new list of the same length.
  /// - A map keyed by motor ID: a new map with the same keys in the same order; values at
  ///   IDs without a mapping are copied unchanged.
  std::vector<double> convert_all_joint_angles_to_motor_angles(const std::vector<double>& joint_angles) const;
  MotorAngleMap convert_all_joint_angles_to_motor_angles(const MotorAngleMap& joint_angles) const;
  /// Motor angles of the whole hand to joint angles (forms as above).
  std::vector<double> convert_all_motor_angles_to_joint_angles(const std::vector<double>& motor_angles) const;
  MotorAngleMap convert_all_motor_angles_to_joint_angles(const MotorAngleMap& motor_angles) const;

 private:
  void _init_mappings();
  const JointSignMap& sign_table() const noexcept;

  HandType hand_type_;
  HandSide hand_side_;
  MotorMap base_motor_map_;
  MotorMap base_motor_map_16_;
  MotorMap extended_motor_map_;
  JointSignMap base_right_sign_;
  JointSignMap base_left_sign_;
  JointSignMap v16_right_sign_;
  JointSignMap v16_left_sign_;
  MotorMap motor_map_;
  MotorIdToFingerJoint motor_id_to_finger_joint_;
};

// ---------------------------------------------------------------------------------------
// Module functions over the shared manager of the standard hand (VELTRA, RIGHT)
// ---------------------------------------------------------------------------------------

/// The module's logger "hand.veltrahand.zabrec", taken from the logging manager on the
/// module's first use (the first manager built, or the first module function called).
/// The module writes no lines to it.
std::shared_ptr<spdlog::logger> logger();

namespace detail {
/// The shared manager for `HandType::VELTRA` and `HandSide::RIGHT`, built on first use and
/// never rebuilt.
MotorMappingManager& default_mapping_manager();
}  // namespace detail

/// The shared manager's `motor_map()` itself (15 entries). Changing it is not synchronised.
MotorMap& VELTRA_MOTOR_MAP();
/// The shared manager's `motor_id_to_finger_joint()` itself (15 entries).
const MotorIdToFingerJoint& VELTRA_MOTOR_ID_TO_FINGER_JOINT();
/// The shared manager's right-hand sign table of the 15-joint types itself (15 entries).
const JointSignMap& VELTRA_JOINT_SIGN_MAP();

/// 获取电机ID（向后兼容函数）: the shared manager's get_motor_id().
int get_motor_id(FingerType finger, JointType joint);
/// 从电机ID获取手指和关节类型（向后兼容函数）: the shared manager's answer.
FingerJointKey get_finger_joint_from_motor_id(int motor_id);
/// 获取所有电机ID列表（向后兼容函数）: 1 to 15.
std::vector<int> get_all_motor_ids();
/// 获取指定手指的所有电机ID（向后兼容函数）.
std::vector<int> get_finger_motor_ids(FingerType finger);
/// 获取指定关节类型的所有电机ID（向后兼容函数）.
std::vector<int> get_joint_motor_ids(JointType joint);

/// 获取指定手指关节的正负映射关系（向后兼容函数）.
/// With neither `hand_type` nor `hand_side` the shared manager answers; when either is
/// given, a manager for that hand type and side is built for this call, the missing one
/// taking its default (VELTRA, RIGHT).
bool get_joint_sign_mapping(FingerType finger, JointType joint, std::optional<HandType> hand_type = std::nullopt,
                            std::optional<HandSide> hand_side = std::nullopt);

/// 将关节角度转换为电机角度（向后兼容函数）: with the shared manager.
double convert_joint_angle_to_motor_angle(FingerType finger, JointType joint, double joint_angle);
/// 将电机角度转换为关节角度（向后兼容函数）: with the shared manager.
double convert_motor_angle_to_joint_angle(FingerType finger, JointType joint, double motor_angle);

/// 将所有电机角度转换为关节角度（向后兼容函数）: manager chosen as for
/// get_joint_sign_mapping().
std::vector<double> convert_all_motor_angles_to_joint_angles(const std::vector<double>& motor_angles,
                                                             std::optional<HandType> hand_type = std::nullopt,
                                                             std::optional<HandSide> hand_side = std::nullopt);
MotorAngleMap convert_all_motor_angles_to_joint_angles(const MotorAngleMap& motor_angles,
                                                       std::optional<HandType> hand_type = std::nullopt,
                                                       std::optional<HandSide> hand_side = std::nullopt);
/// 将所有关节角度转换为电机角度（向后兼容函数）: manager chosen as for
/// get_joint_sign_mapping().
std::vector<double> convert_all_joint_angles_to_motor_angles(const std::vector<double>& joint_angles,
                                                             std::optional<HandType> hand_type = std::nullopt,
                                                             std::optional<HandSide> hand_side = std::nullopt);
MotorAngleMap convert_all_joint_angles_to_motor_angles(const MotorAngleMap& joint_angles,
                                                       std::optional<HandType> hand_type = std::nullopt,
                                                       std::optional<HandSide> hand_side = std::nullopt);

}  // namespace hand::veltrahand::zabrec
