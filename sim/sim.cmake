# Device simulators (simulated SLCAN adapter, and later more devices beside it): one
# shared library for tests, the demo and the hand-sim program. Kept out of lib/hand-sdk,
# which holds only the delivered package.
file(GLOB _hand_sim_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/*.cpp")
add_library(hand_sim SHARED ${_hand_sim_sources})
target_include_directories(hand_sim PUBLIC "${CMAKE_SOURCE_DIR}")
target_link_libraries(hand_sim PUBLIC hand_core fmt::fmt Threads::Threads)
hand_rpath_for("sim-lib" _hand_sim_rpath_build)
hand_rpath_for("${CMAKE_INSTALL_LIBDIR}/hand-sim" _hand_sim_rpath_installed)
set_target_properties(hand_sim PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/sim-lib"
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "${_hand_sim_rpath_build};${_hand_sim_rpath_installed}")
install(TARGETS hand_sim LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}/hand-sim")
# The simulated motor bus encodes its replies with the motor driver's codec.
if(TARGET hand_veltrahand_motor)
  target_link_libraries(hand_sim PUBLIC hand_veltrahand_motor)
endif()
