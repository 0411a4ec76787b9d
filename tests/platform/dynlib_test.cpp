/*
 * Tests loading shared libraries by path or by soname, looking up raw symbols and typed functions,
 * and the errors for a missing file, a file that is not a shared object and a missing symbol. Both
 * error kinds derive from core::OSError and name the path, the symbol and the system's reason.
 * module_path_of maps an address to the canonical path of the module that holds it, and refuses a
 * null address.
 */
#include "hand/platform/dynlib.hpp"

#include <cmath>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/text.hpp"

namespace hand::platform {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

TEST(DynamicLibrary, LoadsALibraryAndCallsItsFunction) {
  DynamicLibrary lib(HAND_TEST_TINY_LIB);
  ASSERT_TRUE(lib.is_loaded());
  EXPECT_EQ(lib.path(), fs::path(HAND_TEST_TINY_LIB));
  // 40 + 2 gives 42, and the integer exported as hand_tiny_counter is expected to read 42 too.
  EXPECT_EQ(lib.function<int(int, int)>("hand_tiny_add")(40, 2), 42);
  EXPECT_EQ(*static_cast<int*>(lib.symbol("hand_tiny_counter")), 42);

  // The library's own code reports the library as its module.
  EXPECT_EQ(module_path_of(reinterpret_cast<const void*>(lib.function<int(int, int)>("hand_tiny_add"))),
            fs::canonical(HAND_TEST_TINY_LIB));

  // The moved-to object keeps the handle (1 + 2 gives 3), while the source reports unloaded and
  // any lookup through it throws SymbolNotFoundError.
  DynamicLibrary moved(std::move(lib));
  EXPECT_TRUE(moved.is_loaded());
  EXPECT_FALSE(lib.is_loaded());  // NOLINT(bugprone-use-after-move): moved-from state is defined
  EXPECT_EQ(moved.function<int(int, int)>("hand_tiny_add")(1, 2), 3);
  EXPECT_THROW(lib.symbol("hand_tiny_add"), SymbolNotFoundError);
}

TEST(DynamicLibrary, LoadsASystemLibraryBySoname) {
  DynamicLibrary libm("libm.so.6");
  // cos(0.0) = 1.0 shows the symbol came from the loaded math library.
  EXPECT_DOUBLE_EQ(libm.function<double(double)>("cos")(0.0), 1.0);
}

TEST(DynamicLibrary, ErrorsNameThePathTheSymbolAndTheReason) {
  const std::string missing = "/nonexistent/dir/libhand_nothing.so";
  try {
    DynamicLibrary lib(missing);
    FAIL() << "loading a missing file succeeded";
  } catch (const LibraryLoadError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr(missing), HasSubstr("No such file or directory")));
  }

  // A file that is not a shared object.
  try {
    // The file exists but is not a shared object, so only its name is checked in the message.
    DynamicLibrary lib(fs::path(HAND_SOURCE_DIR) / "CMakeLists.txt");
    FAIL() << "loading a text file succeeded";
  } catch (const LibraryLoadError& e) {
    EXPECT_THAT(e.what(), HasSubstr("CMakeLists.txt"));
  }

  DynamicLibrary lib(HAND_TEST_TINY_LIB);
  try {
    lib.symbol("hand_tiny_missing");
    FAIL() << "a missing symbol was found";
  } catch (const SymbolNotFoundError& e) {
    EXPECT_THAT(e.what(), AllOf(HasSubstr("hand_tiny_missing"), HasSubstr(HAND_TEST_TINY_LIB)));
  }
  // Both kinds are OS errors, so callers can catch them together.
  EXPECT_THROW(lib.symbol("hand_tiny_missing"), core::OSError);
}

TEST(ModulePathOf, FindsTheCoreLibraryInThePackageTree) {
  const fs::path path = module_path_of(reinterpret_cast<const void*>(&core::float_repr));
  EXPECT_TRUE(path.is_absolute());
  // canonical resolves links, so this holds although the unversioned name links to the versioned
  // file checked below.
  EXPECT_EQ(path, fs::canonical(fs::path(HAND_BINARY_DIR) / "lib/hand-sdk/libhand_core.so"));
  // The library file itself carries the package version: libhand_core.so.<version>.
  EXPECT_THAT(path.filename().string(), ::testing::StartsWith("libhand_core.so."));
  EXPECT_EQ(path.parent_path().filename(), "hand-sdk");
  EXPECT_EQ(path.parent_path().parent_path().filename(), "lib");
}

TEST(ModulePathOf, FindsTheTestProgramAndRefusesStrayAddresses) {
  // A static local lives in the test program's own image, so its module is the executable itself.
  static int local_marker = 0;
  const fs::path program = module_path_of(&local_marker);
  EXPECT_EQ(program, fs::canonical("/proc/self/exe"));
  EXPECT_THROW(module_path_of(nullptr), core::OSError);
}

}  // namespace
}  // namespace hand::platform
