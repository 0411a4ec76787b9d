# Tests of the second family's hand state manager: finger records and updates, health and
# summary records, monitoring callbacks and fault reactions, frame arrivals, online-check passes
# on a fake clock and the online-check thread itself.
hand_add_test(test_korvathhand_dorvane
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/dorvane_test.cpp
  LINKS hand_korvathhand_dorvane fmt::fmt
  LABELS threads)
