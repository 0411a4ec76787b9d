# Running external programs without a command interpreter, with captured output and a
# time-out.
hand_add_test(test_platform_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/process_test.cpp
  LINKS hand_core)
