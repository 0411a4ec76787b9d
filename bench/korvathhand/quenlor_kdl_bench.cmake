# The finger's iterative IK beside orocos-KDL's Levenberg-Marquardt solver on the same chain
# and targets. KDL is a peer for this comparison only, never a dependency of the library:
# the program is built only where orocos-kdl is installed (scripts/setup.sh installs it).
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(OROCOS_KDL QUIET IMPORTED_TARGET orocos-kdl)
endif()
if(OROCOS_KDL_FOUND)
  hand_add_bench(bench_korvathhand_quenlor_kdl
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/quenlor_kdl_bench.cpp
    LINKS hand_korvathhand_quenlor PkgConfig::OROCOS_KDL)
else()
  message(STATUS "orocos-kdl not found: bench_korvathhand_quenlor_kdl is not built")
endif()
