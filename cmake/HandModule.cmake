# Helpers that place every library of the package in a folder tree mirroring the
# package under <tree>/lib/hand-sdk/, with $ORIGIN-relative RPATHs, so the build tree
# and the install tree have the same layout:
#   <tree>/lib/hand-sdk/libhand_core.so
#   <tree>/lib/hand-sdk/hand/libhand_lurvo.so
#   <tree>/lib/hand-sdk/hand/can_utils/slcan/libhand_can_utils_slcan_slcan.so ...
# Programs go to <tree>/bin. Test programs go to <build>/tests-bin, never below lib/.
#
# Include roots: a library's include path reaches only the source folder it belongs to.
# <build>/include-roots/<name>/ holds one link, <name> -> <source>/<name>, so that
# "hand/..." reaches hand/ through the package libraries, "sim/..." reaches sim/ only through
# hand_sim, and "tests/..." reaches tests/ only through the test targets.

set(HAND_SDK_REL "lib/hand-sdk")
set(HAND_SDK_DIR "${PROJECT_BINARY_DIR}/${HAND_SDK_REL}")
# Folders (relative to the tree, lib/hand-sdk/...) that hold an installed library: filled by
# hand_add_library.
set_property(GLOBAL PROPERTY HAND_SDK_FOLDERS "")
# Targets whose RPATH is set by hand_finish_package, once every library is registered.
set_property(GLOBAL PROPERTY HAND_RPATH_TARGETS "")
set_property(GLOBAL PROPERTY HAND_EXPORTED_MODULES "")
set_property(GLOBAL PROPERTY HAND_INSTALLED_HEADERS "")

# hand_include_root(<source folder name> <out_var>): the include root that reaches only
# <source>/<name>, as "<name>/...".
function(hand_include_root name out_var)
  set(_root "${PROJECT_BINARY_DIR}/include-roots/${name}")
  if(NOT IS_SYMLINK "${_root}/${name}")
    file(MAKE_DIRECTORY "${_root}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${name}" "${_root}/${name}" SYMBOLIC)
  endif()
  set(${out_var} "${_root}" PARENT_SCOPE)
endfunction()
hand_include_root(hand HAND_INCLUDE_ROOT)

# hand_set_rpath(<target> FROM <folder> [FROM <folder> ...]): the target's RPATH reaches every
# package folder (and hand_sim's folders if the target links hand_sim) from each of the
# folders given, relative to the tree (e.g. "bin", "lib/hand-sdk/hand"). Set when the
# package is complete (hand_finish_package), from the folders the libraries were added to.
function(hand_set_rpath target)
  cmake_parse_arguments(A "" "" "FROM" ${ARGN})
  set_target_properties(${target} PROPERTIES
      BUILD_WITH_INSTALL_RPATH ON
      HAND_RPATH_FROM "${A_FROM}")
  set_property(GLOBAL APPEND PROPERTY HAND_RPATH_TARGETS ${target})
endfunction()

# $ORIGIN-relative RPATH entries that reach each of the tree-relative folders <to> from each
# of the tree-relative folders <from>.
function(hand_rpath_entries out_var)
  cmake_parse_arguments(A "" "" "FROM;TO" ${ARGN})
  set(_entries "")
  foreach(_from IN LISTS A_FROM)
    foreach(_to IN LISTS A_TO)
      file(RELATIVE_PATH _rel "/r/${_from}" "/r/${_to}")
      if(_rel STREQUAL "")
        list(APPEND _entries "$ORIGIN")
      else()
        list(APPEND _entries "$ORIGIN/${_rel}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES _entries)
  set(${out_var} "${_entries}" PARENT_SCOPE)
endfunction()

# hand_public_headers(<target> <header> ...): declares headers below hand/ as public headers
# of <target>: installed under include/ at the same relative place. A header that no public
# header includes belongs in an internal/ folder and is not declared. A header that two
# libraries declare (one that both their public headers include) is installed once.
function(hand_public_headers target)
  get_property(_installed GLOBAL PROPERTY HAND_INSTALLED_HEADERS)
  foreach(_h IN LISTS ARGN)
    cmake_path(NORMAL_PATH _h)
    file(RELATIVE_PATH _rel "${PROJECT_SOURCE_DIR}" "${_h}")
    if(NOT _rel MATCHES "^hand/" OR _rel MATCHES "(^|/)internal/")
      message(FATAL_ERROR "${target}: ${_rel} is not a public header (below hand/, outside internal/)")
    endif()
    if(NOT EXISTS "${_h}")
      message(FATAL_ERROR "${target}: the public header ${_rel} does not exist")
    endif()
    set_property(TARGET ${target} APPEND PROPERTY HAND_PUBLIC_HEADERS "${_rel}")
    if(NOT _rel IN_LIST _installed)
      get_filename_component(_dir "${_rel}" DIRECTORY)
      install(FILES "${_h}" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/${_dir}")
      list(APPEND _installed "${_rel}")
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY HAND_INSTALLED_HEADERS "${_installed}")
endfunction()

# The usage requirements and version of every exported library: consumers compile as C++20,
# and the file carries the package version (libhand_x.so.0.1.0, SONAME libhand_x.so.0).
function(hand_exported_library_properties target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# Every package library a library links has been added before it: the fragments are
# listed in dependency order (CMakeLists.txt).
function(hand_check_links_defined target)
  foreach(_lib IN LISTS ARGN)
    if(_lib MATCHES "^hand_" AND NOT TARGET ${_lib})
      message(FATAL_ERROR "${target} links ${_lib}, which is not added yet: list the fragment of "
                          "${_lib} before the one of ${target} in CMakeLists.txt")
    endif()
  endforeach()
endfunction()

# hand_add_library(<target> DIR <folder below lib/hand-sdk> SOURCES ... [HEADERS ...]
#                  [LINKS ...] [PRIVATE_LINKS ...] [NO_EXPORT] [NO_INSTALL])
# Exported libraries get the alias hand::<target without the hand_ prefix>, join the
# INTERFACE target hand::hand, carry cxx_std_20 and the package version. HEADERS are the
# library's public headers (hand_public_headers). NO_INSTALL (implies NO_EXPORT): built into
# the build tree's package folders only, never installed.
function(hand_add_library target)
  cmake_parse_arguments(A "NO_EXPORT;NO_INSTALL" "DIR" "SOURCES;HEADERS;LINKS;PRIVATE_LINKS" ${ARGN})
  if(A_NO_INSTALL)
    set(A_NO_EXPORT TRUE)
  endif()
  hand_check_links_defined(${target} ${A_LINKS} ${A_PRIVATE_LINKS})
  add_library(${target} SHARED ${A_SOURCES})
  string(REGEX REPLACE "^hand_" "" _suffix "${target}")
  if(NOT A_NO_EXPORT)
    add_library(hand::${_suffix} ALIAS ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${_suffix})
    hand_exported_library_properties(${target})
  endif()
  target_include_directories(${target} PUBLIC
      $<BUILD_INTERFACE:${HAND_INCLUDE_ROOT}>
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
  # The folders of installed libraries make up every RPATH (the vendor library stand-ins,
  # never installed, are loaded by path).
  if(NOT A_NO_INSTALL)
    set_property(GLOBAL APPEND PROPERTY HAND_SDK_FOLDERS "${_dir}")
  endif()
  hand_set_rpath(${target} FROM "${_dir}")
  set_target_properties(${target} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${_dir}"
      CXX_VISIBILITY_PRESET default)
  # HAND_UNITY_BUILD_LIBRARIES: the library's sources compiled as one (what they share is
  # compiled and instantiated once); sources that cannot share a translation unit with the
  # others say so with SKIP_UNITY_BUILD_INCLUSION.
  if(HAND_UNITY_BUILD_LIBRARIES)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(A_NO_INSTALL)
    return()
  endif()
  if(A_HEADERS)
    hand_public_headers(${target} ${A_HEADERS})
  endif()
  if(A_NO_EXPORT)
    install(TARGETS ${target} LIBRARY DESTINATION "${_dir}")
  else()
    install(TARGETS ${target} EXPORT handTargets LIBRARY DESTINATION "${_dir}")
    set_property(GLOBAL APPEND PROPERTY HAND_EXPORTED_MODULES ${target})
  endif()
endfunction()

# hand_add_library_part(<target> SOURCES ... [HEADERS ...] [LINKS ...]): more sources, public
# headers and links of a library added before (our platform layer is part of libhand_core.so).
function(hand_add_library_part target)
  cmake_parse_arguments(A "" "" "SOURCES;HEADERS;LINKS" ${ARGN})
  hand_check_links_defined(${target} ${target} ${A_LINKS})
  target_sources(${target} PRIVATE ${A_SOURCES})
  if(A_LINKS)
    target_link_libraries(${target} PUBLIC ${A_LINKS})
  endif()
  if(A_HEADERS)
    hand_public_headers(${target} ${A_HEADERS})
  endif()
endfunction()

# hand_add_program(<target> SOURCES ... [LINKS ...] [NO_INSTALL])
function(hand_add_program target)
  cmake_parse_arguments(A "NO_INSTALL" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS})
  hand_set_rpath(${target} FROM "bin")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")
  if(NOT A_NO_INSTALL)
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endif()
endfunction()

# hand_add_test(<target> SOURCES ... [LINKS ...] [LABELS ...] [TIMEOUT s] [OWN_PROCESS])
# One executable per module; every test case runs in its own process through CTest.
# OWN_PROCESS: for programs whose tests each need a process of their own; run directly, the
# program runs each selected test in a child process (tests/support/own_process_main.cpp).
# Test sources include their helpers as "tests/..." (the tests' own include root).
function(hand_add_test target)
  cmake_parse_arguments(A "OWN_PROCESS" "TIMEOUT" "SOURCES;LINKS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  if(A_OWN_PROCESS)
    set(_main hand_test_own_process_main)
  else()
    set(_main GTest::gtest_main)
  endif()
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS} hand_test_support GTest::gmock ${_main})
  hand_include_root(tests _tests_root)
  target_include_directories(${target} PRIVATE "${_tests_root}")
  target_compile_definitions(${target} PRIVATE
      HAND_SOURCE_DIR="${PROJECT_SOURCE_DIR}" HAND_BINARY_DIR="${PROJECT_BINARY_DIR}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/tests-bin")
  # HAND_UNITY_BUILD_TESTS: a test program's sources compiled as one (each file's test cases
  # keep their names; what the files share is compiled and instantiated once). The files are
  # included by the unity source, so GCC would take a test fixture in an anonymous namespace
  # for one declared in a header (-Wsubobject-linkage): in one source it is not.
  if(HAND_UNITY_BUILD_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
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
  # hand_threads_tests builds just the programs whose tests are labelled "threads" (what the
  # ThreadSanitizer tree runs); a program that is not built adds no test with that label.
  if("threads" IN_LIST A_LABELS)
    if(NOT TARGET hand_threads_tests)
      add_custom_target(hand_threads_tests)
    endif()
    add_dependencies(hand_threads_tests ${target})
    if(NOT HAND_BUILD_THREADS_TESTS_BY_DEFAULT)
      set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
    endif()
  endif()
endfunction()

# hand_add_bench(<target> SOURCES ... [LINKS ...])
# Benchmarks use the tests' header-only helpers ("tests/support/temp_dir.hpp") and their own
# ("bench/support/...").
function(hand_add_bench target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  target_link_libraries(${target} PRIVATE ${A_LINKS} benchmark::benchmark benchmark::benchmark_main)
  hand_include_root(tests _tests_root)
  hand_include_root(bench _bench_root)
  target_include_directories(${target} PRIVATE "${_tests_root}" "${_bench_root}")
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bench-bin")
endfunction()

# hand_add_fuzz(<target> SOURCES ... [LINKS ...]): a libFuzzer target (clang only). Like the
# benchmarks, fuzz targets may use the tests' header-only helpers.
# A target compiles the library sources it fuzzes into itself (so that the coverage
# instrumentation reaches them) and links the library too, its definitions standing in for the
# library's. Those sources stay out of their library's unity source, so that the library holds
# them as it does when compiled one source at a time: within one unity source, the rest of the
# library may call its own copies instead (one function's static state then has two copies).
# In a Debug tree the targets are still optimised a little (-O1), so that a short run tries as
# many inputs as it can.
function(hand_add_fuzz target)
  cmake_parse_arguments(A "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${target} ${A_SOURCES})
  foreach(_src IN LISTS A_SOURCES)
    string(FIND "${_src}" "${PROJECT_SOURCE_DIR}/hand/" _at)
    if(_at EQUAL 0)
      set_source_files_properties("${_src}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
  hand_include_root(tests _tests_root)
  target_include_directories(${target} PRIVATE "${_tests_root}")
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined $<$<CONFIG:Debug>:-O1>)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${target} PRIVATE ${A_LINKS})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fuzz-bin")
  # hand_fuzz_targets builds the fuzz targets and only the libraries they link.
  if(NOT TARGET hand_fuzz_targets)
    add_custom_target(hand_fuzz_targets)
  endif()
  add_dependencies(hand_fuzz_targets ${target})
endfunction()

# The RPATH of every target registered with hand_set_rpath: from each of its folders to every
# folder that holds a package library, and to the folders of the other registered libraries
# it links directly (hand_sim's for a program that links it).
function(hand_apply_rpaths)
  get_property(_sdk_folders GLOBAL PROPERTY HAND_SDK_FOLDERS)
  list(REMOVE_DUPLICATES _sdk_folders)
  get_property(_targets GLOBAL PROPERTY HAND_RPATH_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_from ${_t} HAND_RPATH_FROM)
    set(_to ${_sdk_folders})
    get_target_property(_links ${_t} LINK_LIBRARIES)
    foreach(_lib IN LISTS _links)
      if(_lib IN_LIST _targets)
        get_target_property(_lib_folders ${_lib} HAND_RPATH_FROM)
        list(APPEND _to ${_lib_folders})
      endif()
    endforeach()
    hand_rpath_entries(_rpath FROM ${_from} TO ${_to})
    set_target_properties(${_t} PROPERTIES INSTALL_RPATH "${_rpath}")
  endforeach()
endfunction()

# The INTERFACE target hand::hand, the exported targets, the package files, and the RPATHs.
# The folders of the installed libraries (those of lib/hand-sdk/ and hand_sim's) are handed
# to the programs of other projects through hand_install_rpath (cmake/HandInstallRpath.cmake),
# from the package file or, when this tree is part of another project's build, directly.
function(hand_finish_package)
  hand_apply_rpaths()
  get_property(HAND_INSTALLED_LIBRARY_FOLDERS GLOBAL PROPERTY HAND_SDK_FOLDERS)
  list(REMOVE_DUPLICATES HAND_INSTALLED_LIBRARY_FOLDERS)
  list(APPEND HAND_INSTALLED_LIBRARY_FOLDERS "${HAND_SIM_INSTALL_DIR}")
  set_property(GLOBAL PROPERTY HAND_INSTALLED_LIBRARY_FOLDERS "${HAND_INSTALLED_LIBRARY_FOLDERS}")
  get_property(_mods GLOBAL PROPERTY HAND_EXPORTED_MODULES)
  add_library(hand_all INTERFACE)
  set_target_properties(hand_all PROPERTIES EXPORT_NAME hand)
  target_link_libraries(hand_all INTERFACE ${_mods})
  add_library(hand::hand ALIAS hand_all)
  install(TARGETS hand_all EXPORT handTargets)
  install(EXPORT handTargets NAMESPACE hand:: DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/hand")
  include(CMakePackageConfigHelpers)
  configure_package_config_file("${PROJECT_SOURCE_DIR}/cmake/handConfig.cmake.in"
      "${PROJECT_BINARY_DIR}/handConfig.cmake"
      INSTALL_DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/hand")
  write_basic_package_version_file("${PROJECT_BINARY_DIR}/handConfigVersion.cmake"
      VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
  install(FILES "${PROJECT_BINARY_DIR}/handConfig.cmake" "${PROJECT_BINARY_DIR}/handConfigVersion.cmake"
                "${PROJECT_SOURCE_DIR}/cmake/HandInstallRpath.cmake"
          DESTINATION "${CMAKE_INSTALL_LIBDIR}/cmake/hand")
  # The prefix the package is installed for, as the install sees it (`cmake --install --prefix`
  # sets it; a DESTDIR staging folder is not part of it), and, when DESTDIR is given, the folder
  # the install really writes that prefix into ("<staging folder><prefix>", a relative DESTDIR
  # taken from the current folder as the install takes it), with its links resolved. Both go
  # beside the package file, which tells a staged package from its prefix with them
  # (handConfig.cmake.in).
  string(CONFIGURE [[
    get_filename_component(_hand_install_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
    set(_hand_staged_prefix "")
    if(NOT "$ENV{DESTDIR}" STREQUAL "")
      file(REAL_PATH "$ENV{DESTDIR}${_hand_install_prefix}" _hand_staged_prefix
           BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}")
    endif()
    file(WRITE "@PROJECT_BINARY_DIR@/install-prefix/handInstallPrefix.cmake"
         "set(_hand_install_prefix [==[${_hand_install_prefix}]==])\n"
         "set(_hand_staged_prefix [==[${_hand_staged_prefix}]==])\n")
    file(INSTALL "@PROJECT_BINARY_DIR@/install-prefix/handInstallPrefix.cmake"
         DESTINATION "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_LIBDIR@/cmake/hand")
  ]] _record_prefix @ONLY)
  install(CODE "${_record_prefix}")
endfunction()
