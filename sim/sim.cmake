# Device simulators (simulated SLCAN adapter, first-family motor bus, second-family hand): one
# shared library for tests, the demos, the hand-sim program and users without hardware. Kept
# out of lib/hand-sdk, which holds only the delivered package. Installed with its headers
# (include/hand-sim/sim/, included as "sim/motor_bus.hpp") and exported as hand::sim, which
# hand::hand does not link.
file(GLOB _hand_sim_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
file(GLOB _hand_sim_headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.hpp")
add_library(hand_sim SHARED ${_hand_sim_sources})
add_library(hand::sim ALIAS hand_sim)
target_include_directories(hand_sim PUBLIC
    $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/hand-sim>)
target_link_libraries(hand_sim PUBLIC hand_core fmt::fmt Threads::Threads)
hand_rpath_for("sim-lib" _hand_sim_rpath_build)
hand_rpath_for("${CMAKE_INSTALL_LIBDIR}/hand-sim" _hand_sim_rpath_installed)
set_target_properties(hand_sim PROPERTIES
    EXPORT_NAME sim
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/sim-lib"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${_hand_sim_rpath_build};${_hand_sim_rpath_installed}")
install(TARGETS hand_sim EXPORT handTargets LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/hand-sim")
install(FILES ${_hand_sim_headers} DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/hand-sim/sim")
# The simulated motor bus encodes its replies with the motor driver's codec.
if(TARGET hand_veltrahand_motor)
  target_link_libraries(hand_sim PUBLIC hand_veltrahand_motor)
endif()
# The simulated second-family hand is a backend of that family's motor layer.
if(TARGET hand_korvathhand_motor)
  target_link_libraries(hand_sim PUBLIC hand_korvathhand_motor)
endif()
