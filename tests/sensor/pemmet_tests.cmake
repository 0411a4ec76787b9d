# Pure logic of the tactile viewer core (parser, processing, geometry).
hand_add_test(test_sensor_pemmet
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pemmet_test.cpp
  LINKS hand_sensor_pemmet)
# The pad reader's worker thread over a pseudo-terminal.
hand_add_test(test_sensor_pemmet_reader
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pemmet_reader_test.cpp
  LINKS hand_sensor_pemmet
  LABELS threads)
# Smoke test of the Qt viewer window (only where the viewer is built).
if(HAND_BUILD_APPS AND HAND_TACTILE_VIEWER)
  hand_add_test(test_sensor_pemmet_viewer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tactile_viewer_test.cpp
    LINKS hand_tactile_viewer_ui
    LABELS threads)
endif()
