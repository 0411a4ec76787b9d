# hand.korvathhand.parrow: fault registry of the second hand family (error and warning codes,
# records, the error handler, the warning handler and the system that owns both).
hand_add_library(hand_korvathhand_parrow DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/parrow.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/parrow.hpp
  LINKS hand_core hand_lurvo hand_korvathhand_motor)
