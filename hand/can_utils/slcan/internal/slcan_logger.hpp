#pragma once
/// @file
/// Internal to the SLCAN protocol driver (no public header includes it): the module logger
/// that the driver's source files share.

#include <memory>

#include <spdlog/logger.h>

namespace hand::can_utils::slcan::slcan::detail {

/// The logger "hand.can_utils.slcan.slcan", asked from the logging manager on first use.
const std::shared_ptr<spdlog::logger>& module_logger();

/// True when the module logger writes debug lines (checked before a debug line is built).
inline bool debug_enabled() { return module_logger()->should_log(spdlog::level::debug); }

}  // namespace hand::can_utils::slcan::slcan::detail
