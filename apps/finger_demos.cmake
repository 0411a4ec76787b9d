# Demonstration programs of the finger kinematics: each finger model at fixed joint angles
# with its inverse kinematics, and the passive joint table of the first family's finger.
hand_add_program(mistrel-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/mistrel_demo.cpp
  LINKS hand_korvathhand_mistrel hand_core)
hand_add_program(obrand-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/obrand_demo.cpp
  LINKS hand_veltrahand_obrand hand_core)
hand_add_program(kelbrin-demo SOURCES ${CMAKE_CURRENT_LIST_DIR}/kelbrin_demo.cpp
  LINKS hand_veltrahand_kelbrin fmt::fmt)
# The programs' shared check of their output (apps/output_check.hpp).
hand_include_root(apps _hand_apps_root)
target_include_directories(mistrel-demo PRIVATE "${_hand_apps_root}")
target_include_directories(obrand-demo PRIVATE "${_hand_apps_root}")
target_include_directories(kelbrin-demo PRIVATE "${_hand_apps_root}")
