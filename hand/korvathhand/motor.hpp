#pragma once
/// @file
/// Stand-in for the second hand family's motor layer.
///
/// The real motor layer owns the family's CAN traffic and is not part of this library. This
/// stand-in supplies only the vocabulary that the whole-hand state machine, the fault registry,
/// the state manager and the hand controller are written against: the enumerations
/// `FingerState`, `MOTOR_ERROR_CODE`, `CMD_TYPE` and `CONFIG_CMD`.
///
/// The member NAMES are those the rest of the library uses. The integer VALUES are this
/// stand-in's own choice and are not the real device's encoding: code that compares them with raw
/// per-finger values must take both from the same motor layer.
///
/// Each member has a text name (`name()`, written into log lines) and an integer value
/// (`to_value()`, written into error details); `from_value<E>()` maps a value back. The
/// enumerations are `enum class` types, so a member equals only itself (never its integer value
/// nor a member of another enumeration) and can key a map or a set.

#include <array>
#include <cstddef>
#include <string_view>

namespace hand::korvathhand::motor {

/// State of one finger's motor controller (stand-in values 0 to 4).
enum class FingerState : int {
  FSM_INITIAL = 0,   ///< powered, not yet ready
  FSM_READY = 1,     ///< ready for commands
  FSM_RUN = 2,       ///< following position references
  FSM_MODE_JOG = 3,  ///< jogging
  FSM_FAULT = 4,     ///< faulted
};

/// Fault reported by one finger's motor controller (stand-in values 0 to 6).
enum class MOTOR_ERROR_CODE : int {
  ERROR_CODE_NONE = 0,
  ERROR_CODE_OVER_CURRENT = 1,
  ERROR_CODE_COMM = 2,
  ERROR_CODE_SENSOR = 3,
  ERROR_CODE_ROPE_INIT = 4,
  ERROR_CODE_OVER_HEAT = 5,
  ERROR_CODE_CONFIG_FLASH = 6,
};

/// Command codes of the motor layer (stand-in values).
enum class CMD_TYPE : int {
  CMD_ENABLE = 1,
  CMD_EMERGENCY_STOP = 2,
  CMD_SET_REF = 3,
};

/// Configuration command codes of the motor layer (stand-in members and values; nothing in
/// this library uses a particular member).
enum class CONFIG_CMD : int {
  CONFIG_READ = 1,
  CONFIG_WRITE = 2,
};

/// One member of a motor-layer enumeration with its name.
template <typename E>
struct MotorEnumEntry {
  E member;
  std::string_view name;
};

/// Member tables of the motor-layer enumerations, in declaration order.
template <typename E>
struct MotorEnumTraits;

template <>
struct MotorEnumTraits<FingerState> {
  static constexpr std::string_view type_name = "FingerState";
  static constexpr std::array<MotorEnumEntry<FingerState>, 5> members{{
      {FingerState::FSM_INITIAL, "FSM_INITIAL"},
      {FingerState::FSM_READY, "FSM_READY"},
      {FingerState::FSM_RUN, "FSM_RUN"},
      {FingerState::FSM_MODE_JOG, "FSM_MODE_JOG"},
      {FingerState::FSM_FAULT, "FSM_FAULT"},
  }};
};

template <>
struct MotorEnumTraits<MOTOR_ERROR_CODE> {
  static constexpr std::string_view type_name = "MOTOR_ERROR_CODE";
  static constexpr std::array<MotorEnumEntry<MOTOR_ERROR_CODE>, 7> members{{
      {MOTOR_ERROR_CODE::ERROR_CODE_NONE, "ERROR_CODE_NONE"},
      {MOTOR_ERROR_CODE::ERROR_CODE_OVER_CURRENT, "ERROR_CODE_OVER_CURRENT"},
      {MOTOR_ERROR_CODE::ERROR_CODE_COMM, "ERROR_CODE_COMM"},
      {MOTOR_ERROR_CODE::ERROR_CODE_SENSOR, "ERROR_CODE_SENSOR"},
      {MOTOR_ERROR_CODE::ERROR_CODE_ROPE_INIT, "ERROR_CODE_ROPE_INIT"},
      {MOTOR_ERROR_CODE::ERROR_CODE_OVER_HEAT, "ERROR_CODE_OVER_HEAT"},
      {MOTOR_ERROR_CODE::ERROR_CODE_CONFIG_FLASH, "ERROR_CODE_CONFIG_FLASH"},
  }};
};

template <>
struct MotorEnumTraits<CMD_TYPE> {
  static constexpr std::string_view type_name = "CMD_TYPE";
  static constexpr std::array<MotorEnumEntry<CMD_TYPE>, 3> members{{
      {CMD_TYPE::CMD_ENABLE, "CMD_ENABLE"},
      {CMD_TYPE::CMD_EMERGENCY_STOP, "CMD_EMERGENCY_STOP"},
      {CMD_TYPE::CMD_SET_REF, "CMD_SET_REF"},
  }};
};

template <>
struct MotorEnumTraits<CONFIG_CMD> {
  static constexpr std::string_view type_name = "CONFIG_CMD";
  static constexpr std::array<MotorEnumEntry<CONFIG_CMD>, 2> members{{
      {CONFIG_CMD::CONFIG_READ, "CONFIG_READ"},
      {CONFIG_CMD::CONFIG_WRITE, "CONFIG_WRITE"},
  }};
};

/// The four motor-layer enumerations.
template <typename E>
concept MotorEnum = requires { MotorEnumTraits<E>::members; };

/// Name of a member ("FSM_FAULT"); "" for a value that is no member.
template <MotorEnum E>
constexpr std::string_view name(E member) noexcept {
  for (const auto& entry : MotorEnumTraits<E>::members) {
    if (entry.member == member) return entry.name;
  }
  return {};
}

/// Integer value of a member (also of a value that is no member).
template <MotorEnum E>
constexpr int to_value(E member) noexcept {
  return static_cast<int>(member);
}

/// True when `value` is the value of a member of `E`.
template <MotorEnum E>
constexpr bool is_member_value(int value) noexcept {
  for (const auto& entry : MotorEnumTraits<E>::members) {
    if (static_cast<int>(entry.member) == value) return true;
  }
  return false;
}

/// The member of `E` with `value`.
/// @throw std::invalid_argument when no member has that value.
template <MotorEnum E>
E from_value(int value);

extern template FingerState from_value<FingerState>(int);
extern template MOTOR_ERROR_CODE from_value<MOTOR_ERROR_CODE>(int);
extern template CMD_TYPE from_value<CMD_TYPE>(int);
extern template CONFIG_CMD from_value<CONFIG_CMD>(int);

}  // namespace hand::korvathhand::motor
