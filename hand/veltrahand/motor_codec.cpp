// Motor protocol codec of the first hand family: CRC, standard frame, frame parser,
// configuration payload builders and configuration reply parsers.
#include "hand/veltrahand/motor_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"

namespace hand::veltrahand::motor {

namespace {

using Span = std::span<const std::uint8_t>;

// The enumeration tables are indexed by the member's position: keep them in declaration order.
constexpr bool command_table_in_order() {
  // Compile-time check that each entry's member, cast to a number, equals the entry's position. A
  // lookup that indexes the table by an enumerator then lands on that enumerator's own entry.
  for (std::size_t i = 0; i < kCommandTypeTable.size(); ++i) {
    if (static_cast<std::size_t>(kCommandTypeTable[i].member) != i) return false;
  }
  return true;
}
constexpr bool response_table_in_order() {
  for (std::size_t i = 0; i < kResponseTypeTable.size(); ++i) {
    if (static_cast<std::size_t>(kResponseTypeTable[i].member) != i) return false;
  }
  return true;
}
static_assert(command_table_in_order());
static_assert(response_table_in_order());
// The last enumerator plus one must equal the table size. Together with the order check, this
// means every member from 0 to the last has exactly one entry and no entry lies past them.
static_assert(static_cast<std::size_t>(CommandType::CONFIG_INFO_06_R) + 1 == kCommandTypeTable.size());
static_assert(static_cast<std::size_t>(ResponseType::CONFIG_INFO_06_RESPONSE) + 1 == kResponseTypeTable.size());
// Pins the first two entries of the CRC lookup table, so a table built with different parameters
// fails to compile instead of producing wrong checksums at run time.
static_assert(MotorProtocol::crc16_table[0] == 0 && MotorProtocol::crc16_table[1] == 0x1021);

constexpr std::size_t kDataBytes = 8;         // data bytes of a standard frame
constexpr std::size_t kEnableStatesMax = 16;  // state bytes 2-17 of an enable frame; 18-19 are the CRC

// Little-endian: the low byte is at `at` and the high byte at `at + 1`, so bytes 0x34, 0x12 give
// 0x1234. Span indexing is unchecked, so callers must keep `at + 1` inside the span.
std::uint16_t read_u16(Span bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}
// Reinterprets the unsigned value as two's complement, so 0xFFFF reads as -1 and 0x8000 as -32768.
std::int16_t read_i16(Span bytes, std::size_t at) { return static_cast<std::int16_t>(read_u16(bytes, at)); }

template <std::size_t N>
bool starts_with(Span bytes, const std::array<std::uint8_t, N>& head) {
  // A span shorter than the head never matches, so the comparison never reads past its end.
  return bytes.size() >= N && std::equal(head.begin(), head.end(), bytes.begin());
}

// Stamps the response with the wall-clock time at parse and copies the frame bytes, so the
// response does not refer back to the caller's buffer.
Response make_response(ResponseType type, Record data, Span frame_data) {
  return Response{type, std::move(data), hand::core::wall_time_seconds(), Bytes(frame_data.begin(), frame_data.end())};
}

// The information replies read all eight data bytes; a direct call with fewer fails here
// instead of reading past the end.
void require_data_bytes(Span config_data, std::string_view reply) {
  if (config_data.size() < kDataBytes) {
    throw std::out_of_range(fmt::format("{} needs {} data bytes, got {}", reply, kDataBytes, config_data.size()));
  }
}

// Reserves room for the expected number of keys so that RecordFiller's appends do not reallocate
// the object's storage.
Record new_record(std::size_t keys) {
  Record record = Record::object();
  record.get_ref<Record::object_t&>().reserve(keys);
  return record;
}

// Fills a new record with distinct keys in their order: each key is appended behind the
// others without the search for an existing entry that `record[key]` makes.
class RecordFiller {
 public:
  // Holds a reference into the record's object storage. get_ref requires the record to hold an
  // object, and the record must outlive the filler.
  explicit RecordFiller(Record& record) : map_(record.get_ref<Record::object_t&>()) {}
  template <std::size_t N, typename Value>
  RecordFiller& add(const char (&key)[N], Value&& value) {
    map_.emplace_back(std::piecewise_construct, std::forward_as_tuple(key, N - 1),
                      std::forward_as_tuple(std::forward<Value>(value)));
    return *this;
  }
  template <typename Value>
  RecordFiller& add(std::string key, Value&& value) {
    map_.emplace_back(std::move(key), std::forward<Value>(value));
    return *this;
  }

 private:
  Record::object_t& map_;
};

// -- payload builder helpers --------------------------------------------------------------

// Every refusal of a value names the payload field it was given for ("cold_time: ...").
std::string for_field(std::string_view field, std::string_view text) { return fmt::format("{}: {}", field, text); }

// Integer of a record value as Python's int() gives it for an int, a bool or a float (reals
// truncated toward zero), for the payload field `field`. Values beyond the 64-bit range are
// clamped: they lie outside every field range and are refused by the caller's range test.
std::int64_t integer_of(const Record& value, std::string_view field) {
  // Booleans are tested first: true gives 1 and false gives 0, as int() does.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // Unsigned values above the signed maximum saturate. For example, 2^64 - 1 becomes
  // 9223372036854775807, which every payload range refuses.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  // Reals are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // NaN and infinities have no integer value, so they are refused with the field's name rather
    // than clamped.
    if (std::isnan(d)) throw std::invalid_argument(for_field(field, "cannot convert float NaN to integer"));
    if (std::isinf(d)) throw std::overflow_error(for_field(field, "cannot convert float infinity to integer"));
    const double t = std::trunc(d);
    // 2^63 is exact as a double. Truncated values at or above it, or below -2^63, saturate.
    // Everything in between fits, so the final cast is well defined.
    if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
    if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(t);
  }
  // Strings, arrays, objects and null all end here as a type error naming the field.
  throw hand::core::TypeError(for_field(field, "an integer is required"));
}

// Accepts 0..255 inclusive. For example, -1 and 256 are both refused with an overflow error naming
// the field.
std::uint8_t one_byte(std::int64_t value, std::string_view field) {
  if (value < 0) throw std::overflow_error(for_field(field, "can't convert negative value to unsigned char"));
  if (value > 255) throw std::overflow_error(for_field(field, "value too large to convert to unsigned char"));
  return static_cast<std::uint8_t>(value);
}

// Value of `key` in `data`, or none when the key is absent (a null record has no keys).
const Record* find_key(const Record& data, const char* key) {
  // Any non-object record, null included, reports every key as absent, so the callers fall back to
  // their defaults.
  if (!data.is_object()) return nullptr;
  const auto it = data.find(key);
  return it == data.end() ? nullptr : &*it;
}

// Null stands for "no values given" and is allowed. Arrays, strings, numbers and booleans are
// refused, with their type named in the message.
void check_record(const Record& data) {
  if (!data.is_object() && !data.is_null()) {
    throw hand::core::TypeError(
        fmt::format("argument 'data' must be a record of named values, not {}", data.type_name()));
  }
}

// An absent device_id falls back to the protocol's target device ID. A given one passes through
// integer_of and one_byte, so 2.7 gives 2 and 300 is refused.
std::uint8_t device_id_byte(const Record& data) {
  const Record* value = find_key(data, "device_id");
  return value ? one_byte(integer_of(*value, "device_id"), "device_id") : MotorProtocol::TARGET_DEVICE_ID;
}

// A 16-bit setting is read back by its information reply either unsigned (currents, delays,
// windows) or signed (the gains); each takes exactly the values its reply can report.
enum class Param { kNone, kRebootKeys, kFlashKey, kNewId, kOneByte, kUnsigned16, kSigned16 };

// One configuration action: its text name, the action code written to payload byte 1, how its
// parameter is packed, the record key it reads (null when it reads none) and the value used when
// that key is absent.
struct SetKind {
  std::string_view config_type;
  std::uint8_t code;
  Param param;
  const char* key;
  std::int64_t default_value;
  // The name of the field in refusals: the key, but for the two proportional gains, both given
  // as "kp", the name their information reply gives them.
  const char* field = key;
};

// The 22 configuration actions in the order the builder tests them.
constexpr std::array<SetKind, 22> kSetKinds{{
    {"config_reboot", MotorProtocol::CONFIG_REBOOT, Param::kRebootKeys, nullptr, 0},
    {"config_set_id", MotorProtocol::CONFIG_SET_ID, Param::kNewId, "new_id", 1},
    {"config_update_fin_zero", MotorProtocol::CONFIG_UPDATE_FIN_ZERO, Param::kNone, nullptr, 0},
    {"config_update_enc_zero", MotorProtocol::CONFIG_UPDATE_ENC_ZERO, Param::kNone, nullptr, 0},
    {"config_comm_silent", MotorProtocol::CONFIG_COMM_SILENT, Param::kNone, nullptr, 0},
    {"config_ctrl_mode_sw", MotorProtocol::CONFIG_CTRL_MODE_SW, Param::kOneByte, "mode",
     MotorProtocol::CONFIG_MODE_POS},
    {"config_set_pos_kp", MotorProtocol::CONFIG_SET_POS_KP, Param::kSigned16, "kp", 0, "pos_kp"},
    {"config_set_pos_kd", MotorProtocol::CONFIG_SET_POS_KD, Param::kSigned16, "kd", 0},
    {"config_set_spd_kp", MotorProtocol::CONFIG_SET_SPD_KP, Param::kSigned16, "kp", 0, "spd_kp"},
    {"config_set_spd_ki", MotorProtocol::CONFIG_SET_SPD_KI, Param::kSigned16, "ki", 0},
    {"config_write_flash", MotorProtocol::CONFIG_WRITE_FLASH, Param::kFlashKey, nullptr, 0},
    {"config_read_flash", MotorProtocol::CONFIG_READ_FLASH, Param::kNone, nullptr, 0},
    {"config_baud_rate", MotorProtocol::CONFIG_BUAD_RATE, Param::kOneByte, "baud_level", 1},
    {"config_pos_lpf_lv", MotorProtocol::CONFIG_POS_LPF_LV, Param::kOneByte, "level", 0},
    {"config_max_cur", MotorProtocol::CONFIG_MAX_CUR, Param::kUnsigned16, "max_cur", 0},
    {"config_protect_cur_limit", MotorProtocol::CONFIG_PROTECT_CUR_LIMIT, Param::kUnsigned16, "limit_cur", 0},
    {"config_protect_cur_lv1", MotorProtocol::CONFIG_PROTECT_CUR_LV1, Param::kUnsigned16, "lv1_cur", 0},
    {"config_cur_lv1_delay", MotorProtocol::CONFIG_CUR_LV1_DELAY, Param::kUnsigned16, "delay", 0},
    {"config_recv_cur", MotorProtocol::CONFIG_RECV_CUR, Param::kUnsigned16, "recv_cur", 0},
    {"config_cur_recv_win", MotorProtocol::CONFIG_CUR_RECV_WIN, Param::kUnsigned16, "window", 0},
    {"config_cold_time", MotorProtocol::CONFIG_COLD_TIME, Param::kOneByte, "cold_time", 0},
    {"config_plus_time", MotorProtocol::CONFIG_PLUS_TIME, Param::kOneByte, "plus_time", 0},
}};

// A read request carries only a device ID and the information code, so a name and a code are all
// it needs.
struct GetKind {
  std::string_view config_type;
  std::uint8_t code;
};

constexpr std::array<GetKind, 6> kGetKinds{{
    {"config_info_01_r", MotorProtocol::CONFIG_INFO_01_R},
    {"config_info_02_r", MotorProtocol::CONFIG_INFO_02_R},
    {"config_info_03_r", MotorProtocol::CONFIG_INFO_03_R},
    {"config_info_04_r", MotorProtocol::CONFIG_INFO_04_R},
    {"config_info_05_r", MotorProtocol::CONFIG_INFO_05_R},
    {"config_info_06_r", MotorProtocol::CONFIG_INFO_06_R},
}};

// The builders accept exactly the kinds whose texts are the CommandType values.
constexpr bool kinds_match_command_values() {
  for (const auto& kind : kSetKinds) {
    if (!from_value<CommandType>(kind.config_type)) return false;
  }
  for (const auto& kind : kGetKinds) {
    if (!from_value<CommandType>(kind.config_type)) return false;
  }
  return true;
}
// Adding a kind whose text is not a CommandType value stops compilation.
static_assert(kinds_match_command_values());

// -- group broadcast frames ----------------------------------------------------------------

enum class Group { kAngle, kSpeed, kCurrent, kEnable };

// Links a two-byte broadcast head to its group and to the motor number given to the first value in
// the frame.
struct GroupHead {
  const std::array<std::uint8_t, 2>* head;
  Group group;
  int first_motor;  // motor ID of count 0
};

// Tested in this order.
constexpr std::array<GroupHead, 8> kGroupHeads{{
    {&MotorProtocol::ANGLE_BROADCAST_HEAD1, Group::kAngle, 1},
    {&MotorProtocol::ANGLE_BROADCAST_HEAD2, Group::kAngle, 9},
    {&MotorProtocol::SPEED_BROADCAST_HEAD1, Group::kSpeed, 1},
    {&MotorProtocol::SPEED_BROADCAST_HEAD2, Group::kSpeed, 9},
    {&MotorProtocol::CURRENT_BROADCAST_HEAD1, Group::kCurrent, 1},
    {&MotorProtocol::CURRENT_BROADCAST_HEAD2, Group::kCurrent, 9},
    {&MotorProtocol::ENABLE_BROADCAST_HEAD1, Group::kEnable, 1},
    {&MotorProtocol::ENABLE_BROADCAST_HEAD2, Group::kEnable, 1},
}};

// Enable frames carry one state byte per motor, starting at frame byte 2. Angle, speed and current
// frames carry eight little-endian signed counts at bytes 2-17, numbered from first_motor, so on
// the second head the first pair is motor 9. The values are wrapped under a group key and appended
// to `out` as one response.
void parse_group_frame(const GroupHead& kind, Span frame, int motor_count, std::vector<Response>& out) {
  // A frame shorter than a standard frame is skipped and adds no response.
  if (frame.size() < MotorProtocol::STD_FRAME_LEN) return;
  Record values = new_record(kEnableStatesMax);
  RecordFiller map(values);
  if (kind.group == Group::kEnable) {
    // Only bytes 2-17 hold states; bytes 18-19 are the CRC and never a motor's state.
    const std::size_t count =
        motor_count > 0 ? std::min<std::size_t>(static_cast<std::size_t>(motor_count), kEnableStatesMax) : 0;
    for (std::size_t motor = 1; motor <= count; ++motor) {
      // Motor m's state is at byte m + 1, and only the value 1 counts as enabled; the size test
      // guards that read.
      if (motor + 1 < frame.size()) map.add(std::to_string(motor), frame[motor + 1] == 1);
    }
    Record data = new_record(1);
    RecordFiller(data).add("enable_states", std::move(values));
    out.push_back(make_response(ResponseType::ENABLE_BROADCAST, std::move(data), frame));
    return;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    // Stops before a pair whose high byte would lie past the end. For example, i = 7 needs byte
    // 17.
    if (2 * i + 3 >= frame.size()) break;
    const std::int16_t count = read_i16(frame, 2 + 2 * i);
    std::string motor = std::to_string(kind.first_motor + static_cast<int>(i));
    switch (kind.group) {
      case Group::kAngle:
        // The angle is the signed count multiplied by ANGLE_SCALE.
        map.add(std::move(motor), count * MotorProtocol::ANGLE_SCALE);
        break;
      case Group::kSpeed: {
        // Zero and negative counts report 0. Positive counts become a percentage of 32767, so
        // 16384 gives about 50.0.
        const double positive = count > 0 ? static_cast<double>(count) : 0.0;
        map.add(std::move(motor), positive / 32767.0 * 100.0);
        break;
      }
      default:
        // Current counts stay raw signed integers, with no scaling.
        map.add(std::move(motor), static_cast<std::int64_t>(count));
        break;
    }
  }
  Record data = new_record(1);
  // Values are wrapped under the group's own key, and the response type follows the group.
  switch (kind.group) {
    case Group::kAngle:
      RecordFiller(data).add("angles", std::move(values));
      out.push_back(make_response(ResponseType::ANGLE_BROADCAST, std::move(data), frame));
      break;
    case Group::kSpeed:
      RecordFiller(data).add("speeds", std::move(values));
      out.push_back(make_response(ResponseType::SPEED_BROADCAST, std::move(data), frame));
      break;
    default:
      RecordFiller(data).add("currents", std::move(values));
      out.push_back(make_response(ResponseType::CURRENT_BROADCAST, std::move(data), frame));
      break;
  }
}

// Bytes 4-7 hold a little-endian 32-bit identifier and bytes 8-15 the eight data bytes. The
// identifier picks the reply parser, and a frame matching no known code adds nothing.
void parse_standard_frame(Span frame, std::vector<Response>& out) {
  if (frame.size() < MotorProtocol::STD_FRAME_LEN) return;
  const std::uint32_t can_id = static_cast<std::uint32_t>(frame[4]) | (static_cast<std::uint32_t>(frame[5]) << 8) |
                               (static_cast<std::uint32_t>(frame[6]) << 16) |
                               (static_cast<std::uint32_t>(frame[7]) << 24);
  // Bits 16-23 give the code and bits 8-15 the device. For example, identifier 0x00030500 gives
  // code 3 and device 5.
  const int config_index = static_cast<int>((can_id >> 16) & 0xFF);
  const int device_id = static_cast<int>((can_id >> 8) & 0xFF);
  const Span config_data = frame.subspan(8, kDataBytes);
  using P = MotorProtocol;
  // The information codes are tested first. A frame whose code byte equals one of them goes to
  // that reply parser whatever its other identifier bits are.
  if (config_index == P::CONFIG_INFO_01_R) {
    out.push_back(P::_parse_config_info_01_response(device_id, config_data, frame));
  } else if (config_index == P::CONFIG_INFO_02_R) {
    out.push_back(P::_parse_config_info_02_response(device_id, config_data, frame));
  } else if (config_index == P::CONFIG_INFO_03_R) {
    out.push_back(P::_parse_config_info_03_response(device_id, config_data, frame));
  } else if (config_index == P::CONFIG_INFO_04_R) {
    out.push_back(P::_parse_config_info_04_response(device_id, config_data, frame));
  } else if (config_index == P::CONFIG_INFO_05_R) {
    out.push_back(P::_parse_config_info_05_response(device_id, config_data, frame));
  } else if (config_index == P::CONFIG_INFO_06_R) {
    out.push_back(P::_parse_config_info_06_response(device_id, config_data, frame));
  } else if ((can_id & 0x7FFFFFFFu) == P::CONFIG_FUNC_ID) {
    out.push_back(P::_parse_config_response(device_id, config_index, config_data, frame));
  }
}

}  // namespace

// A function-local static is initialised once, on first use, and that initialisation is
// thread-safe. All logging in this codec shares the one logger.
const std::shared_ptr<spdlog::logger>& logger() {
  static const std::shared_ptr<spdlog::logger> instance = hand::lurvo::get_logger("hand.veltrahand.motor");
  return instance;
}

// -- CRC and standard frame -----------------------------------------------------------------

std::uint16_t MotorProtocol::_calculate_crc16_ccitt_false(std::span<const std::uint8_t> data) noexcept {
  // CRC-16/CCITT-FALSE, table-driven and most significant bit first: it starts at 0xFFFF and
  // applies no final XOR. An empty input returns 0xFFFF.
  std::uint16_t crc = 0xFFFF;
  for (const std::uint8_t byte : data) {
    // The CRC's high byte XORed with the next input byte selects the table entry, while the low
    // byte moves up to become the new high byte.
    const std::uint8_t index = static_cast<std::uint8_t>((crc >> 8) ^ byte);
    crc = static_cast<std::uint16_t>(((crc << 8) & 0xFF00) ^ crc16_table[index]);
  }
  return crc;
}

// Builds a standard frame: the head at bytes 0-3, the identifier little-endian at bytes 4-7, the
// data at bytes 8-15 zero-padded, and a CRC over bytes 4-15 stored low byte first at bytes 16-17.
Bytes MotorProtocol::_build_frame(std::int64_t can_id, std::span<const std::uint8_t> can_data) {
  // Only identifiers that fit in 32 unsigned bits are accepted. The message is the one Python's
  // struct module gives for an 'I' field.
  if (can_id < 0 || can_id > 0xFFFFFFFFLL) {
    throw std::out_of_range("'I' format requires 0 <= number <= 4294967295");
  }
  if (can_data.size() > kDataBytes) {
    // The frame has room for exactly 8 data bytes; its head and the receivers take it to be
    // 20 bytes long, so longer data is refused rather than cut or appended.
    throw std::invalid_argument(fmt::format("frame data must be at most 8 bytes, got {} bytes", can_data.size()));
  }
  // The buffer starts zeroed, so data shorter than eight bytes leaves the rest of bytes 8-15 as
  // zero.
  Bytes frame(STD_FRAME_LEN, 0);
  std::copy(FRAME_HEAD.begin(), FRAME_HEAD.end(), frame.begin());
  const auto id = static_cast<std::uint32_t>(can_id);
  frame[4] = static_cast<std::uint8_t>(id);
  frame[5] = static_cast<std::uint8_t>(id >> 8);
  frame[6] = static_cast<std::uint8_t>(id >> 16);
  frame[7] = static_cast<std::uint8_t>(id >> 24);
  std::copy(can_data.begin(), can_data.end(), frame.begin() + 8);
  // The CRC covers the identifier and all eight data bytes (12 bytes from offset 4), not the head.
  const std::uint16_t crc = _calculate_crc16_ccitt_false(Span(frame).subspan(4, 12));
  frame[16] = static_cast<std::uint8_t>(crc);
  frame[17] = static_cast<std::uint8_t>(crc >> 8);
  return frame;
}

// -- frame parser -------------------------------------------------------------------------

std::vector<Response> MotorProtocol::_parse_single_frame(std::span<const std::uint8_t> frame_data,
                                                         int motor_count) noexcept {
  // Parses one segment and never throws; any failure becomes an empty result and a log line.
  std::vector<Response> result;
  try {
    // A standard head is tried first. Otherwise the first group head matching in kGroupHeads order
    // is used, and an unknown head yields no response.
    if (starts_with(frame_data, FRAME_HEAD)) {
      parse_standard_frame(frame_data, result);
    } else {
      for (const auto& kind : kGroupHeads) {
        if (starts_with(frame_data, *kind.head)) {
          parse_group_frame(kind, frame_data, motor_count, result);
          break;
        }
      }
    }
  } catch (const std::exception& e) {
    // A failure discards any responses this segment had already produced, so a bad segment
    // contributes nothing rather than a partial result.
    result.clear();
    logger()->info("解析单个数据帧失败: {}", e.what());
  } catch (...) {
    result.clear();
    logger()->info("解析单个数据帧失败: {}", "unknown error");
  }
  return result;
}

// Splits the buffer at each occurrence of the standard frame head and parses each piece in turn.
// Bytes before the first head are never parsed. Responses keep the order of their segments in the
// buffer.
std::vector<Response> MotorProtocol::_parse_response_data(std::span<const std::uint8_t> data,
                                                          int motor_count) noexcept {
  std::vector<Response> result;
  // Input shorter than one head returns empty, without logging.
  if (data.size() < FRAME_HEAD.size()) return result;
  try {
    const auto& log = logger();
    log->info("开始解析响应数据，总长度: {} 字节", data.size());
    std::vector<std::size_t> offsets;
    // Records every offset where a full head matches. For example, heads at offsets 0 and 20 in 40
    // bytes give segments [0, 20) and [20, 40).
    for (std::size_t i = 0; i + FRAME_HEAD.size() <= data.size(); ++i) {
      if (std::equal(FRAME_HEAD.begin(), FRAME_HEAD.end(), data.begin() + static_cast<std::ptrdiff_t>(i))) {
        offsets.push_back(i);
      }
    }
    log->info("找到 {} 个帧头位置: [{}]", offsets.size(), fmt::join(offsets, ", "));
    for (std::size_t n = 0; n < offsets.size(); ++n) {
      const std::size_t start = offsets[n];
      // Each segment runs up to the next head, and the last one runs to the end of the buffer.
      const std::size_t end = n + 1 < offsets.size() ? offsets[n + 1] : data.size();
      const Span segment = data.subspan(start, end - start);
      log->info("解析第 {} 个数据包，起始位置: {}", n + 1, start);
      log->info("数据包 {} 长度: {} 字节", n + 1, segment.size());
      // The hex dump is built only when info logging is on, which avoids formatting it for
      // nothing.
      if (log->should_log(spdlog::level::info)) {
        log->info("数据包 {} 内容: {}", n + 1, hand::core::hex_dump(segment));
      }
      auto responses = _parse_single_frame(segment, motor_count);
      for (auto& response : responses) result.push_back(std::move(response));
    }
    log->info("总共解析出 {} 个响应", result.size());
  } catch (const std::exception& e) {
    logger()->info("解析响应数据失败: {}", e.what());
    std::cerr << "解析响应数据失败: " << e.what() << std::endl;
  } catch (...) {
    logger()->info("解析响应数据失败: {}", "unknown error");
    std::cerr << "解析响应数据失败: unknown error" << std::endl;
  }
  return result;
}

// -- configuration payload builders ---------------------------------------------------------

Bytes MotorProtocol::_build_config_set_data(std::string_view config_type, const Record& data) {
  // Uses default-constructed guard bytes for the reboot and flash-write keys.
  return _build_config_set_data(config_type, data, ConfigGuardBytes{});
}

// Byte 0 holds the device ID and byte 1 the action code; the parameter goes into bytes 2-5
// according to the kind. The record is checked before the lookup, so a bad record is refused even
// for an unknown type. An unknown config_type returns eight zero bytes without an error.
Bytes MotorProtocol::_build_config_set_data(std::string_view config_type, const Record& data,
                                            const ConfigGuardBytes& guard) {
  check_record(data);
  Bytes payload(kDataBytes, 0);
  const auto kind =
      std::find_if(kSetKinds.begin(), kSetKinds.end(), [&](const SetKind& k) { return k.config_type == config_type; });
  if (kind == kSetKinds.end()) return payload;

  payload[0] = device_id_byte(data);
  payload[1] = kind->code;
  // Kinds without a key read nothing from the record.
  const Record* given = kind->key ? find_key(data, kind->key) : nullptr;
  switch (kind->param) {
    case Param::kNone:
      break;
    case Param::kRebootKeys:
      // The reboot keys come from the guard, not from the record.
      payload[2] = guard.reboot_key_0;
      payload[3] = guard.reboot_key_1;
      break;
    case Param::kFlashKey:
      payload[4] = guard.uart_write_flash_key;
      break;
    case Param::kOneByte:
      // One byte into payload[4]. For example, cold_time 3 gives 0x03, and an absent key gives the
      // kind's default.
      payload[4] = one_byte(given ? integer_of(*given, kind->field) : kind->default_value, kind->field);
      break;
    case Param::kNewId: {
      // A device ID is one byte wide (replies carry it in 8 bits of the identifier): an ID
      // outside 0..255 is refused instead of being shifted out of the 16-bit field.
      std::int64_t new_id = kind->default_value;
      if (given) {
        // Unlike the other fields, new_id must be a record integer: floats and booleans are
        // refused here.
        if (!given->is_number_integer()) throw hand::core::TypeError(for_field(kind->field, "an integer is required"));
        new_id = integer_of(*given, kind->field);
      }
      // The ID is shifted left by 7 into a little-endian 16-bit field. For example, ID 5 gives 640
      // = 0x0280, so payload[4] is 0x80 and payload[5] is 0x02.
      const unsigned packed = static_cast<unsigned>(one_byte(new_id, kind->field)) << 7;
      payload[4] = static_cast<std::uint8_t>(packed & 0xFF);
      payload[5] = static_cast<std::uint8_t>((packed >> 8) & 0xFF);
      break;
    }
    case Param::kUnsigned16:
    case Param::kSigned16: {
      // Only values that the motor reports back unchanged; never wrap (a current limit of -1
      // would become 65535 counts).
      const bool is_signed = kind->param == Param::kSigned16;
      const std::int64_t lowest = is_signed ? -32768 : 0;
      const std::int64_t highest = is_signed ? 32767 : 65535;
      // For example, max_cur 300 is stored as 0x2C, 0x01, and a gain of -2 is stored as 0xFE,
      // 0xFF, which read_i16 reads back as -2.
      const std::int64_t value = given ? integer_of(*given, kind->field) : kind->default_value;
      if (value < lowest || value > highest) {
        throw std::invalid_argument(fmt::format("{} out of range ({}..{}): {}", kind->field, lowest, highest,
                                                given ? given->dump() : std::to_string(value)));
      }
      payload[4] = static_cast<std::uint8_t>(value & 0xFF);
      payload[5] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
      break;
    }
  }
  return payload;
}

// A read request is the device ID in byte 0, the information code in byte 1 and zeros after. An
// unknown type gives eight zero bytes.
Bytes MotorProtocol::_build_config_get_data(std::string_view config_type, const Record& data) {
  check_record(data);
  Bytes payload(kDataBytes, 0);
  const auto kind =
      std::find_if(kGetKinds.begin(), kGetKinds.end(), [&](const GetKind& k) { return k.config_type == config_type; });
  if (kind == kGetKinds.end()) return payload;
  payload[0] = device_id_byte(data);
  payload[1] = kind->code;
  return payload;
}

// -- configuration reply parsers ------------------------------------------------------------

Response MotorProtocol::_parse_config_response(int device_id, int config_index,
                                               std::span<const std::uint8_t> config_data,
                                               std::span<const std::uint8_t> frame_data) {
  // The result is the first data byte, or 0 for empty data; raw_data keeps every data byte as
  // binary.
  Record data = new_record(4);
  RecordFiller(data)
      .add("device_id", device_id)
      .add("config_index", config_index)
      .add("result", config_data.empty() ? 0 : static_cast<int>(config_data[0]))
      .add("raw_data", Record::binary(Bytes(config_data.begin(), config_data.end())));
  return make_response(ResponseType::CONFIG_RESPONSE, std::move(data), frame_data);
}

Response MotorProtocol::_parse_config_info_01_response(int device_id, std::span<const std::uint8_t> config_data,
                                                       std::span<const std::uint8_t> frame_data) {
  require_data_bytes(config_data, "information reply 01");
  // The version byte is read as three decimal digits, so 123 gives v1.2.3 and 45 gives v0.4.5.
  const int version = config_data[2];
  Record data = new_record(7);
  RecordFiller(data)
      .add("device_id", device_id)
      .add("fsm_state", static_cast<int>(config_data[0]))
      .add("error_code", static_cast<int>(config_data[1]))
      .add("soft_version", fmt::format("v{}.{}.{}", version / 100, (version % 100) / 10, version % 10))
      .add("temp", static_cast<int>(config_data[3]) - 50)
      .add("angle", read_i16(config_data, 4) * ANGLE_SCALE)
      .add("bus_voltage", read_i16(config_data, 6) * ANGLE_SCALE);
  return make_response(ResponseType::CONFIG_INFO_01_RESPONSE, std::move(data), frame_data);
}

Response MotorProtocol::_parse_config_info_02_response(int device_id, std::span<const std::uint8_t> config_data,
                                                       std::span<const std::uint8_t> frame_data) {
  require_data_bytes(config_data, "information reply 02");
  // The d and q currents are read unsigned and the speed signed. The raw values are repeated under
  // a second set of keys.
  const int d_raw = read_u16(config_data, 0);
  const int q_raw = read_u16(config_data, 2);
  const int speed_raw = read_i16(config_data, 4);
  const double angle_fb = read_i16(config_data, 6) * ANGLE_SCALE;
  Record data = new_record(12);
  RecordFiller(data)
      .add("device_id", device_id)
      .add("d_cur_raw", d_raw)
      .add("q_cur_raw", q_raw)
      .add("d_current_a", d_raw * CURRENT_SCALE)
      .add("q_current_a", q_raw * CURRENT_SCALE)
      .add("angle_fb", angle_fb)
      .add("speed_raw", speed_raw)
      .add("speed_rpm", speed_raw * SPEED_COUNT_FACTOR / SPEED_RPM_DIVISOR)
      .add("d_current", d_raw)
      .add("q_current", q_raw)
      .add("speed", speed_raw)
      .add("position", angle_fb);
  return make_response(ResponseType::CONFIG_INFO_02_RESPONSE, std::move(data), frame_data);
}

Response MotorProtocol::_parse_config_info_03_response(int device_id, std::span<const std::uint8_t> config_data,
                                                       std::span<const std::uint8_t> frame_data) {
  require_data_bytes(config_data, "information reply 03");
  Record data = new_record(5);
  // All four gains are read signed, matching the -32768..32767 range the builder accepts for them.
  RecordFiller(data)
      .add("device_id", device_id)
      .add("pos_kp", read_i16(config_data, 0))
      .add("pos_kd", read_i16(config_data, 2))
      .add("spd_kp", read_i16(config_data, 4))
      .add("spd_ki", read_i16(config_data, 6));
  return make_response(ResponseType::CONFIG_INFO_03_RESPONSE, std::move(data), frame_data);
}

Response MotorProtocol::_parse_config_info_04_response(int device_id, std::span<const std::uint8_t> config_data,
                                                       std::span<const std::uint8_t> frame_data) {
  require_data_bytes(config_data, "information reply 04");
  // The two currents sit at bytes 4-7 as unsigned values; bytes 0-3 are single-byte fields.
  const int max_current = read_u16(config_data, 4);
  const int protect_limit_cur = read_u16(config_data, 6);
  Record data = new_record(9);
  RecordFiller(data)
      .add("device_id", device_id)
      .add("pos_lpf_level", static_cast<int>(config_data[0]))
      .add("baud_rate_level", static_cast<int>(config_data[1]))
      .add("param_ver", static_cast<int>(config_data[2]))
      .add("reserved", static_cast<int>(config_data[3]))
      .add("max_current", max_current)
      .add("protect_limit_cur", protect_limit_cur)
      .add("max_current_a", max_current * CURRENT_SCALE)
      .add("protect_limit_cur_a", protect_limit_cur * CURRENT_SCALE);
  return make_response(ResponseType::CONFIG_INFO_04_RESPONSE, std::move(data), frame_data);
}

Response MotorProtocol::_parse_config_info_05_response(int device_id, std::span<const std::uint8_t> config_data,
                                                       std::span<const std::uint8_t> frame_data) {
  require_data_bytes(config_data, "information reply 05");
  // Currents and delays are all unsigned 16-bit values, matching the 0..65535 range the builder
  // accepts.
  const int protect_cur_lv1 = read_u16(config_data, 0);
  const int recv_cur = read_u16(config_data, 4);
  Record data = new_record(7);
  RecordFiller(data)
      .add("device_id", device_id)
      .add("protect_cur_lv1", protect_cur_lv1)
      .add("protect_delay_lv1", static_cast<int>(read_u16(config_data, 2)))
      .add("recv_cur", recv_cur)
      .add("recover_delay", static_cast<int>(read_u16(config_data, 6)))
      .add("protect_cur_lv1_a", protect_cur_lv1 * CURRENT_SCALE)
      .add("recv_cur_a", recv_cur * CURRENT_SCALE);
  return make_response(ResponseType::CONFIG_INFO_05_RESPONSE, std::move(data), frame_data);
}

Response MotorProtocol::_parse_config_info_06_response(int device_id, std::span<const std::uint8_t> config_data,
                                                       std::span<const std::uint8_t> frame_data) {
  require_data_bytes(config_data, "information reply 06");
  // Both times are counted in 25 ms steps, so 4 gives 100 ms; the raw values are repeated under
  // two more keys.
  const int cold_dt = config_data[0];
  const int plus_t = config_data[1];
  Record data = new_record(10);
  RecordFiller(data)
      .add("device_id", device_id)
      .add("cold_dt", cold_dt)
      .add("plus_t", plus_t)
      .add("cold_dt_ms", cold_dt * 25)
      .add("plus_t_ms", plus_t * 25)
      .add("protect_blast_dt", cold_dt)
      .add("protect_cmd_plus", plus_t)
      .add("reserved1", read_i16(config_data, 2))
      .add("reserved2", read_i16(config_data, 4))
      .add("reserved3", read_i16(config_data, 6));
  return make_response(ResponseType::CONFIG_INFO_06_RESPONSE, std::move(data), frame_data);
}

}  // namespace hand::veltrahand::motor
