#pragma once
/// @file
/// Motor protocol codec of the first hand family (part of module hand.veltrahand.motor).
///
/// Contents:
/// - `CommandType` (42 kinds of work of the driver's send thread) and `ResponseType`
///   (13 kinds of records on the response queue): enum classes with constexpr tables of
///   member names and text values, `to_value()`, `name()`, `from_value<E>()`.
/// - `Command` (one queued request) and `Response` (one decoded reply or error report).
/// - `logger()`: the module logger "hand.veltrahand.motor".
/// - `MotorProtocol`: the protocol constants of the motor driver (frame heads, CAN
///   identifiers, the 28 configuration codes, control modes, guard bytes), the CRC-16/CCITT-FALSE
///   table and function, the 20-byte standard frame builder, the frame parser (one frame, or a
///   block of received bytes cut at the standard head), the configuration payload builders and
///   the configuration reply parsers. Everything is static: simulators, readers and benchmarks
///   use the codec without a driver; the driver class `Motor` derives from it.
///
/// The 20-byte standard frame:
///   bytes 0-3 55 AA 00 14 | 4-7 CAN identifier (u32 LE) | 8-15 data (zero-padded to 8)
///   | 16-17 CRC-16/CCITT-FALSE of bytes 4-15 (u16 LE) | 18-19 00 00
/// Group broadcast frames (20 bytes) start with a 2-byte head (55 AB .. 55 B2).
///
/// Records (`Response::data`, `Command::data`) are `hand::core::Record` (ordered JSON).
/// Maps keyed by motor ID (group broadcasts) are JSON objects whose keys are the decimal
/// motor IDs ("1", "2", ...) in ascending order. Byte strings inside a record are JSON
/// binary values (`Record::binary(...)`, read back with `get_binary()`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

#include "hand/core/enum_table.hpp"
#include "hand/core/record.hpp"

namespace hand::veltrahand::motor {

using hand::core::Bytes;
using hand::core::Record;

// ---------------------------------------------------------------------------------------------
// Vocabulary
// ---------------------------------------------------------------------------------------------

/// The 42 kinds of work that the driver's send thread executes, in declaration order.
/// Members 1-14 are motion, enable, read and group broadcast commands, 15-36 the 22
/// configuration actions and 37-42 the six information reads. The configuration members
/// carry the same names as the configuration codes of `MotorProtocol`.
enum class CommandType {
  ENABLE_MOTOR,
  ENABLE_ALL_MOTORS,
  ENABLE_MOTORS_BROADCAST,
  ENABLE_ALL_MOTORS_BROADCAST,
  SET_MOTOR_ANGLE,
  GET_MOTOR_ANGLE,
  JOG_MOTOR,
  EMERGENCY_STOP,
  GET_MOTOR_STATUS,
  GET_ALL_MOTOR_STATUS,
  GET_ALL_MOTOR_ANGLE,
  SET_MOTOR_ANGLES_BROADCAST,
  SET_MOTOR_SPEEDS_BROADCAST,
  SET_MOTOR_CURRENTS_BROADCAST,
  CONFIG_REBOOT,
  CONFIG_SET_ID,
  CONFIG_UPDATE_FIN_ZERO,
  CONFIG_UPDATE_ENC_ZERO,
  CONFIG_COMM_SILENT,
  CONFIG_CTRL_MODE_SW,
  CONFIG_SET_POS_KP,
  CONFIG_SET_POS_KD,
  CONFIG_SET_SPD_KP,
  CONFIG_SET_SPD_KI,
  CONFIG_WRITE_FLASH,
  CONFIG_READ_FLASH,
  CONFIG_BUAD_RATE,  ///< spelt so; its text value is "config_baud_rate"
  CONFIG_POS_LPF_LV,
  CONFIG_MAX_CUR,
  CONFIG_PROTECT_CUR_LIMIT,
  CONFIG_PROTECT_CUR_LV1,
  CONFIG_CUR_LV1_DELAY,
  CONFIG_RECV_CUR,
  CONFIG_CUR_RECV_WIN,
  CONFIG_COLD_TIME,
  CONFIG_PLUS_TIME,
  CONFIG_INFO_01_R,
  CONFIG_INFO_02_R,
  CONFIG_INFO_03_R,
  CONFIG_INFO_04_R,
  CONFIG_INFO_05_R,
  CONFIG_INFO_06_R,
};

/// The 13 kinds of records on the response queue, in declaration order.
enum class ResponseType {
  STATUS_RESPONSE,
  ANGLE_BROADCAST,
  SPEED_BROADCAST,
  CURRENT_BROADCAST,
  ENABLE_BROADCAST,
  ERROR_RESPONSE,
  CONFIG_RESPONSE,
  CONFIG_INFO_01_RESPONSE,
  CONFIG_INFO_02_RESPONSE,
  CONFIG_INFO_03_RESPONSE,
  CONFIG_INFO_04_RESPONSE,
  CONFIG_INFO_05_RESPONSE,
  CONFIG_INFO_06_RESPONSE,
};

/// One row of an enumeration table: the member, its name and its text value.
template <typename E>
using EnumEntry = core::EnumEntry<E, std::string_view>;

/// The enumeration table of `CommandType` (`core::EnumTable`): members in declaration order,
/// with names and text values. Every value is the name in lower case, except
/// `CONFIG_BUAD_RATE` -> "config_baud_rate".
inline constexpr auto kCommandTypes = core::make_enum_table<CommandType, std::string_view>(
    "CommandType",
    {
        {CommandType::ENABLE_MOTOR, "ENABLE_MOTOR", "enable_motor"},
        {CommandType::ENABLE_ALL_MOTORS, "ENABLE_ALL_MOTORS", "enable_all_motors"},
        {CommandType::ENABLE_MOTORS_BROADCAST, "ENABLE_MOTORS_BROADCAST", "enable_motors_broadcast"},
        {CommandType::ENABLE_ALL_MOTORS_BROADCAST, "ENABLE_ALL_MOTORS_BROADCAST", "enable_all_motors_broadcast"},
        {CommandType::SET_MOTOR_ANGLE, "SET_MOTOR_ANGLE", "set_motor_angle"},
        {CommandType::GET_MOTOR_ANGLE, "GET_MOTOR_ANGLE", "get_motor_angle"},
        {CommandType::JOG_MOTOR, "JOG_MOTOR", "jog_motor"},
        {CommandType::EMERGENCY_STOP, "EMERGENCY_STOP", "emergency_stop"},
        {CommandType::GET_MOTOR_STATUS, "GET_MOTOR_STATUS", "get_motor_status"},
        {CommandType::GET_ALL_MOTOR_STATUS, "GET_ALL_MOTOR_STATUS", "get_all_motor_status"},
        {CommandType::GET_ALL_MOTOR_ANGLE, "GET_ALL_MOTOR_ANGLE", "get_all_motor_angle"},
        {CommandType::SET_MOTOR_ANGLES_BROADCAST, "SET_MOTOR_ANGLES_BROADCAST", "set_motor_angles_broadcast"},
        {CommandType::SET_MOTOR_SPEEDS_BROADCAST, "SET_MOTOR_SPEEDS_BROADCAST", "set_motor_speeds_broadcast"},
        {CommandType::SET_MOTOR_CURRENTS_BROADCAST, "SET_MOTOR_CURRENTS_BROADCAST", "set_motor_currents_broadcast"},
        {CommandType::CONFIG_REBOOT, "CONFIG_REBOOT", "config_reboot"},
        {CommandType::CONFIG_SET_ID, "CONFIG_SET_ID", "config_set_id"},
        {CommandType::CONFIG_UPDATE_FIN_ZERO, "CONFIG_UPDATE_FIN_ZERO", "config_update_fin_zero"},
        {CommandType::CONFIG_UPDATE_ENC_ZERO, "CONFIG_UPDATE_ENC_ZERO", "config_update_enc_zero"},
        {CommandType::CONFIG_COMM_SILENT, "CONFIG_COMM_SILENT", "config_comm_silent"},
        {CommandType::CONFIG_CTRL_MODE_SW, "CONFIG_CTRL_MODE_SW", "config_ctrl_mode_sw"},
        {CommandType::CONFIG_SET_POS_KP, "CONFIG_SET_POS_KP", "config_set_pos_kp"},
        {CommandType::CONFIG_SET_POS_KD, "CONFIG_SET_POS_KD", "config_set_pos_kd"},
        {CommandType::CONFIG_SET_SPD_KP, "CONFIG_SET_SPD_KP", "config_set_spd_kp"},
        {CommandType::CONFIG_SET_SPD_KI, "CONFIG_SET_SPD_KI", "config_set_spd_ki"},
        {CommandType::CONFIG_WRITE_FLASH, "CONFIG_WRITE_FLASH", "config_write_flash"},
        {CommandType::CONFIG_READ_FLASH, "CONFIG_READ_FLASH", "config_read_flash"},
        {CommandType::CONFIG_BUAD_RATE, "CONFIG_BUAD_RATE", "config_baud_rate"},
        {CommandType::CONFIG_POS_LPF_LV, "CONFIG_POS_LPF_LV", "config_pos_lpf_lv"},
        {CommandType::CONFIG_MAX_CUR, "CONFIG_MAX_CUR", "config_max_cur"},
        {CommandType::CONFIG_PROTECT_CUR_LIMIT, "CONFIG_PROTECT_CUR_LIMIT", "config_protect_cur_limit"},
        {CommandType::CONFIG_PROTECT_CUR_LV1, "CONFIG_PROTECT_CUR_LV1", "config_protect_cur_lv1"},
        {CommandType::CONFIG_CUR_LV1_DELAY, "CONFIG_CUR_LV1_DELAY", "config_cur_lv1_delay"},
        {CommandType::CONFIG_RECV_CUR, "CONFIG_RECV_CUR", "config_recv_cur"},
        {CommandType::CONFIG_CUR_RECV_WIN, "CONFIG_CUR_RECV_WIN", "config_cur_recv_win"},
        {CommandType::CONFIG_COLD_TIME, "CONFIG_COLD_TIME", "config_cold_time"},
        {CommandType::CONFIG_PLUS_TIME, "CONFIG_PLUS_TIME", "config_plus_time"},
        {CommandType::CONFIG_INFO_01_R, "CONFIG_INFO_01_R", "config_info_01_r"},
        {CommandType::CONFIG_INFO_02_R, "CONFIG_INFO_02_R", "config_info_02_r"},
        {CommandType::CONFIG_INFO_03_R, "CONFIG_INFO_03_R", "config_info_03_r"},
        {CommandType::CONFIG_INFO_04_R, "CONFIG_INFO_04_R", "config_info_04_r"},
        {CommandType::CONFIG_INFO_05_R, "CONFIG_INFO_05_R", "config_info_05_r"},
        {CommandType::CONFIG_INFO_06_R, "CONFIG_INFO_06_R", "config_info_06_r"},
    });

/// Members of `CommandType` in declaration order, with names and text values (the rows of
/// `kCommandTypes`).
inline constexpr const std::array<EnumEntry<CommandType>, 42>& kCommandTypeTable = kCommandTypes.entries;

/// The enumeration table of `ResponseType`: members in declaration order; every value is the
/// name in lower case.
inline constexpr auto kResponseTypes = core::make_enum_table<ResponseType, std::string_view>(
    "ResponseType", {
                        {ResponseType::STATUS_RESPONSE, "STATUS_RESPONSE", "status_response"},
                        {ResponseType::ANGLE_BROADCAST, "ANGLE_BROADCAST", "angle_broadcast"},
                        {ResponseType::SPEED_BROADCAST, "SPEED_BROADCAST", "speed_broadcast"},
                        {ResponseType::CURRENT_BROADCAST, "CURRENT_BROADCAST", "current_broadcast"},
                        {ResponseType::ENABLE_BROADCAST, "ENABLE_BROADCAST", "enable_broadcast"},
                        {ResponseType::ERROR_RESPONSE, "ERROR_RESPONSE", "error_response"},
                        {ResponseType::CONFIG_RESPONSE, "CONFIG_RESPONSE", "config_response"},
                        {ResponseType::CONFIG_INFO_01_RESPONSE, "CONFIG_INFO_01_RESPONSE", "config_info_01_response"},
                        {ResponseType::CONFIG_INFO_02_RESPONSE, "CONFIG_INFO_02_RESPONSE", "config_info_02_response"},
                        {ResponseType::CONFIG_INFO_03_RESPONSE, "CONFIG_INFO_03_RESPONSE", "config_info_03_response"},
                        {ResponseType::CONFIG_INFO_04_RESPONSE, "CONFIG_INFO_04_RESPONSE", "config_info_04_response"},
                        {ResponseType::CONFIG_INFO_05_RESPONSE, "CONFIG_INFO_05_RESPONSE", "config_info_05_response"},
                        {ResponseType::CONFIG_INFO_06_RESPONSE, "CONFIG_INFO_06_RESPONSE", "config_info_06_response"},
                    });

/// Members of `ResponseType` in declaration order, with names and text values (the rows of
/// `kResponseTypes`).
inline constexpr const std::array<EnumEntry<ResponseType>, 13>& kResponseTypeTable = kResponseTypes.entries;

/// Text value of a command kind ("enable_motor", ..., "config_baud_rate", ...); empty for a
/// value outside the enumeration.
constexpr std::string_view to_value(CommandType type) noexcept { return kCommandTypes.to_value(type); }
/// Member name of a command kind ("ENABLE_MOTOR", ..., "CONFIG_BUAD_RATE", ...); empty for a
/// value outside the enumeration.
constexpr std::string_view name(CommandType type) noexcept { return kCommandTypes.name(type); }
/// Text value of a response kind ("status_response", ...); empty for a value outside the
/// enumeration.
constexpr std::string_view to_value(ResponseType type) noexcept { return kResponseTypes.to_value(type); }
/// Member name of a response kind ("STATUS_RESPONSE", ...); empty for a value outside the
/// enumeration.
constexpr std::string_view name(ResponseType type) noexcept { return kResponseTypes.name(type); }

/// The member whose text value is `value` (exact, case-sensitive), or none.
/// Use as `from_value<CommandType>("config_baud_rate")` or `from_value<ResponseType>(...)`.
template <typename E>
constexpr std::optional<E> from_value(std::string_view value) noexcept;

template <>
constexpr std::optional<CommandType> from_value<CommandType>(std::string_view value) noexcept {
  return kCommandTypes.find_value(value);
}

template <>
constexpr std::optional<ResponseType> from_value<ResponseType>(std::string_view value) noexcept {
  return kResponseTypes.find_value(value);
}

struct Response;

/// One queued request: made by the driver's public methods, executed by its send thread.
/// The driver never calls `callback` nor applies `timeout`; they travel with the command.
struct Command {
  std::string id;    ///< the command's identifier, returned to the caller that queued it
  CommandType type;  ///< what to execute
  Record data;       ///< the command's arguments (keys depend on `type`)
  double timestamp;  ///< wall-clock seconds when the command was made
  /// Optional callable given by the caller (empty when none).
  std::function<void(const Response&)> callback = {};
  double timeout = 5.0;  ///< [s] carried with the command
};

/// One decoded reply or error report on the response queue.
struct Response {
  ResponseType type;  ///< the kind of reply
  /// Decoded fields, keyed as the parser of `type` documents; an error response carries
  /// "error" (the failure's text) and "command_id" (the failed command's `id`).
  Record data;
  double timestamp;  ///< wall-clock seconds when the record was made
  Bytes raw_data;    ///< the whole frame that was decoded; empty for an error response

  bool operator==(const Response&) const = default;
};

/// The module logger "hand.veltrahand.motor" (taken from the logging manager on first use).
/// Every log line of the motor driver and its codec goes through it.
const std::shared_ptr<spdlog::logger>& logger();

// ---------------------------------------------------------------------------------------------
// Protocol constants and codec
// ---------------------------------------------------------------------------------------------

/// Guard bytes written into the reboot and flash-write configuration payloads. The defaults
/// are `MotorProtocol::REBOOT_KEY_0`, `REBOOT_KEY_1` and `UART_WRITE_FLASH_KEY`; a driver
/// whose firmware expects other values passes them here (see those constants).
struct ConfigGuardBytes;

/// Protocol constants and codec functions of the first family's motor bus. Stateless and
/// all static; the driver class `Motor` derives from it.
/// @note Every function is thread-safe (no shared state besides the module logger).
class MotorProtocol {
 public:
  // -- frame heads and lengths ------------------------------------------------------------
  /// Head of the 20-byte standard frame (its last byte is the frame length).
  static constexpr std::array<std::uint8_t, 4> FRAME_HEAD{0x55, 0xAA, 0x00, 0x14};
  /// Length in bytes of every frame (standard and group broadcast).
  static constexpr std::size_t STD_FRAME_LEN = 20;
  static constexpr std::array<std::uint8_t, 2> ANGLE_BROADCAST_HEAD1{0x55, 0xAB};    ///< motors 1-8
  static constexpr std::array<std::uint8_t, 2> ANGLE_BROADCAST_HEAD2{0x55, 0xAC};    ///< motors 9-16
  static constexpr std::array<std::uint8_t, 2> SPEED_BROADCAST_HEAD1{0x55, 0xAD};    ///< motors 1-8
  static constexpr std::array<std::uint8_t, 2> SPEED_BROADCAST_HEAD2{0x55, 0xAE};    ///< motors 9-16
  static constexpr std::array<std::uint8_t, 2> CURRENT_BROADCAST_HEAD1{0x55, 0xAF};  ///< motors 1-8
  static constexpr std::array<std::uint8_t, 2> CURRENT_BROADCAST_HEAD2{0x55, 0xB0};  ///< motors 9-16
  /// Head of the enable-states group frame that the driver writes.
  static constexpr std::array<std::uint8_t, 2> ENABLE_BROADCAST_HEAD{0x55, 0xB1};

  // -- device and CAN identifiers ---------------------------------------------------------
  static constexpr std::uint8_t TARGET_DEVICE_ID = 1;          ///< device ID when none is named
  static constexpr std::uint8_t DEVICE_BOARDCASE_ID = 255;     ///< addresses all motors (spelt so)
  static constexpr std::uint32_t JOG_ID = 0xF0;                ///< jog requests
  static constexpr std::uint32_t STATUS_PULL_ID = 0xA0;        ///< status and angle queries
  static constexpr std::uint32_t CONFIG_FUNC_ID = 0xA0;        ///< configuration requests and replies
  static constexpr std::uint32_t ENABLE_MOTOR_ID = 0xB0;       ///< defined, unused
  static constexpr std::uint32_t ENABLE_ALL_MOTORS_ID = 0xB1;  ///< enable-all / disable-all
  /// Enable-states group heads recognised by the frame parser.
  static constexpr std::array<std::uint8_t, 2> ENABLE_BROADCAST_HEAD1{0x55, 0xB1};
  static constexpr std::array<std::uint8_t, 2> ENABLE_BROADCAST_HEAD2{0x55, 0xB2};
  static constexpr std::uint32_t SLCAN_TX_ID = 0x7F0;  ///< CAN FD id carrying frames to the motors
  static constexpr std::uint32_t SLCAN_RX_ID = 0x7F1;  ///< CAN FD id carrying the motors' replies

  // -- configuration codes (payload byte 1; information codes also come back in bits 16-23
  //    of a reply's CAN identifier) ----------------------------------------------------------
  static constexpr std::uint8_t CONFIG_REBOOT = 0;
  static constexpr std::uint8_t CONFIG_UPDATE_FIN_ZERO = 3;
  static constexpr std::uint8_t CONFIG_SET_ID = 4;
  static constexpr std::uint8_t CONFIG_UPDATE_ENC_ZERO = 5;
  static constexpr std::uint8_t CONFIG_COMM_SILENT = 6;
  static constexpr std::uint8_t CONFIG_CTRL_MODE_SW = 7;
  static constexpr std::uint8_t CONFIG_SET_POS_KP = 8;
  static constexpr std::uint8_t CONFIG_SET_POS_KD = 9;
  static constexpr std::uint8_t CONFIG_SET_SPD_KP = 10;
  static constexpr std::uint8_t CONFIG_SET_SPD_KI = 11;
  static constexpr std::uint8_t CONFIG_BUAD_RATE = 15;  ///< baud-rate level (spelt so)
  static constexpr std::uint8_t CONFIG_POS_LPF_LV = 16;
  static constexpr std::uint8_t CONFIG_MAX_CUR = 18;
  static constexpr std::uint8_t CONFIG_PROTECT_CUR_LIMIT = 19;
  static constexpr std::uint8_t CONFIG_PROTECT_CUR_LV1 = 20;
  static constexpr std::uint8_t CONFIG_CUR_LV1_DELAY = 21;
  static constexpr std::uint8_t CONFIG_RECV_CUR = 22;
  static constexpr std::uint8_t CONFIG_CUR_RECV_WIN = 23;
  static constexpr std::uint8_t CONFIG_COLD_TIME = 26;
  static constexpr std::uint8_t CONFIG_PLUS_TIME = 27;
  static constexpr std::uint8_t CONFIG_WRITE_FLASH = 13;
  static constexpr std::uint8_t CONFIG_READ_FLASH = 14;
  static constexpr std::uint8_t CONFIG_INFO_01_R = 1;
  static constexpr std::uint8_t CONFIG_INFO_02_R = 2;
  static constexpr std::uint8_t CONFIG_INFO_03_R = 12;
  static constexpr std::uint8_t CONFIG_INFO_04_R = 17;
  static constexpr std::uint8_t CONFIG_INFO_05_R = 24;
  static constexpr std::uint8_t CONFIG_INFO_06_R = 25;

  // -- control modes (payload byte 4 of CONFIG_CTRL_MODE_SW) -------------------------------
  static constexpr std::uint8_t CONFIG_MODE_NONE = 0;
  static constexpr std::uint8_t CONFIG_MODE_SPD = 1;
  static constexpr std::uint8_t CONFIG_MODE_POS = 2;  ///< also the default of a mode switch

  // -- guard bytes -------------------------------------------------------------------------
  /// Guard bytes that the reboot request carries in payload bytes 2 and 3 and the flash-write
  /// request in payload byte 4.
  /// @warning PLACEHOLDERS. The real values belong to the motor firmware, which is not part of
  /// this library; a motor may ignore a reboot or flash-write request that carries these
  /// defaults. A driver overrides them through its options (see `ConfigGuardBytes`).
  static constexpr std::uint8_t REBOOT_KEY_0 = 0x55;
  static constexpr std::uint8_t REBOOT_KEY_1 = 0xAA;
  static constexpr std::uint8_t UART_WRITE_FLASH_KEY = 0x5A;  ///< placeholder, see above

  /// Number of motors a driver addresses by default (the enable-states decoding reads at most
  /// 16 of them).
  static constexpr int DEFAULT_MOTOR_COUNT = 15;

  // -- CRC ---------------------------------------------------------------------------------
  /// Most-significant-bit-first table of the polynomial 0x1021 (entry 0 = 0, entry 1 = 0x1021).
  static constexpr std::array<std::uint16_t, 256> crc16_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
      unsigned crc = (i << 8) & 0xFFFFu;
      for (int bit = 0; bit < 8; ++bit) {
        crc = (crc & 0x8000u) ? (((crc << 1) ^ 0x1021u) & 0xFFFFu) : ((crc << 1) & 0xFFFFu);
      }
      table[i] = static_cast<std::uint16_t>(crc);
    }
    return table;
  }();

  /// CRC-16/CCITT-FALSE (poly 0x1021, init 0xFFFF, no reflection, no final XOR) of `data`,
  /// table-driven. The CRC of no bytes is 0xFFFF; of "123456789" 0x29B1.
  static std::uint16_t _calculate_crc16_ccitt_false(std::span<const std::uint8_t> data) noexcept;

  // -- standard frame ----------------------------------------------------------------------
  /// Builds the 20-byte standard frame: FRAME_HEAD, `can_id` (u32 LE), `can_data` padded
  /// with zeros to 8 bytes, the CRC of bytes 4-15 (u16 LE), 00 00. Does not log.
  /// @param can_id CAN identifier, 0 .. 2^32-1.
  /// @param can_data at most 8 data bytes.
  /// @throw std::out_of_range `can_id` outside 0 .. 4294967295
  ///        ("'I' format requires 0 <= number <= 4294967295").
  /// @throw std::invalid_argument more than 8 data bytes (the frame has room for 8).
  static Bytes _build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data);

  // -- frame parser ------------------------------------------------------------------------
  /// Decodes one frame into at most one response.
  ///
  /// A standard frame (55 AA 00 14, at least 20 bytes) goes to the information parser whose
  /// code equals bits 16-23 of its identifier (device ID = bits 8-15), else, when the
  /// identifier with bit 31 cleared equals CONFIG_FUNC_ID, to the generic reply parser.
  /// A group frame (55 AB .. 55 B2, at least 20 bytes) gives ANGLE_BROADCAST ("angles",
  /// degrees), SPEED_BROADCAST ("speeds", percent), CURRENT_BROADCAST ("currents", signed
  /// counts) or ENABLE_BROADCAST ("enable_states", byte == 1); each a map keyed by motor ID.
  /// Enable states are decoded for motors 1 .. min(`motor_count`, 16): bytes 18-19 are the CRC.
  /// Anything else, or a shorter input, gives an empty list. The CRC is not checked.
  /// `raw_data` of the response is the whole input. Never throws: a failure inside is logged
  /// at info level as "解析单个数据帧失败: <error>" and gives an empty list.
  static std::vector<Response> _parse_single_frame(std::span<const std::uint8_t> frame_data,
                                                   int motor_count = DEFAULT_MOTOR_COUNT) noexcept;

  /// Cuts a block of received bytes at every standard head (also one inside another frame's
  /// data), decodes each segment (head to next head, or to the end) with `_parse_single_frame`
  /// and returns all responses in order. Bytes before the first head are skipped. Logs every
  /// step at info level through `logger()`:
  ///   "开始解析响应数据，总长度: N 字节", "找到 K 个帧头位置: [o1, o2]",
  ///   "解析第 n 个数据包，起始位置: o", "数据包 n 长度: L 字节", "数据包 n 内容: 55 AA ...",
  ///   "总共解析出 R 个响应". A block shorter than 4 bytes gives an empty list without a log line.
  /// Never throws: a failure is logged as "解析响应数据失败: <error>" (and written to stderr);
  /// the responses collected so far are returned.
  static std::vector<Response> _parse_response_data(std::span<const std::uint8_t> data,
                                                    int motor_count = DEFAULT_MOTOR_COUNT) noexcept;

  // -- configuration payload builders ------------------------------------------------------
  /// Builds the 8-byte payload of one of the 22 configuration actions.
  /// @param config_type the text value of the action's `CommandType` member
  ///        ("config_reboot", "config_set_id", ..., "config_baud_rate", ...); a text that names
  ///        no action gives eight zero bytes.
  /// @param data the command's record: "device_id" (byte 0, default TARGET_DEVICE_ID) and at
  ///        most one parameter key ("new_id", "mode", "kp", "kd", "ki", "baud_level", "level",
  ///        "max_cur", "limit_cur", "lv1_cur", "delay", "recv_cur", "window", "cold_time",
  ///        "plus_time"); an absent key takes its default. Reals are truncated toward zero.
  ///        A null record counts as an empty one.
  /// @return payload: device ID, code, guard bytes or the parameter (one byte in byte 4, or
  ///        16 bits little-endian in bytes 4-5, or the new ID shifted left by 7 in bytes 4-5).
  /// Every refusal of a value names its field first: the key, or "pos_kp" / "spd_kp" for the
  /// two proportional gains, which are both given as "kp".
  /// @throw std::overflow_error a one-byte field (device ID, new ID, mode, levels, times)
  ///        below 0 ("cold_time: can't convert negative value to unsigned char") or above 255
  ///        ("device_id: value too large to convert to unsigned char").
  /// @throw std::invalid_argument a 16-bit field outside the values its information reply
  ///        reads back, e.g. "max_cur out of range (0..65535): -1": 0 .. 65535 for the currents,
  ///        the delay and the window ("max_cur", "limit_cur", "lv1_cur", "delay", "recv_cur",
  ///        "window"; information 04 and 05 read them unsigned), -32768 .. 32767 for the gains
  ///        ("pos_kp", "kd", "spd_kp", "ki"; information 03 reads them signed). Nothing is
  ///        wrapped. A NaN value: "max_cur: cannot convert float NaN to integer".
  /// @throw hand::core::TypeError `data` not a record, or a field that is not a number
  ///        ("level: an integer is required"); a new ID that is not an integer.
  /// Does not log.
  static Bytes _build_config_set_data(std::string_view config_type, const Record& data);
  /// As above with the guard bytes given by the driver instead of the class constants.
  static Bytes _build_config_set_data(std::string_view config_type, const Record& data, const ConfigGuardBytes& guard);

  /// Builds the 8-byte payload of one of the six information reads ("config_info_01_r" ..
  /// "config_info_06_r"): byte 0 the device ID ("device_id", default TARGET_DEVICE_ID),
  /// byte 1 the information code, the rest zero. Another text gives eight zero bytes.
  /// @throw std::overflow_error, hand::core::TypeError as `_build_config_set_data`.
  static Bytes _build_config_get_data(std::string_view config_type, const Record& data);

  // -- configuration reply parsers ---------------------------------------------------------
  // Each builds a new Response (wall-clock timestamp, raw_data = `frame_data`) whose record
  // starts with "device_id"; none logs. They throw std::out_of_range when `config_data` holds
  // fewer bytes than they read (the frame parser always hands them 8).

  /// Generic reply: {device_id, config_index, result (first data byte, 0 when empty),
  /// raw_data (the data bytes, binary)}. Type CONFIG_RESPONSE.
  static Response _parse_config_response(int device_id, int config_index, std::span<const std::uint8_t> config_data,
                                         std::span<const std::uint8_t> frame_data);
  /// Information 01: {device_id, fsm_state, error_code, soft_version ("v1.2.3"), temp (byte-50),
  /// angle [deg], bus_voltage [V]}. Type CONFIG_INFO_01_RESPONSE.
  static Response _parse_config_info_01_response(int device_id, std::span<const std::uint8_t> config_data,
                                                 std::span<const std::uint8_t> frame_data);
  /// Information 02: {device_id, d_cur_raw, q_cur_raw (u16), d_current_a, q_current_a [A],
  /// angle_fb [deg], speed_raw (i16), speed_rpm, d_current, q_current, speed, position}.
  static Response _parse_config_info_02_response(int device_id, std::span<const std::uint8_t> config_data,
                                                 std::span<const std::uint8_t> frame_data);
  /// Information 03: {device_id, pos_kp, pos_kd, spd_kp, spd_ki} (i16 each).
  static Response _parse_config_info_03_response(int device_id, std::span<const std::uint8_t> config_data,
                                                 std::span<const std::uint8_t> frame_data);
  /// Information 04: {device_id, pos_lpf_level, baud_rate_level, param_ver, reserved,
  /// max_current, protect_limit_cur (u16), max_current_a, protect_limit_cur_a [A]}.
  static Response _parse_config_info_04_response(int device_id, std::span<const std::uint8_t> config_data,
                                                 std::span<const std::uint8_t> frame_data);
  /// Information 05: {device_id, protect_cur_lv1, protect_delay_lv1 [ms], recv_cur,
  /// recover_delay [ms] (u16 each), protect_cur_lv1_a, recv_cur_a [A]}.
  static Response _parse_config_info_05_response(int device_id, std::span<const std::uint8_t> config_data,
                                                 std::span<const std::uint8_t> frame_data);
  /// Information 06: {device_id, cold_dt, plus_t (25 ms), cold_dt_ms, plus_t_ms [ms],
  /// protect_blast_dt, protect_cmd_plus, reserved1, reserved2, reserved3 (i16)}.
  static Response _parse_config_info_06_response(int device_id, std::span<const std::uint8_t> config_data,
                                                 std::span<const std::uint8_t> frame_data);

  // -- scales ------------------------------------------------------------------------------
  static constexpr double ANGLE_SCALE = 0.0078125;                 ///< degrees (and volts) per count
  static constexpr double CURRENT_SCALE = 5.625 / 32767.0;         ///< amperes per count
  static constexpr double SPEED_COUNT_FACTOR = 50000.0 / 32767.0;  ///< speed count -> Q15 of 50000
  static constexpr double SPEED_RPM_DIVISOR = 568.81;              ///< then divided by this -> rpm
};

/// Guard bytes of the reboot and flash-write payloads (defaults: the placeholder constants of
/// `MotorProtocol`). The driver's options carry one of these.
struct ConfigGuardBytes {
  std::uint8_t reboot_key_0 = MotorProtocol::REBOOT_KEY_0;
  std::uint8_t reboot_key_1 = MotorProtocol::REBOOT_KEY_1;
  std::uint8_t uart_write_flash_key = MotorProtocol::UART_WRITE_FLASH_KEY;
};

}  // namespace hand::veltrahand::motor
