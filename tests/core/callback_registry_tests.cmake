# Tests of the callback registry (hand/core/callback_registry.hpp), races with threads included.
hand_add_test(test_core_callback_registry
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/callback_registry_test.cpp
  LINKS hand_core
  LABELS threads)
