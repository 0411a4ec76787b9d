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
add_library(hand_test_own_process_main STATIC ${CMAKE_CURRENT_LIST_DIR}/own_process_main.cpp
                                              ${CMAKE_CURRENT_LIST_DIR}/own_process_child.cpp)
target_link_libraries(hand_test_own_process_main PUBLIC GTest::gtest PRIVATE nlohmann_json::nlohmann_json)
target_include_directories(hand_test_own_process_main PRIVATE "${_hand_tests_root}")
# A small program with that main, which test_support_own_process runs directly with
# GoogleTest's flags (its own tests are not CTest's: they check only that each runs alone).
add_executable(own_process_sample ${CMAKE_CURRENT_LIST_DIR}/own_process_sample.cpp)
target_link_libraries(own_process_sample PRIVATE hand_test_own_process_main GTest::gtest)
set_target_properties(own_process_sample PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-bin")
# The same tests with GoogleTest's own main, all in one process: what GoogleTest runs, skips
# and reports with its flags (sharding, fail-fast), for the test to compare with.
add_executable(own_process_sample_gtest ${CMAKE_CURRENT_LIST_DIR}/own_process_sample.cpp)
target_compile_definitions(own_process_sample_gtest PRIVATE OWN_PROCESS_SAMPLE_ONE_PROCESS)
target_link_libraries(own_process_sample_gtest PRIVATE GTest::gtest_main)
set_target_properties(own_process_sample_gtest PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-bin")
hand_add_test(test_support_own_process
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/own_process_test.cpp)
target_compile_definitions(test_support_own_process PRIVATE OWN_PROCESS_SAMPLE="$<TARGET_FILE:own_process_sample>"
                                                          GTEST_MAIN_SAMPLE="$<TARGET_FILE:own_process_sample_gtest>")
add_dependencies(test_support_own_process own_process_sample own_process_sample_gtest)
