# hand.korvathhand.dorvane: hand state manager of the second hand family (finger status
# records, readiness and health, monitoring callbacks, fault reactions, and the supervision
# of every finger's status and angle CAN frames with its online-check thread).
hand_add_library(hand_korvathhand_dorvane DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dorvane.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/dorvane.hpp
  LINKS hand_korvathhand_tolvane hand_korvathhand_parrow hand_korvathhand_motor hand_lurvo hand_core)
