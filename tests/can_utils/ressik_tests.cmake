# Tests of the native SLCAN binding (hand.can_utils.slcan.ressik).

# A fault-injecting stand-in for the native library, and a variant without
# slcan_is_connected. They live in tests-lib, never below lib/hand-sdk, where the
# binding's search walks.
hand_include_root(tests _hand_tests_root)
hand_include_root(native _hand_native_root)
foreach(_variant gristen_fault gristen_fault_nosym)
  add_library(${_variant} SHARED ${CMAKE_CURRENT_LIST_DIR}/gristen_fault.cpp)
  target_include_directories(${_variant} PRIVATE "${_hand_tests_root}" "${_hand_native_root}")
  set_target_properties(${_variant} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-lib")
endforeach()
target_compile_definitions(gristen_fault_nosym PRIVATE GRISTEN_FAULT_OMIT_IS_CONNECTED)

hand_add_test(test_ressik
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ressik_test.cpp
  LINKS hand_can_utils_slcan_ressik hand_lurvo
  OWN_PROCESS)  # the loading tests each start without a loaded library
add_dependencies(test_ressik gristen_fault gristen_fault_nosym)
target_compile_definitions(test_ressik PRIVATE
    GRISTEN_FAULT_LIB="$<TARGET_FILE:gristen_fault>"
    GRISTEN_FAULT_NOSYM_LIB="$<TARGET_FILE:gristen_fault_nosym>")

# End to end through our libgristen.so and the simulated adapter on a pseudo-terminal.
hand_add_test(test_ressik_native
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ressik_native_test.cpp
  LINKS hand_can_utils_slcan_ressik hand_lurvo hand_sim
  LABELS threads)
add_dependencies(test_ressik_native hand_gristen)
