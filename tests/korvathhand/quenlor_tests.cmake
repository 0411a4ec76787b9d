# Tests of the second family's finger kinematics (closed-form finger, tendons, modified-DH
# chain, Jacobians against finite differences, iterative IK, admittance laws) and of the
# quenlor-selftest program run as a child process.
hand_add_test(test_korvathhand_quenlor
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/quenlor_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/quenlor_solver_test.cpp
  LINKS hand_korvathhand_quenlor fmt::fmt
  # The comparison with the reference solver on random goals takes about 40 s under the
  # sanitizers; a busy machine stretched it past 120 s.
  TIMEOUT 300)
if(HAND_BUILD_APPS)
  add_dependencies(test_korvathhand_quenlor quenlor-selftest)
  target_compile_definitions(test_korvathhand_quenlor PRIVATE
      QUENLOR_SELFTEST_PROGRAM="$<TARGET_FILE:quenlor-selftest>")
endif()
