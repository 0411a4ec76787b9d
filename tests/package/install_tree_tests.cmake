# The package as `cmake --install` lays it out: installed into a scratch prefix inside the
# build tree and inspected (cmake/CheckInstallTree.cmake). Needs every target built.
add_test(NAME package.install_tree
    COMMAND "${CMAKE_COMMAND}" -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DBUILD_DIR=${PROJECT_BINARY_DIR}
            -DPREFIX=${PROJECT_BINARY_DIR}/test-scratch/install-tree
            -P "${PROJECT_SOURCE_DIR}/cmake/CheckInstallTree.cmake")
set_tests_properties(package.install_tree PROPERTIES LABELS "unit;package" TIMEOUT 300)
