#pragma once
/// @file
/// Internal to the CAN controller (no public header includes it): the one interface
/// through which `CANController` drives its box. The controller builds the box of its
/// adapter kind once, at construction, and then forwards every call to it without looking
/// at the kind again. The SLCAN box and the vendor box each have one implementation, in
/// their own source file.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "hand/can_utils/tavisk.hpp"
#include "hand/core/record.hpp"

namespace hand::can_utils::tavisk::detail {

/// What the controller needs from a box. Each call keeps the meaning, errors and thread
/// rules of the box behind it (`SLCanBox` or `ZLGCanBox`).
class CanBox {
 public:
  CanBox() = default;
  virtual ~CanBox() = default;
  CanBox(const CanBox&) = delete;
  CanBox& operator=(const CanBox&) = delete;

  /// Opens the adapter; throws the box's errors.
  virtual void connect() = 0;
  /// Closes the adapter; never throws.
  virtual void close() noexcept = 0;
  /// SLCAN box: its connected flag; vendor box: both device and channel are held.
  [[nodiscard]] virtual bool is_connected() const = 0;

  /// Sends a batch of frames (`ids` already defaulted by the controller). `brs` reaches
  /// only the SLCAN box.
  virtual void send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                    std::vector<std::uint32_t> ids, bool brs) = 0;
  /// The box's received frames; empty when none came.
  virtual std::vector<RecvCanFrame> receive(std::optional<double> timeout) = 0;
  /// Sends the box's test frames (`ids` already defaulted by the controller). `brs`
  /// reaches only the SLCAN box.
  virtual void test_send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                         std::vector<std::uint32_t> ids, bool brs) = 0;

  /// The SLCAN box behind this interface, or null.
  [[nodiscard]] virtual SLCanBox* slcan_box() noexcept { return nullptr; }
  /// The vendor box behind this interface, or null.
  [[nodiscard]] virtual ZLGCanBox* vendor_box() noexcept { return nullptr; }
};

/// Builds an SLCAN box (see `SLCanBox::SLCanBox` for what it throws).
std::unique_ptr<CanBox> make_slcan_can_box(const SLCanBoxOptions& options, const SlcanDriverFactory& factory);

/// Builds a vendor box (see `ZLGCanBox::ZLGCanBox` for what it throws).
std::unique_ptr<CanBox> make_vendor_can_box(const ZLGCanBoxOptions& options, const VendorPlatform& platform);

}  // namespace hand::can_utils::tavisk::detail
