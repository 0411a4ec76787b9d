# hand.korvathhand.motor: stand-in for the second family's motor layer, which is not part of
# the delivered code. It supplies the enumerations the state machine, the fault registry, the
# state manager and the hand controller are written against. Exported because the delivered
# libraries link it publicly (their headers use its enumerations).
hand_add_library(hand_korvathhand_motor DIR hand/korvathhand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/motor.hpp
  LINKS hand_core)
