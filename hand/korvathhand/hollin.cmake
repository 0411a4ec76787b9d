# hand.korvathhand.hollin: trajectory interpolation for a second-family fingertip (straight
# line, arc, waypoint path, velocity profile) through the closed-form inverse kinematics,
# with validation and smoothing.
hand_add_library(hand_korvathhand_hollin DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hollin.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/hollin.hpp
  LINKS hand_korvathhand_quenlor hand_lurvo hand_core Eigen3::Eigen)
