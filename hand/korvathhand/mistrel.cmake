# hand.korvathhand.mistrel: product-of-exponentials model of the second family's index
# finger (four joints, the fourth coupled to the third) and its closed-form inverse kinematics.
hand_add_library(hand_korvathhand_mistrel DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mistrel.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/mistrel.hpp
    ${CMAKE_CURRENT_LIST_DIR}/../detail/finger_poe.hpp
  LINKS hand_core Eigen3::Eigen fmt::fmt)
