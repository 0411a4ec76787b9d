# hand.veltrahand.wembric: the first family's hand controller VeltraHand (the motor driver
# addressed by finger and joint, joint reads and telemetry, interpolation, planar kinematics).
# The first family's mapping module hand.veltrahand.sarnoth is the header sarnoth.hpp beside it.
hand_add_library(hand_veltrahand_wembric DIR hand/veltrahand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/wembric.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/wembric.hpp
    ${CMAKE_CURRENT_LIST_DIR}/sarnoth.hpp
  LINKS hand_veltrahand_motor hand_veltrahand_zabrec hand_utils_sarnoth hand_lurvo hand_core)
