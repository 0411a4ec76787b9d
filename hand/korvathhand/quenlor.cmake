# hand.korvathhand.quenlor: the second family's finger kinematics (closed-form finger
# kinematics, tendon lengths, the modified-DH chain model with Jacobians, iterative inverse
# kinematics and admittance laws).
hand_add_library(hand_korvathhand_quenlor DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/quenlor.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/quenlor.hpp
  LINKS hand_core hand_lurvo Eigen3::Eigen)
