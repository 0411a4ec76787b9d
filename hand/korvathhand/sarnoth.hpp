#pragma once
/// @file
/// Stand-in for the second hand family's mapping module.
///
/// The real mapping module (finger, joint and gesture vocabulary of the second family and the
/// motor-ID tables of its two hands) is not part of this library. This header supplies the least
/// the hand controller needs: the enumerations `FingerType`, `JointType` and `GestureType` with
/// text values, the two motor maps, and the lookups between fingers, joints, finger indexes and
/// motor IDs.
///
/// The member NAMES are those the controller uses. The text values and motor IDs are this
/// stand-in's own choice (right hand: motor IDs 1 to 15, left hand: 16 to 30, in finger-major
/// order) and are not the real hand's tables.

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hand/core/enum_table.hpp"

namespace hand::korvathhand::sarnoth {

/// The five fingers of one hand, in their fixed iteration order (see `kAllFingers`).
enum class FingerType { THUMB, INDEX, MIDDLE, RING, LITTLE };
/// The three joints of one finger, in their fixed iteration order (see `kAllJoints`).
enum class JointType { JOINT_1, JOINT_2, JOINT_3 };
/// The gestures of the hand controller.
enum class GestureType { OPEN_HAND, CLOSED_FIST, POINT, THUMBS_UP };

/// The enumeration tables (`core::EnumTable`): members in iteration order with their names
/// and text values.
inline constexpr auto kFingerTypes =
    core::make_enum_table<FingerType, std::string_view>("FingerType", {
                                                                          {FingerType::THUMB, "THUMB", "thumb"},
                                                                          {FingerType::INDEX, "INDEX", "index"},
                                                                          {FingerType::MIDDLE, "MIDDLE", "middle"},
                                                                          {FingerType::RING, "RING", "ring"},
                                                                          {FingerType::LITTLE, "LITTLE", "little"},
                                                                      });
inline constexpr auto kJointTypes =
    core::make_enum_table<JointType, std::string_view>("JointType", {
                                                                        {JointType::JOINT_1, "JOINT_1", "joint_1"},
                                                                        {JointType::JOINT_2, "JOINT_2", "joint_2"},
                                                                        {JointType::JOINT_3, "JOINT_3", "joint_3"},
                                                                    });
inline constexpr auto kGestureTypes = core::make_enum_table<GestureType, std::string_view>(
    "GestureType", {
                       {GestureType::OPEN_HAND, "OPEN_HAND", "open_hand"},
                       {GestureType::CLOSED_FIST, "CLOSED_FIST", "closed_fist"},
                       {GestureType::POINT, "POINT", "point"},
                       {GestureType::THUMBS_UP, "THUMBS_UP", "thumbs_up"},
                   });

/// Every finger, in iteration order.
inline constexpr std::array<FingerType, 5> kAllFingers = kFingerTypes.members();
/// Every joint, in iteration order.
inline constexpr std::array<JointType, 3> kAllJoints = kJointTypes.members();

/// Text value of a finger ("thumb", "index", "middle", "ring", "little"); "" for no member.
constexpr std::string_view to_value(FingerType finger) noexcept { return kFingerTypes.to_value(finger); }

/// Text value of a joint ("joint_1", "joint_2", "joint_3"); "" for no member.
constexpr std::string_view to_value(JointType joint) noexcept { return kJointTypes.to_value(joint); }

/// Text value of a gesture ("open_hand", "closed_fist", "point", "thumbs_up"); "" for no member.
constexpr std::string_view to_value(GestureType gesture) noexcept { return kGestureTypes.to_value(gesture); }

/// One motor of a hand: the finger joint it drives and its motor ID.
struct MotorMapEntry {
  FingerType finger;
  JointType joint;
  int motor_id;
};

/// The motors of one hand, finger by finger, joint by joint.
using MotorMap = std::array<MotorMapEntry, 15>;

namespace detail {
constexpr MotorMap make_motor_map(int first_id) {
  MotorMap map{};
  std::size_t k = 0;
  for (FingerType finger : kAllFingers) {
    for (JointType joint : kAllJoints) {
      map[k] = {finger, joint, first_id + static_cast<int>(k)};
      ++k;
    }
  }
  return map;
}
}  // namespace detail

/// Motor map of the right hand (motor IDs 1 to 15).
inline constexpr MotorMap KORVATH_MOTOR_MAP_RIGHT = detail::make_motor_map(1);
/// Motor map of the left hand (motor IDs 16 to 30).
inline constexpr MotorMap KORVATH_MOTOR_MAP_LEFT = detail::make_motor_map(16);

/// Index of a finger within one hand, 0 to 4.
/// @throw std::invalid_argument for a value that is no member.
inline int get_finger_index_old(FingerType finger) {
  for (std::size_t i = 0; i < kAllFingers.size(); ++i) {
    if (kAllFingers[i] == finger) return static_cast<int>(i);
  }
  throw std::invalid_argument("unknown finger type " + std::to_string(static_cast<int>(finger)));
}

/// Index of a joint within a finger, 0 to 2.
/// @throw std::invalid_argument for a value that is no member.
inline int get_joint_index_old(JointType joint) {
  for (std::size_t i = 0; i < kAllJoints.size(); ++i) {
    if (kAllJoints[i] == joint) return static_cast<int>(i);
  }
  throw std::invalid_argument("unknown joint type " + std::to_string(static_cast<int>(joint)));
}

/// The finger of finger index 0 to 4.
/// @throw std::invalid_argument for another index.
inline FingerType get_finger_type(int index) {
  if (index < 0 || index >= static_cast<int>(kAllFingers.size())) {
    throw std::invalid_argument("finger index " + std::to_string(index) + " outside 0 to 4");
  }
  return kAllFingers[static_cast<std::size_t>(index)];
}

/// Motor ID of a finger joint on `side` ("left" uses the left map, "right" and "double" the right
/// map, in any letter case); none when the pair has no motor (a value that is no member) or the
/// side is unknown.
inline std::optional<int> get_motor_id(FingerType finger, JointType joint, std::string_view side) {
  std::string lower(side);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  const MotorMap* map = nullptr;
  if (lower == "left") {
    map = &KORVATH_MOTOR_MAP_LEFT;
  } else if (lower == "right" || lower == "double") {
    map = &KORVATH_MOTOR_MAP_RIGHT;
  } else {
    return std::nullopt;
  }
  for (const MotorMapEntry& entry : *map) {
    if (entry.finger == finger && entry.joint == joint) return entry.motor_id;
  }
  return std::nullopt;
}

}  // namespace hand::korvathhand::sarnoth
