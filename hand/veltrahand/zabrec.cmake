# hand.veltrahand.zabrec: the first family's motor mapping (motor IDs, joint signs, angle
# conversion, the shared mapping of the standard right hand).
hand_add_library(hand_veltrahand_zabrec DIR hand/veltrahand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zabrec.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/zabrec.hpp
  LINKS hand_utils_sarnoth hand_lurvo hand_core)
