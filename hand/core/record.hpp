#pragma once
/// @file
/// String-keyed records and byte strings.

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace hand::core {

/// A record keyed by field name (status records, telemetry rows, configuration
/// replies, command data). Key order is insertion order and is part of the interface.
using Record = nlohmann::ordered_json;

/// A byte string.
using Bytes = std::vector<std::uint8_t>;

}  // namespace hand::core
