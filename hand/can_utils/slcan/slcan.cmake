# The SLCAN protocol driver (module hand.can_utils.slcan.slcan): the driver (slcan.cpp), its
# command exchange (slcan_exchange.cpp) with the reply queue (slcan_reply_queue.cpp), and the
# line codec (slcan_codec.cpp, which the fuzz target builds on its own). Internal headers:
# internal/.
hand_add_library(hand_can_utils_slcan_slcan DIR hand/can_utils/slcan
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/slcan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/slcan_exchange.cpp
    ${CMAKE_CURRENT_LIST_DIR}/slcan_reply_queue.cpp
    ${CMAKE_CURRENT_LIST_DIR}/slcan_codec.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/slcan.hpp
    ${CMAKE_CURRENT_LIST_DIR}/driver.hpp
    ${CMAKE_CURRENT_LIST_DIR}/../slcan.hpp
  LINKS hand_core hand_lurvo)
