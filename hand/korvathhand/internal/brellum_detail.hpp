#pragma once
/// @file
/// Internal helpers of the second family's hand controller (not part of the public API): texts,
/// and the mark of a thread that delivers a report of the motor layer.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hand/korvathhand/sarnoth.hpp"

namespace hand::korvathhand::brellum::detail {

/// "[1.0, None, 2.5]" (or with another separator).
std::string opt_list_text(const std::vector<std::optional<double>>& values, std::string_view sep = ", ");
/// "[1.0, 2.5]".
std::string list_text(const std::vector<double>& values);
/// "[True, False]".
std::string bool_list_text(const std::vector<bool>& values);
/// The finger's text value.
std::string finger_text(sarnoth::FingerType finger);
/// The angles as doubles; a missing angle becomes NaN (refused by the finger command).
std::vector<double> command_angles(const std::vector<std::optional<double>>& values);

/// Marks the calling thread, while it lives, as delivering a report of the motor layer to a
/// controller's state manager: such a thread never waits in the motion guard.
struct ReportDelivery {
  ReportDelivery();
  ~ReportDelivery();
  ReportDelivery(const ReportDelivery&) = delete;
  ReportDelivery& operator=(const ReportDelivery&) = delete;
};

}  // namespace hand::korvathhand::brellum::detail
