# Shared test helpers linked into every test program: hand::testing::LogCapture
# (tests/support/log_capture.hpp) records the log lines the library writes.
add_library(hand_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp)
target_include_directories(hand_test_support PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(hand_test_support PUBLIC hand_lurvo spdlog::spdlog fmt::fmt)
