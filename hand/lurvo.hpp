#pragma once
/// @file
/// The logging manager: the one service through which the library's modules obtain
/// their named loggers (spdlog loggers, configured from global and per-logger settings).
/// (Skeleton: the full interface is being written.)

#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

namespace hand::lurvo {

/// The logger `name` (the caller's dotted module path), configured on its first request.
std::shared_ptr<spdlog::logger> get_logger(std::optional<std::string> name = std::nullopt);

}  // namespace hand::lurvo
