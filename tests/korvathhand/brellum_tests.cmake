# Tests of the second family's hand controller KorvathHand over the simulated hand of sim/ (one
# program, its tests in several files that share brellum_test_fixture.hpp).
hand_add_test(test_korvathhand_brellum
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/brellum_connection_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_tracking_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_commands_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_motion_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_demo_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_races_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/brellum_random_test.cpp
  LINKS hand_korvathhand_brellum hand_sim hand_test_support fmt::fmt
  LABELS threads)
# The randomized test has helpers of the same names as another file's, each file's own: it is
# compiled on its own in a unity build.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/brellum_random_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
if(HAND_BUILD_APPS)  # the demonstration program, run as a child process
  add_dependencies(test_korvathhand_brellum korvath-admittance-demo)
  target_compile_definitions(test_korvathhand_brellum PRIVATE
    KORVATH_ADMITTANCE_DEMO="$<TARGET_FILE:korvath-admittance-demo>")
endif()
