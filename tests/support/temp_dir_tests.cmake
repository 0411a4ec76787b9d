# Temporary folders of test programs: the helper in tests/support/temp_dir.hpp, and test
# programs that keep their log files in the temporary folder, run as child processes.
set(_hand_temp_dir_programs
    test_slcan_codec test_korvathhand_tolvane test_motor_core test_motor_readers test_wembric test_utils_fennick)
hand_add_test(test_support_temp_dir
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/temp_dir_test.cpp
  TIMEOUT 300)
foreach(_p IN LISTS _hand_temp_dir_programs)
  string(TOUPPER "${_p}" _macro)
  target_compile_definitions(test_support_temp_dir PRIVATE ${_macro}="$<TARGET_FILE:${_p}>")
  add_dependencies(test_support_temp_dir ${_p})
endforeach()
