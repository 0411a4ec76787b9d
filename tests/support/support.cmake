# Shared test helpers (log capture and friends), linked into every test program.
add_library(hand_test_support INTERFACE)
target_include_directories(hand_test_support INTERFACE "${CMAKE_SOURCE_DIR}")
