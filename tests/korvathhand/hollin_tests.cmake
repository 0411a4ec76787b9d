# Tests of the second family's trajectory interpolation (sampling, per-point solving with the
# closed-form IK and an injected solver, validation, smoothing) and of the hollin-demo program
# run as a child process.
hand_add_test(test_korvathhand_hollin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/hollin_test.cpp
  LINKS hand_korvathhand_hollin fmt::fmt)
if(HAND_BUILD_APPS)
  add_dependencies(test_korvathhand_hollin hollin-demo)
  target_compile_definitions(test_korvathhand_hollin PRIVATE HOLLIN_DEMO_PROGRAM="$<TARGET_FILE:hollin-demo>")
endif()
