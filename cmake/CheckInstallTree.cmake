# Installs a built tree into a fresh prefix and checks what the package holds:
#   cmake -DBUILD_DIR=<build> -DPREFIX=<scratch prefix> -P CheckInstallTree.cmake
# - the in-memory stand-ins of the vendor USB-CAN libraries stay in the build tree (the tests
#   load them there) and are not installed, so an installed tree without the vendor's files
#   reports the missing library instead of driving a box that does not exist;
# - our own native SLCAN library is installed where the binding looks for it;
# - the device simulators' headers are installed, every header includes only installed
#   headers, and the simulators are exported as hand::sim, outside hand::hand.
# Every failed check is reported; the script fails when any did.
cmake_minimum_required(VERSION 3.25)

foreach(_var BUILD_DIR PREFIX)
  if(NOT ${_var})
    message(FATAL_ERROR "CheckInstallTree: ${_var} is not set")
  endif()
endforeach()

set(_failures "")
macro(fail text)
  list(APPEND _failures "${text}")
endmacro()

file(REMOVE_RECURSE "${PREFIX}")
execute_process(
    COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
    RESULT_VARIABLE _result OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${_result}); build every target first:\n${_out}${_err}")
endif()

set(_can_utils "lib/hand-sdk/hand/can_utils")

# Vendor library stand-ins: present in the build tree, absent from the installed one.
foreach(_lib zlgcan_linux/libusbcan.so zlgcanfd_linux/libcontrolcanfd.so)
  if(NOT EXISTS "${BUILD_DIR}/${_can_utils}/${_lib}")
    fail("the stand-in ${_lib} is missing from the build tree, where the tests load it")
  endif()
endforeach()
file(GLOB_RECURSE _vendor_files LIST_DIRECTORIES false RELATIVE "${PREFIX}"
     "${PREFIX}/*usbcan*" "${PREFIX}/*controlcanfd*" "${PREFIX}/*zlgcan*.dll" "${PREFIX}/*ControlCANFD*")
foreach(_f IN LISTS _vendor_files)
  fail("a vendor library stand-in is installed: ${_f}")
endforeach()

# Our own native SLCAN library is part of the package.
if(NOT EXISTS "${PREFIX}/${_can_utils}/slcan/libgristen.so")
  fail("libgristen.so is not installed beside the native SLCAN binding")
endif()

# Simulators: library, headers, exported target.
if(NOT EXISTS "${PREFIX}/lib/hand-sim/libhand_sim.so")
  fail("libhand_sim.so is not installed")
endif()
set(_include_roots "${PREFIX}/include" "${PREFIX}/include/hand-sim")
foreach(_h sim/motor_bus.hpp sim/slcan_adapter.hpp)
  if(NOT EXISTS "${PREFIX}/include/hand-sim/${_h}")
    fail("the simulator header ${_h} is not installed")
  endif()
endforeach()

# Every quoted include of an installed header names an installed header.
file(GLOB_RECURSE _headers LIST_DIRECTORIES false "${PREFIX}/include/*.hpp" "${PREFIX}/include/*.h")
foreach(_h IN LISTS _headers)
  file(STRINGS "${_h}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  get_filename_component(_here "${_h}" DIRECTORY)
  foreach(_line IN LISTS _lines)
    string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" _inc "${_line}")
    set(_found FALSE)
    foreach(_root "${_here}" ${_include_roots})
      if(EXISTS "${_root}/${_inc}")
        set(_found TRUE)
      endif()
    endforeach()
    if(NOT _found)
      file(RELATIVE_PATH _rel "${PREFIX}" "${_h}")
      fail("${_rel} includes \"${_inc}\", which is not installed")
    endif()
  endforeach()
endforeach()

set(_targets_file "${PREFIX}/lib/cmake/hand/handTargets.cmake")
if(NOT EXISTS "${_targets_file}")
  fail("lib/cmake/hand/handTargets.cmake is not installed")
else()
  file(READ "${_targets_file}" _targets)
  if(NOT _targets MATCHES "add_library\\(hand::sim SHARED IMPORTED\\)")
    fail("the simulators are not exported as hand::sim")
  endif()
  string(REGEX MATCH "set_target_properties\\(hand::hand PROPERTIES[^)]*\\)" _hand_all "${_targets}")
  if(_hand_all MATCHES "hand::sim")
    fail("hand::hand links the simulators: ${_hand_all}")
  endif()
endif()

if(_failures)
  list(JOIN _failures "\n  " _text)
  message(FATAL_ERROR "The installed package in ${PREFIX} is not as it should be:\n  ${_text}")
endif()
message(STATUS "installed package in ${PREFIX}: as it should be")
