// Uses the installed library: obtains a logger through the logging manager and logs a line.
#include <iostream>

#include "hand/lurvo.hpp"

int main() {
  auto log = hand::lurvo::get_logger("hand_consumer");
  log->info("consumer linked against the installed hand library");
  std::cout << "hand_consumer: logs in " << hand::lurvo::lurvo().log_dir().string() << "\n";
  return 0;
}
