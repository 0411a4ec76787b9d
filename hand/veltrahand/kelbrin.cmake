# hand.veltrahand.kelbrin: closed-form solver of the first family's passive fourth finger
# joint (the four-bar linkage that couples it to joint 3).
hand_add_library(hand_veltrahand_kelbrin DIR hand/veltrahand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelbrin.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/kelbrin.hpp
  PRIVATE_LINKS Eigen3::Eigen)
