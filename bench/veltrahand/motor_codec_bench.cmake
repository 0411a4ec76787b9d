# Benchmarks of the first family's motor codec (CRC, frame build, frame parse).
hand_add_bench(bench_motor_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/motor_codec_bench.cpp
  LINKS hand_veltrahand_motor)
