// yantle: the CAN bus exerciser. Everything but the process entry lives in
// hand/can_utils/yantle.hpp.

#include <filesystem>
#include <string>
#include <vector>

#include "hand/can_utils/yantle.hpp"

int main(int argc, char** argv) {
  const std::string prog =
      argc > 0 && argv[0] != nullptr ? std::filesystem::path(argv[0]).filename().string() : "yantle";
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  return hand::can_utils::yantle::run_main(arguments, prog);
}
