# libFuzzer target for the motor driver's receive buffer (reassembly, resynchronisation,
# size limit). The driver's core and codec sources are compiled into the target so that
# libFuzzer's coverage instrumentation reaches them.
hand_add_fuzz(fuzz_motor_reassembly
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_reassembly_fuzz.cpp
    ${PROJECT_SOURCE_DIR}/hand/veltrahand/motor_core.cpp
    ${PROJECT_SOURCE_DIR}/hand/veltrahand/motor_codec.cpp
  LINKS hand_veltrahand_motor)
