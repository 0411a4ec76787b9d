# hand.veltrahand.motor: the first family's motor driver (codec, transport, commands,
# readers). Its SLCAN CAN FD transport goes through the CAN controller hand.can_utils.tavisk.
hand_add_library(hand_veltrahand_motor DIR hand/veltrahand
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_codec.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_core.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_runtime.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_send.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_receive.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_owed.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_link_serial.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_link_canfd.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_commands.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_readers.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/motor.hpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_codec.hpp
  LINKS hand_core hand_lurvo hand_can_utils_tavisk)
