# hand.korvathhand.tolvane: whole-hand states of the second hand family, the table of allowed
# state changes, the history record and the state machine.
hand_add_library(hand_korvathhand_tolvane DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tolvane.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/tolvane.hpp
  LINKS hand_core hand_lurvo)
