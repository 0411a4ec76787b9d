#pragma once
/// @file
/// The SLCAN adapter drivers package: makes the protocol driver available as
/// `hand::can_utils::slcan::SLCAN`.

#include "hand/can_utils/slcan/driver.hpp"
#include "hand/can_utils/slcan/slcan.hpp"

namespace hand::can_utils::slcan {

using ::hand::can_utils::slcan::slcan::SLCAN;

}  // namespace hand::can_utils::slcan
