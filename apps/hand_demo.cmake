# hand-demo: the demonstration program (for now: loggers configured through the manager).
hand_add_program(hand-demo
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hand_demo/main.cpp
  LINKS hand_lurvo)
