# Tests of the finger kinematics demonstration programs and the kinematics self-test, run as
# child processes.
hand_add_test(test_finger_demos
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/finger_demos_test.cpp
  LINKS ${CMAKE_DL_LIBS})
add_dependencies(test_finger_demos mistrel-demo obrand-demo kelbrin-demo quenlor-selftest hollin-demo
  hand_korvathhand_mistrel hand_veltrahand_obrand hand_veltrahand_kelbrin)
target_compile_definitions(test_finger_demos PRIVATE
  MISTREL_DEMO="$<TARGET_FILE:mistrel-demo>"
  OBRAND_DEMO="$<TARGET_FILE:obrand-demo>"
  KELBRIN_DEMO="$<TARGET_FILE:kelbrin-demo>"
  QUENLOR_SELFTEST="$<TARGET_FILE:quenlor-selftest>"
  HOLLIN_DEMO="$<TARGET_FILE:hollin-demo>"
  MISTREL_LIB="$<TARGET_FILE:hand_korvathhand_mistrel>"
  OBRAND_LIB="$<TARGET_FILE:hand_veltrahand_obrand>"
  KELBRIN_LIB="$<TARGET_FILE:hand_veltrahand_kelbrin>")
