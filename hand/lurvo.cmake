# hand.lurvo: the logging manager.
hand_add_library(hand_lurvo DIR hand
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lurvo.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_levels.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_sinks.cpp
    ${CMAKE_CURRENT_LIST_DIR}/lurvo_rotation.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/lurvo.hpp
  LINKS hand_core spdlog::spdlog fmt::fmt)
