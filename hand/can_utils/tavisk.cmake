# hand.can_utils.tavisk: the unified CAN controller (SLCAN box over either SLCAN driver,
# vendor box over the ZLG USB-CAN libraries, which it loads at run time from the folders
# zlgcan_linux/ and zlgcanfd_linux/ beside its own library; see native/zlg).
hand_add_library(hand_can_utils_tavisk DIR hand/can_utils
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tavisk.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_slcan.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tavisk_vendor.cpp
  HEADERS
    ${CMAKE_CURRENT_LIST_DIR}/tavisk.hpp
    ${CMAKE_CURRENT_LIST_DIR}/utils.hpp
  LINKS hand_core hand_lurvo hand_can_utils_slcan_slcan hand_can_utils_slcan_ressik spdlog::spdlog fmt::fmt)
