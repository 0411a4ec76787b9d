# hand.veltrahand.obrand: product-of-exponentials model of the first family's index finger
# (three driven joints) and its closed-form inverse kinematics. It links the passive joint
# solver hand.veltrahand.kelbrin, which belongs to the same finger, without calling it.
hand_add_library(hand_veltrahand_obrand DIR hand/veltrahand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/obrand.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/obrand.hpp
    ${CMAKE_CURRENT_LIST_DIR}/../detail/finger_poe.hpp
  LINKS hand_veltrahand_kelbrin hand_core Eigen3::Eigen fmt::fmt)
