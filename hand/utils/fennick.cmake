# hand.utils.fennick: serial port discovery (listing with USB details, Linux permission
# checks, port test, hand port choice, diagnostics report). libserialport stays a private
# dependency: the public header does not use it, so consumers need not find it.
hand_add_library(hand_utils_fennick DIR hand/utils
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fennick.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/fennick.hpp
  LINKS hand_core hand_lurvo
  PRIVATE_LINKS PkgConfig::LIBSERIALPORT)
