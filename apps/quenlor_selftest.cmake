# quenlor-selftest: the second family's finger-kinematics self-test (eight fixed sections
# printed to standard output).
hand_add_program(quenlor-selftest SOURCES ${CMAKE_CURRENT_LIST_DIR}/quenlor_selftest.cpp
  LINKS hand_korvathhand_quenlor spdlog::spdlog fmt::fmt)
# The programs' shared check of their output (apps/output_check.hpp).
hand_include_root(apps _hand_apps_root)
target_include_directories(quenlor-selftest PRIVATE "${_hand_apps_root}")
