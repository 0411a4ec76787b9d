# hand.sensor.pemmet: tactile pad viewer core (pad line parser, reader thread, per-sample
# processing, arrow mesh and pressure surface geometry). Free of Qt; the desktop program
# apps/tactile_viewer builds on it. libserialport (port listing) stays private.
hand_add_library(hand_sensor_pemmet DIR hand/sensor
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pemmet.cpp
  HEADERS ${CMAKE_CURRENT_LIST_DIR}/pemmet.hpp
  LINKS hand_core hand_lurvo Eigen3::Eigen
  PRIVATE_LINKS PkgConfig::LIBSERIALPORT)
