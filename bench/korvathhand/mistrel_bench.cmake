# Benchmarks of the second family's finger kinematics (inverse kinematics, model construction,
# forward kinematics beside its plain fixed-size floor).
hand_add_bench(bench_korvathhand_mistrel
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/mistrel_bench.cpp
  LINKS hand_korvathhand_mistrel)
