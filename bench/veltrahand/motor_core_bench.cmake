# Benchmarks of the motor driver's core (receive path through a pseudo-terminal, command to
# wire latency) against the simulated motor bus.
hand_add_bench(bench_motor_core
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_core_bench.cpp
  LINKS hand_veltrahand_motor hand_sim)
