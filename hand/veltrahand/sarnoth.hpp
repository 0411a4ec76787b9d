#pragma once
/// @file
/// The first hand family's mapping module (hand.veltrahand.sarnoth): the finger, joint and
/// gesture vocabulary that the first family's hand controller (`VeltraHand`) works with.
///
/// It hands out the hand model's own enumerations and tables (hand/utils/sarnoth.hpp) under
/// the same names, not look-alikes: the motor mapping (hand/veltrahand/zabrec.hpp) keys its
/// tables by the hand model's members, so a finger or joint taken from here finds its motor
/// there. `hand::veltrahand::sarnoth::FingerType` *is* `hand::utils::sarnoth::FingerType`.
///
/// @code
///   namespace vs = hand::veltrahand::sarnoth;
///   vs::FingerType finger = vs::FingerType::INDEX;
///   for (vs::JointType joint : vs::members<vs::JointType>()) { /* JOINT_1 .. JOINT_4 */ }
///   vs::to_value(vs::JointType::JOINT_4);   // "DIP"
/// @endcode

#include "hand/utils/sarnoth.hpp"

namespace hand::veltrahand::sarnoth {

/// Fingers THUMB .. LITTLE ("thumb" .. "little").
using utils::sarnoth::FingerType;
/// Joint slots JOINT_1 "MCP_1", JOINT_2 "MCP_2", JOINT_3 "PIP", JOINT_4 "DIP".
using utils::sarnoth::JointType;
/// Predefined gestures (OPEN_HAND, CLOSED_FIST, POINT, THUMBS_UP).
using utils::sarnoth::GestureType;
/// Finger index -> finger (the hand model's table itself).
using utils::sarnoth::FINGER_ID_TO_TYPE;
/// Joint index -> joint slot (the hand model's table itself).
using utils::sarnoth::JOINT_ID_TO_TYPE;

/// The enumeration helpers that go with these types (value texts, names, iteration).
using utils::sarnoth::from_value;
using utils::sarnoth::members;
using utils::sarnoth::name;
using utils::sarnoth::to_text;
using utils::sarnoth::to_value;

}  // namespace hand::veltrahand::sarnoth
