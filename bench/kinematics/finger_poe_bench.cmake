# Benchmarks of the finger kinematics (inverse kinematics of both finger models, model
# construction with forward kinematics, the passive joint solver).
hand_add_bench(bench_finger_kinematics
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/finger_poe_bench.cpp
  LINKS hand_korvathhand_mistrel hand_veltrahand_obrand hand_veltrahand_kelbrin)
