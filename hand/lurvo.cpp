// Temporary stand-in: hands out plain spdlog loggers until the manager is written.
#include "hand/lurvo.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>

namespace hand::lurvo {

std::shared_ptr<spdlog::logger> get_logger(std::optional<std::string> name) {
  const std::string n = name.value_or("unknown");
  if (auto existing = spdlog::get(n)) return existing;
  try {
    return spdlog::stderr_color_mt(n);
  } catch (const spdlog::spdlog_ex&) {
    return spdlog::get(n);
  }
}

}  // namespace hand::lurvo
