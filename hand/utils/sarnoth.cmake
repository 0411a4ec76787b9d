# hand.utils.sarnoth: the hand model (enumerations, configuration records and tables,
# URDF joint names, finger and joint ID mappings).
hand_add_library(hand_utils_sarnoth DIR hand/utils
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sarnoth.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/sarnoth.hpp
  LINKS hand_core)
