# Helpers that place every library of the package in a folder tree mirroring the
# package under <tree>/lib/hand-sdk/, with $ORIGIN-relative RPATHs, so the build tree
# and the install tree have the same layout:
#   <tree>/lib/hand-sdk/libhand_core.so
#   <tree>/lib/hand-sdk/hand/libhand_lurvo.so
#   <tree>/lib/hand-sdk/hand/can_utils/slcan/libhand_can_utils_slcan_slcan.so ...
# Programs go to <tree>/bin. Test programs go to <build>/tests-bin, never below lib/.

set(HAND_SDK_REL "lib/hand-sdk")
set(HAND_SDK_DIR "${CMAKE_BINARY_DIR}/${HAND_SDK_REL}")
set(HAND_SDK_FOLDERS
    "." "hand" "hand/can_utils" "hand/can_utils/slcan" "hand/veltrahand" "hand/korvathhand"
    "hand/utils" "hand/sensor")
set_property(GLOBAL PROPERTY HAND_EXPORTED_MODULES "")

# RPATH entries that reach every package folder from <tree>/<from_rel>.
function(hand_rpath_for from_rel out_var)
  set(_entries "")
  foreach(_d IN LISTS HAND_SDK_FOLDERS)
    file(RELATIVE_PATH _rel "/r/${from_rel}" "/r/${HAND_SDK_REL}/${_d}")
    if(_rel STREQUAL "")
      list(APPEND _entries "$ORIGIN")
    else()
      list(APPEND _entries "$ORIGIN/${_rel}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES _entries)
  set(${out_var} "${_entries}" PARENT_SCOPE)
endfunction()

# hand_add_library(<target> DIR <folder below lib/hand-sdk> SOURCES ...
#                  [LINKS ...] [PRIVATE_LINKS ...] [NO_EXPORT] [NO_INSTALL])
# Exported libraries get the alias hand::<target without the hand_ prefix> and join
# the INTERFACE target hand::hand. NO_INSTALL (implies NO_EXPORT): built into the build
# tree's package folders only, never installed.
function(hand_add_library target)
  cmake_parse_arguments(A "NO_EXPORT;NO_INSTALL" "DIR" "SOURCES;LINKS;PRIVATE_LINKS" ${ARGN})
  if(A_NO_INSTALL)
    set(A_NO_EXPORT TRUE)
  endif()
  add_library(${target} SHARED ${A_SOURCES})
  string(REGEX REPLACE "^hand_" "" _suffix "${target}")
  if(NOT A_NO_EXPORT)
    add_library(hand::${_suffix} ALIAS ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${_suffix})
  endif()
  target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>
      $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  if(A_LINKS)
    target_link_libraries(${target} PUBLIC ${A_LINKS})
  endif()
  if(A_PRIVATE_LINKS)
    target_link_libraries(${target} PRIVATE ${A_PRIVATE_LINKS})
  endif()
  if(A_DIR STREQUAL ".")
    set(_dir "${HAND_SDK_REL}")
  else()
    set(_dir "${HAND_SDK_REL}/${A_DIR}")
  endif()
  hand_rpath_for("${_dir}" _rpath)
  set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/${_dir}"
      BUILD_WITH_INSTALL_RPATH ON
      INSTALL_RPATH "${_rpath}"
      CXX_VISIBILITY_PRESET default)
  if(A_NO_INSTALL)
    return()
  endif()
  if(A_NO_EXPORT)
    install(TARGETS ${target} LIBRARY DESTINATION "${_dir}")
  else()
    install(TARGETS ${target} EXPORT handTargets LIBRARY DESTINATION "${_dir}")
    set_property(GLOBAL APPEND PROPERTY HAND_EXPORTED_MODULES ${target})
  endif()
endfunction()

# hand_add_program(<target> SOURCES ... [LINKS ...] [NO_INSTALL])
function(hand_add_program target)
  cmake_parse_arguments(A "NO_INSTALL" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS})
  hand_rpath_for("bin" _rpath)
  set_target_properties(${target} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bin"
      BUILD_WITH_INSTALL_RPATH ON
      INSTALL_RPATH "${_rpath}")
  if(NOT A_NO_INSTALL)
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endif()
endfunction()

# hand_add_test(<target> SOURCES ... [LINKS ...] [LABELS ...] [TIMEOUT s])
# One executable per module; every test case runs in its own process through CTest.
function(hand_add_test target)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS} hand_test_support GTest::gmock GTest::gtest_main)
  target_compile_definitions(${target} PRIVATE
      HAND_SOURCE_DIR="${CMAKE_SOURCE_DIR}" HAND_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests-bin")
  set(_labels unit ${A_LABELS})
  gtest_discover_tests(${target}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_LIST ${target}_TESTS
      PROPERTIES TIMEOUT ${A_TIMEOUT})
  # Labels are set by a script that runs after discovery: a list such as "unit;threads"
  # passed through PROPERTIES reaches CTest split into separate words, losing every label
  # but the first.
  set(_label_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${_label_script}"
      "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${_labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_label_script}")
endfunction()

# hand_add_bench(<target> SOURCES ... [LINKS ...])
function(hand_add_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS} benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench-bin")
endfunction()

# hand_add_fuzz(<target> SOURCES ... [LINKS ...]): a libFuzzer target (clang only).
function(hand_add_fuzz target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${A_LINKS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/fuzz-bin")
endfunction()

# The INTERFACE target hand::hand, the exported targets and the package files.
function(hand_finish_package)
  get_property(_mods GLOBAL PROPERTY HAND_EXPORTED_MODULES)
  add_library(hand_all INTERFACE)
  set_target_properties(hand_all PROPERTIES EXPORT_NAME hand)
  target_link_libraries(hand_all INTERFACE ${_mods})
  add_library(hand::hand ALIAS hand_all)
  install(TARGETS hand_all EXPORT handTargets)
  install(DIRECTORY "${CMAKE_SOURCE_DIR}/hand/" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/hand"
          FILES_MATCHING PATTERN "*.hpp")
  install(EXPORT handTargets NAMESPACE hand:: DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/hand")
  include(CMakePackageConfigHelpers)
  configure_package_config_file("${CMAKE_SOURCE_DIR}/cmake/handConfig.cmake.in"
      "${CMAKE_BINARY_DIR}/handConfig.cmake"
      INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/hand")
  write_basic_package_version_file("${CMAKE_BINARY_DIR}/handConfigVersion.cmake"
      VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${CMAKE_BINARY_DIR}/handConfig.cmake" "${CMAKE_BINARY_DIR}/handConfigVersion.cmake"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/hand")
endfunction()
