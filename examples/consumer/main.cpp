// Uses the installed library: obtains a logger through the logging manager and logs a line,
// then checks that a vendor USB-CAN box of the installed tree, where no vendor library was
// put, reports the missing library file in the installed tree instead of "connecting". The
// installed tree is the one the program runs from: installed beside the package, the prefix that
// holds it (also after the prefix was moved as a whole); run from its build tree, the package's
// prefix it was built against.
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "hand/can_utils/tavisk.hpp"
#include "hand/core/errors.hpp"
#include "hand/lurvo.hpp"

namespace fs = std::filesystem;
namespace tavisk = hand::can_utils::tavisk;

namespace {

/// Builds a vendor box of `type`: true when it fails with "Cannot find <file>" for `file`.
bool reports_missing_library(tavisk::CAN_BOX_TYPE type, const fs::path& file) {
  const std::string expected = "Cannot find " + file.string();
  try {
    tavisk::CANControllerOptions options;
    options.box_type = type;
    tavisk::CANController controller(options);
    std::cerr << "hand_consumer: a vendor box was built without the vendor's library " << file << "\n";
  } catch (const hand::core::FileNotFoundError& e) {
    if (e.what() == expected) return true;
    std::cerr << "hand_consumer: expected \"" << expected << "\", got \"" << e.what() << "\"\n";
  } catch (const std::exception& e) {
    std::cerr << "hand_consumer: unexpected error: " << e.what() << "\n";
  }
  return false;
}

/// The prefix of the installed tree this program runs from: the one that holds it (installed
/// as <prefix>/bin/hand_consumer beside <prefix>/lib/hand-sdk), else the package's prefix it was
/// built against (run from its build tree); symbolic links resolved. Empty, after saying why,
/// when neither is there.
fs::path running_prefix() {
  std::error_code error;
  const fs::path program = fs::canonical("/proc/self/exe", error);
  if (!error) {
    const fs::path prefix = program.parent_path().parent_path();
    if (fs::is_directory(prefix / "lib/hand-sdk", error)) return prefix;
  }
  const fs::path built_against = fs::canonical(HAND_PREFIX, error);
  if (error) {
    std::cerr << "hand_consumer: not installed beside the package, and the package's prefix " << HAND_PREFIX
              << " is gone: " << error.message() << "\n";
    return {};
  }
  return built_against;
}

}  // namespace

int main() {
  auto log = hand::lurvo::get_logger("hand_consumer");
  log->info("consumer linked against the installed hand library");
  std::cout << "hand_consumer: logs in " << hand::lurvo::lurvo().log_dir().string() << "\n";

  // The CAN controller looks for the vendor's files beside its own library, in the installed
  // tree (symbolic links resolved).
  const fs::path prefix = running_prefix();
  if (prefix.empty()) return 1;
  const fs::path vendor_base = prefix / "lib/hand-sdk/hand/can_utils";
  const bool ok =
      reports_missing_library(tavisk::CAN_BOX_TYPE::ZHCX_FD, vendor_base / "zlgcanfd_linux" / "libcontrolcanfd.so") &&
      reports_missing_library(tavisk::CAN_BOX_TYPE::ZLG_CANII, vendor_base / "zlgcan_linux" / "libusbcan.so");
  if (!ok) return 1;
  std::cout << "hand_consumer: without the vendor's libraries a vendor box reports the missing file\n";
  return 0;
}
