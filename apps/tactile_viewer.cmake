# hand-tactile-viewer: the Qt 6 desktop viewer of the tactile pad. Built only when Qt 6
# (Widgets, OpenGL widgets, Gui's private headers) and the Qt 6 build of QCustomPlot are
# found. The QCustomPlot CMake package links its Qt 5 build, so the Qt 6 library is found
# and linked by name. The private headers answer whether the platform can show OpenGL
# widgets at all (Qt has no public call for it). HAND_TACTILE_VIEWER tells whether it is built.
find_package(Qt6 QUIET COMPONENTS Widgets OpenGL OpenGLWidgets)
find_library(HAND_QCUSTOMPLOT_QT6 QCustomPlotQt6)
find_path(HAND_QCUSTOMPLOT_INCLUDE qcustomplot.h)
set(HAND_QT6_GUI_PRIVATE FALSE)
if(TARGET Qt6::GuiPrivate)
  get_target_property(_hand_gui_private_dirs Qt6::GuiPrivate INTERFACE_INCLUDE_DIRECTORIES)
  set(HAND_QT6_GUI_PRIVATE TRUE)
  foreach(_dir IN LISTS _hand_gui_private_dirs)
    if(NOT EXISTS "${_dir}")
      set(HAND_QT6_GUI_PRIVATE FALSE)
    endif()
  endforeach()
endif()
if(Qt6_FOUND AND HAND_QT6_GUI_PRIVATE AND HAND_QCUSTOMPLOT_QT6 AND HAND_QCUSTOMPLOT_INCLUDE)
  set(HAND_TACTILE_VIEWER TRUE)
  # The window's code as a static library: the program and its smoke test share it.
  add_library(hand_tactile_viewer_ui STATIC
    ${CMAKE_CURRENT_LIST_DIR}/tactile_viewer/ch340.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_viewer/ch340.hpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_viewer/gl_view.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tactile_viewer/touch_viz.cpp)
  set_target_properties(hand_tactile_viewer_ui PROPERTIES AUTOMOC ON)
  hand_include_root(apps _hand_apps_root)  # "apps/tactile_viewer/..."
  target_include_directories(hand_tactile_viewer_ui PUBLIC "${_hand_apps_root}" ${HAND_QCUSTOMPLOT_INCLUDE})
  target_compile_definitions(hand_tactile_viewer_ui PUBLIC QCUSTOMPLOT_USE_LIBRARY)
  target_link_libraries(hand_tactile_viewer_ui PUBLIC
    hand_sensor_pemmet hand_lurvo Qt6::Widgets Qt6::OpenGL Qt6::OpenGLWidgets ${HAND_QCUSTOMPLOT_QT6})
  target_link_libraries(hand_tactile_viewer_ui PRIVATE Qt6::GuiPrivate)
  hand_add_program(hand-tactile-viewer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tactile_viewer/main.cpp
    LINKS hand_tactile_viewer_ui)
else()
  set(HAND_TACTILE_VIEWER FALSE)
  message(STATUS "hand-tactile-viewer not built: needs Qt 6 (Widgets, OpenGL, OpenGLWidgets, Gui's private "
                 "headers) and libQCustomPlotQt6 (Debian: qt6-base-dev qt6-base-private-dev libqt6opengl6-dev "
                 "libqcustomplot-dev)")
endif()
