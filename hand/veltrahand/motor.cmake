# hand.veltrahand.motor: the first family's motor driver (codec, transport, commands,
# readers). Its sources are the motor*.cpp files of this folder.
file(GLOB HAND_MOTOR_SOURCES CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/motor*.cpp")
list(SORT HAND_MOTOR_SOURCES)
if(HAND_MOTOR_SOURCES)
  set(_hand_motor_links hand_core hand_lurvo)
  set(_hand_motor_with_tavisk 0)
  if(TARGET hand_can_utils_tavisk OR EXISTS "${CMAKE_SOURCE_DIR}/hand/can_utils/tavisk.cmake")
    list(APPEND _hand_motor_links hand_can_utils_tavisk)
    set(_hand_motor_with_tavisk 1)
  endif()
  hand_add_library(hand_veltrahand_motor DIR hand/veltrahand
    SOURCES ${HAND_MOTOR_SOURCES}
    LINKS ${_hand_motor_links})
  # The SLCAN CAN FD transport is built when the CAN controller is part of the tree.
  target_compile_definitions(hand_veltrahand_motor PRIVATE
    HAND_MOTOR_WITH_TAVISK=${_hand_motor_with_tavisk})
endif()
