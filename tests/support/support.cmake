# Shared test helpers linked into every test program: hand::testing::LogCapture
# (tests/support/log_capture.hpp) records the log lines the library writes; the guards of
# tests/support/process_settings.hpp put back process-wide settings a test changes.
add_library(hand_test_support STATIC ${CMAKE_CURRENT_LIST_DIR}/log_capture.cpp
                                     ${CMAKE_CURRENT_LIST_DIR}/process_settings.cpp)
hand_include_root(tests _hand_tests_root)  # "tests/..."
target_include_directories(hand_test_support PUBLIC "${_hand_tests_root}")
target_link_libraries(hand_test_support PUBLIC hand_lurvo spdlog::spdlog fmt::fmt)
# The main function of test programs whose tests each need a process of their own
# (hand_add_test(... OWN_PROCESS)).
add_library(hand_test_own_process_main STATIC ${CMAKE_CURRENT_LIST_DIR}/own_process_main.cpp)
target_link_libraries(hand_test_own_process_main PUBLIC GTest::gtest)
