// The CAN controller's vocabulary (adapter kinds, SLCAN backends, received frames) and
// the controller in front of the two boxes.

#include "hand/can_utils/tavisk.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>

#include <fmt/format.h>

#include "hand/can_utils/internal/can_box.hpp"
#include "hand/core/enum_table.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"

namespace hand::can_utils::tavisk {

std::shared_ptr<spdlog::logger> logger() {
  // A function-local static, so the logger is created once, on the first call, and every later
  // call returns the same shared pointer.
  static const std::shared_ptr<spdlog::logger> log = lurvo::framework_logger("hand.can_utils.tavisk");
  return log;
}

// ---- CAN_BOX_TYPE ------------------------------------------------------------------------

namespace {

// Maps each adapter kind to its member name. `name` and `can_box_type_from_value` below look kinds
// up here, and the integer check that the header documents for 0..7 runs through `from_value`.
constexpr auto kBoxTypes =
    core::make_enum_table<CAN_BOX_TYPE>("CAN_BOX_TYPE", {
                                                            {CAN_BOX_TYPE::ZHCX, "ZHCX"},
                                                            {CAN_BOX_TYPE::ZHCX_FD, "ZHCX_FD"},
                                                            {CAN_BOX_TYPE::ZLG_CANI, "ZLG_CANI"},
                                                            {CAN_BOX_TYPE::ZLG_CANII, "ZLG_CANII"},
                                                            {CAN_BOX_TYPE::ZLG_CAN_EU, "ZLG_CAN_EU"},
                                                            {CAN_BOX_TYPE::ZLG_CAN_2EU, "ZLG_CAN_2EU"},
                                                            {CAN_BOX_TYPE::WIFI2CAN, "WIFI2CAN"},
                                                            {CAN_BOX_TYPE::SLCAN, "SLCAN"},
                                                        });

// Unlike the kind table, each backend also carries its text value ("protocol", "native").
// `to_value` and `slcan_backend_from_value` match against that text value, not against the member
// name.
constexpr auto kSlcanBackends = core::make_enum_table<SLCANBackend, std::string_view>(
    "SLCANBackend", {
                        {SLCANBackend::PROTOCOL, "PROTOCOL", "protocol"},
                        {SLCANBackend::NATIVE, "NATIVE", "native"},
                    });

}  // namespace

// A kind built by casting an integer outside the enumeration fails `contains` and yields "?"
// instead of reaching the table's `name`.
std::string_view name(CAN_BOX_TYPE kind) noexcept { return kBoxTypes.contains(kind) ? kBoxTypes.name(kind) : "?"; }

CAN_BOX_TYPE can_box_type_from_value(int value) { return kBoxTypes.from_value(value); }

// ---- SLCANBackend ------------------------------------------------------------------------

std::string_view to_value(SLCANBackend backend) noexcept { return kSlcanBackends.to_value(backend); }

std::string_view name(SLCANBackend backend) noexcept { return kSlcanBackends.name(backend); }

SLCANBackend slcan_backend_from_value(std::string_view value) { return kSlcanBackends.from_value(value); }

namespace detail {

namespace {

// White space as Python's str.strip() removes it: the ASCII set and, in UTF-8, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000 (the
// ideographic space that Chinese input methods type).
constexpr std::array<std::string_view, 29> kSpaces = {" ",
                                                      "\t",
                                                      "\n",
                                                      "\r",
                                                      "\v",
                                                      "\f",
                                                      "\x1c",
                                                      "\x1d",
                                                      "\x1e",
                                                      "\x1f",
                                                      "\xC2\x85",
                                                      "\xC2\xA0",
                                                      "\xE1\x9A\x80",
                                                      "\xE2\x80\x80",
                                                      "\xE2\x80\x81",
                                                      "\xE2\x80\x82",
                                                      "\xE2\x80\x83",
                                                      "\xE2\x80\x84",
                                                      "\xE2\x80\x85",
                                                      "\xE2\x80\x86",
                                                      "\xE2\x80\x87",
                                                      "\xE2\x80\x88",
                                                      "\xE2\x80\x89",
                                                      "\xE2\x80\x8A",
                                                      "\xE2\x80\xA8",
                                                      "\xE2\x80\xA9",
                                                      "\xE2\x80\xAF",
                                                      "\xE2\x81\x9F",
                                                      "\xE3\x80\x80"};

// Example: "  Native\t" loses both blanks and the tab, then becomes "native". Inner white space is
// kept, so "na tive" stays two words and matches no backend.
std::string trimmed_lower(std::string_view text) {
  // Captures `text` by reference, so each removal shrinks the caller's view. `front` picks the
  // start or the end of the text, and the lambda reports whether it removed one white-space
  // sequence.
  auto strip_one = [&text](bool front) {
    for (std::string_view space : kSpaces) {
      if (front ? text.starts_with(space) : text.ends_with(space)) {
        front ? text.remove_prefix(space.size()) : text.remove_suffix(space.size());
        return true;
      }
    }
    return false;
  };
  // Each pass removes one sequence, so the loop repeats until the start matches no entry. Mixed
  // runs such as a tab followed by an ideographic space go in successive passes.
  while (strip_one(true)) {
  }
  while (strip_one(false)) {
  }
  // Lower-casing works byte by byte through `tolower`. Multi-byte UTF-8 characters are not treated
  // as units here.
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

SLCANBackend normalize_slcan_backend(const SlcanBackendOption& value) {
  // An empty option means the protocol driver. This is the same default the option structs give.
  if (std::holds_alternative<std::monostate>(value)) return SLCANBackend::PROTOCOL;
  if (const auto* member = std::get_if<SLCANBackend>(&value)) return *member;
  // The variant has three alternatives and the first two returned above, so the text alternative
  // is held here and `std::get` cannot fail.
  const std::string& text = std::get<std::string>(value);
  const std::string v = trimmed_lower(text);
  if (v == to_value(SLCANBackend::PROTOCOL) || v == kProtocolShortAlias) {
    return SLCANBackend::PROTOCOL;
  }
  // Any text value outside the two enumeration names and these aliases falls through to the error
  // below. "core" and "gristen" are accepted as literal texts here, not as named constants.
  if (v == to_value(SLCANBackend::NATIVE) || v == kNativeLanguageAlias || v == "core" || v == "gristen") {
    return SLCANBackend::NATIVE;
  }
  // The message quotes `text` as the caller gave it, before trimming and lower-casing.
  throw std::invalid_argument(fmt::format("slcan_backend={} 无效，请使用 {} 或 {} （别名: {} / gristen）",
                                          core::str_repr(text), core::str_repr(to_value(SLCANBackend::PROTOCOL)),
                                          core::str_repr(to_value(SLCANBackend::NATIVE)), kNativeLanguageAlias));
}

}  // namespace detail

// ---- RecvCanFrame ------------------------------------------------------------------------

std::string RecvCanFrame::to_string() const {
  // The time stamp appears twice, once in brackets and once after "ts:". All numbers are written
  // in decimal.
  std::string out =
      fmt::format("[{}]:ts:{}, id:{}, len:{}, eff:{}, rtr:{}, data:", timestamp, timestamp, can_id, can_dlc, eff, rtr);
  for (std::uint8_t byte : data) {
    // Each byte is written as a decimal number followed by one blank, so the text ends in a blank
    // whenever `data` is non-empty.
    out += fmt::format("{} ", byte);
  }
  return out;
}

// ---- CANController -----------------------------------------------------------------------

CANController::CANController(const CANControllerOptions& options, const CANControllerSeams& seams) {
  // Choice of the adapter kind, first match wins.
  if (options.box_type) {
    // Round-trips the given kind through its integer. A kind cast from a value outside 0..7
    // therefore throws `std::invalid_argument` here, before any box is built.
    box_type_ = can_box_type_from_value(to_value(*options.box_type));
  } else if (std::holds_alternative<std::string>(options.channel)) {
    box_type_ = CAN_BOX_TYPE::SLCAN;
  } else {
    std::string upper = options.mode;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The mode is upper-cased first, so "canfd" and "CanFd" both choose ZHCX_FD. Any other text,
    // "CAN" included, chooses ZLG_CANII.
    box_type_ = upper == "CANFD" ? CAN_BOX_TYPE::ZHCX_FD : CAN_BOX_TYPE::ZLG_CANII;
  }

  if (box_type_ == CAN_BOX_TYPE::SLCAN) {
    // Any non-zero `canfd_mode` turns CAN FD on. Without it the data bit rate is dropped to empty,
    // so a classic box never sees `options.data_bitrate`.
    const bool canfd = options.canfd_mode != 0;
    // An integer channel n becomes the port "COM<n>" (7 becomes "COM7"). `enable_feedback`
    // defaults to true when unset.
    detail::SLCanBoxOptions box{
        .channel = std::holds_alternative<std::string>(options.channel)
                       ? std::get<std::string>(options.channel)
                       : fmt::format("COM{}", std::get<int>(options.channel)),
        .tty_baudrate = options.tty_baudrate,
        .arbitration_bitrate = options.arbitration_bitrate,
        .data_bitrate = canfd ? std::optional<int>(options.data_bitrate) : std::nullopt,
        .canfd_mode = canfd,
        .enable_feedback = options.enable_feedback.value_or(true),
        .backend = options.slcan_backend,
    };
    box_ = detail::make_slcan_can_box(box, seams.slcan_driver);
  } else {
    // A text channel gives channel 0, and `dev_index` is not passed on. Only ZHCX_FD opens the CAN
    // FD library; every other vendor kind asks for "CAN".
    detail::ZLGCanBoxOptions box{
        .dev_type = options.dev_type,
        .channel = std::holds_alternative<int>(options.channel) ? std::get<int>(options.channel) : 0,
        .arbitration_bitrate = options.arbitration_bitrate,
        .data_bitrate = options.data_bitrate,
        .canfd_mode = options.canfd_mode,
        .mode = box_type_ == CAN_BOX_TYPE::ZHCX_FD ? "CANFD" : "CAN",
    };
    box_ = detail::make_vendor_can_box(box, seams.vendor);
  }
}

// Defined here rather than in the header because `detail::CanBox` is incomplete there, and
// `std::unique_ptr` needs the complete type to delete it.
CANController::~CANController() = default;

bool CANController::is_connected() const { return box_->is_connected(); }

void CANController::connect() {
  try {
    box_->connect();
  } catch (const std::exception& e) {
    const std::string text = e.what();
    logger()->error("Connection failed: {}", text);
    // Closing before rethrowing releases whatever the failed connect had already opened. `close`
    // is noexcept, so it cannot replace the exception in flight.
    close();
    throw CANConnectionError(text);
  }
}

void CANController::close() noexcept { box_->close(); }

void CANController::send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                         const std::vector<std::uint32_t>& ids, bool brs) {
  // Empty `ids` becomes the single identifier 1. With `transmit_can_num` 3, the SLCAN box then
  // reuses that first entry for every frame.
  std::vector<std::uint32_t> targets = ids.empty() ? std::vector<std::uint32_t>{1} : ids;
  // The boxes take identifiers by value, so the local list is moved in rather than copied.
  box_->send(datas, transmit_can_num, ext_flag, std::move(targets), brs);
}

std::vector<RecvCanFrame> CANController::receive(std::optional<double> timeout) { return box_->receive(timeout); }

void CANController::test_send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                              const std::vector<std::uint32_t>& ids, bool brs) {
  // Default identifier 20 (0x14). Because the list is never empty here, the box's own default
  // identifier is never reached through the controller.
  std::vector<std::uint32_t> targets = ids.empty() ? std::vector<std::uint32_t>{20} : ids;
  box_->test_send(datas, transmit_can_num, ext_flag, std::move(targets), brs);
}

// Forwards to the box interface, which gives itself for the matching box kind and null otherwise.
detail::SLCanBox* CANController::slcan_box() const noexcept { return box_->slcan_box(); }

detail::ZLGCanBox* CANController::vendor_box() const noexcept { return box_->vendor_box(); }

}  // namespace hand::can_utils::tavisk
