# Installs a built tree into a fresh prefix and checks what the package holds:
#   cmake -DSOURCE_DIR=<source> -DBUILD_DIR=<build> -DPREFIX=<scratch prefix> -P CheckInstallTree.cmake
# - the in-memory stand-ins of the vendor USB-CAN libraries stay in the build tree (the tests
#   load them there) and are not installed, so an installed tree without the vendor's files
#   reports the missing library instead of driving a box that does not exist;
# - our own native SLCAN library is installed where the binding looks for it;
# - the device simulators' headers are installed, every header includes only installed
#   headers, and the simulators are exported as hand::sim, outside hand::hand;
# - the public headers are installed: every header below hand/ but those in internal/
#   folders, which are not;
# - the exported libraries carry C++20 to their users and the package version in their file
#   names (libhand_x.so -> libhand_x.so.<major> -> libhand_x.so.<version>).
# Every failed check is reported; the script fails when any did.
cmake_minimum_required(VERSION 3.25)

foreach(_var SOURCE_DIR BUILD_DIR PREFIX)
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

# Public headers installed, internal ones not.
file(GLOB_RECURSE _source_headers LIST_DIRECTORIES false RELATIVE "${SOURCE_DIR}"
     "${SOURCE_DIR}/hand/*.hpp" "${SOURCE_DIR}/hand/*.h")
foreach(_h IN LISTS _source_headers)
  if(_h MATCHES "(^|/)internal/")
    if(EXISTS "${PREFIX}/include/${_h}")
      fail("the internal header ${_h} is installed")
    endif()
  elseif(NOT EXISTS "${PREFIX}/include/${_h}")
    fail("the public header ${_h} is not installed (declare it in its library's HEADERS, or move it into an internal/ folder if no public header includes it)")
  endif()
endforeach()
file(GLOB_RECURSE _installed_internal LIST_DIRECTORIES false RELATIVE "${PREFIX}" "${PREFIX}/include/*/internal/*")
foreach(_h IN LISTS _installed_internal)
  fail("a file of an internal/ folder is installed: ${_h}")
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
  string(REGEX MATCHALL "add_library\\(hand::[a-z0-9_]+ SHARED IMPORTED\\)" _imported "${_targets}")
  foreach(_decl IN LISTS _imported)
    string(REGEX REPLACE "^add_library\\((hand::[a-z0-9_]+) .*$" "\\1" _t "${_decl}")
    string(REGEX MATCH "set_target_properties\\(${_t} PROPERTIES[^)]*\\)" _props "${_targets}")
    if(NOT _props MATCHES "INTERFACE_COMPILE_FEATURES \"[^\"]*cxx_std_20")
      fail("${_t} does not require C++20 of its users")
    endif()
  endforeach()
endif()

# The prefix the package was installed for, which hand_install_rpath gives the programs that use it.
set(_prefix_file "${PREFIX}/lib/cmake/hand/handInstallPrefix.cmake")
if(NOT EXISTS "${_prefix_file}")
  fail("lib/cmake/hand/handInstallPrefix.cmake is not installed")
else()
  unset(_hand_install_prefix)
  unset(_hand_staged_prefix)
  include("${_prefix_file}")
  get_filename_component(_prefix_abs "${PREFIX}" ABSOLUTE)
  if(NOT _hand_install_prefix STREQUAL _prefix_abs)
    fail("the package records the prefix \"${_hand_install_prefix}\", not ${_prefix_abs}")
  endif()
  # Installed without DESTDIR: no staging folder recorded (an unset one fails too).
  if(NOT DEFINED _hand_staged_prefix OR NOT _hand_staged_prefix STREQUAL "")
    fail("the package records a staging folder \"${_hand_staged_prefix}\" for an install without DESTDIR")
  endif()
endif()

set(_version_file "${PREFIX}/lib/cmake/hand/handConfigVersion.cmake")
file(STRINGS "${_version_file}" _version_line REGEX "^set\\(PACKAGE_VERSION \"")
string(REGEX REPLACE "^set\\(PACKAGE_VERSION \"([0-9.]+)\"\\).*$" "\\1" _version "${_version_line}")
string(REGEX REPLACE "\\..*$" "" _major "${_version}")
file(GLOB_RECURSE _libs LIST_DIRECTORIES false "${PREFIX}/lib/hand-sdk/libhand_*.so" "${PREFIX}/lib/hand-sim/libhand_*.so")
if(NOT _libs OR NOT _version)
  fail("no versioned package libraries found (version \"${_version}\")")
endif()
foreach(_lib IN LISTS _libs)
  file(RELATIVE_PATH _rel "${PREFIX}" "${_lib}")
  if(NOT IS_SYMLINK "${_lib}" OR NOT IS_SYMLINK "${_lib}.${_major}" OR NOT EXISTS "${_lib}.${_version}")
    fail("${_rel} is not a link to ${_rel}.${_major}, a link to ${_rel}.${_version}")
  endif()
endforeach()

if(_failures)
  list(JOIN _failures "\n  " _text)
  message(FATAL_ERROR "The installed package in ${PREFIX} is not as it should be:\n  ${_text}")
endif()
message(STATUS "installed package in ${PREFIX}: as it should be")
