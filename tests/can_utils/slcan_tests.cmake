# Tests of the SLCAN protocol driver (hand.can_utils.slcan.slcan).

# Line-level behaviour without a port: tables, encoding, decoding, reports, texts.
hand_add_test(test_slcan_codec
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan_codec_test.cpp
  LINKS hand_can_utils_slcan_slcan hand_lurvo)

# Against the simulated adapter over a real pseudo-terminal (receive thread, simulator
# thread), and python-can as an independent peer.
hand_add_test(test_slcan_sim
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan_sim_test.cpp ${CMAKE_CURRENT_LIST_DIR}/slcan_sim_callbacks_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan_sim_lines_test.cpp ${CMAKE_CURRENT_LIST_DIR}/slcan_python_can_test.cpp
  LINKS hand_can_utils_slcan_slcan hand_lurvo hand_sim
  LABELS threads)

# The command exchange when the adapter loses, duplicates, delays or stalls its replies, or a write
# fails part-way, and across a reconnect (also the reply queue alone, driven as the driver drives
# it): cases and one seeded randomized test over the protocol driver, the native backend and the
# CAN controller over either (HAND_SLCAN_EXCHANGE_SEED, HAND_SLCAN_EXCHANGE_SECONDS).
hand_add_test(test_slcan_exchange
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/slcan_exchange_test.cpp ${CMAKE_CURRENT_LIST_DIR}/slcan_reconnect_test.cpp
          ${CMAKE_CURRENT_LIST_DIR}/slcan_reply_queue_test.cpp
  LINKS hand_can_utils_tavisk hand_can_utils_slcan_ressik hand_can_utils_slcan_slcan hand_lurvo hand_sim
  LABELS threads)
add_dependencies(test_slcan_exchange hand_gristen)
target_compile_options(test_slcan_exchange PRIVATE -Wno-missing-field-initializers)
