# Tests of the first family's passive joint solver, with a Python construction of the
# linkage as an independent oracle.
hand_add_test(test_veltrahand_kelbrin
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelbrin_test.cpp
  LINKS hand_veltrahand_kelbrin)
