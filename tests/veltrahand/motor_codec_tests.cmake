# Tests of the first family's motor protocol codec (vocabulary, CRC, frames, parser,
# payload builders, reply parsers, whole records of the frame parser); the CRC is checked
# against Python's binascii.
hand_add_test(test_motor_codec
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/motor_codec_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/motor_codec_records_test.cpp
  LINKS hand_veltrahand_motor)
