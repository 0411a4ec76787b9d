# libFuzzer target for the first family's motor frame parser and payload builders.
# The codec source is compiled into the target as well, so that libFuzzer's coverage
# instrumentation reaches the parser (the shared library is built without it).
hand_add_fuzz(fuzz_motor_frame
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_frame_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/hand/veltrahand/motor_codec.cpp
  LINKS hand_veltrahand_motor)
