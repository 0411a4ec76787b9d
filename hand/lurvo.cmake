# hand.lurvo: the logging manager.
hand_add_library(hand_lurvo DIR hand
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/lurvo.cpp
  LINKS hand_core spdlog::spdlog fmt::fmt)
