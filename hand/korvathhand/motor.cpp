// Stand-in for the second hand family's motor layer: enumeration look-ups.
#include "hand/korvathhand/motor.hpp"

#include <stdexcept>
#include <string>

#include <fmt/format.h>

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
