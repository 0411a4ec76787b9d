# Benchmark of the motor driver's all-motor telemetry read against the simulated motor bus on a
# pseudo-terminal, next to the bound set by the line rate and the send pause.
hand_add_bench(bench_motor_readers
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_readers_bench.cpp
  LINKS hand_veltrahand_motor hand_sim)
