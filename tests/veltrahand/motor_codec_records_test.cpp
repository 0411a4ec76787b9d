// The records that the frame parser builds from received frames, compared whole: the same
// keys in the same order with the same values, and each value of the same kind (an integer
// stays an integer, a real a real), as the record's JSON text shows them all.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hand/veltrahand/motor_codec.hpp"

namespace {

using hand::veltrahand::motor::Bytes;
using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Record;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using P = MotorProtocol;

// One parser case: a label for failure messages, the frame to parse, the response kind it must
// yield and the whole record expected from it.
struct RecordCase {
  const char* name;
  Bytes frame;
  ResponseType type;
  Record expected;
};

// A reply frame of the motor `device` for the information or configuration `index`.
Bytes reply(std::uint8_t device, std::uint8_t index, const Bytes& data) {
  // Shifts the index into bits 16-23 and the device into bits 8-15: device 3 with index 2 gives
  // 0x020300, which goes out low byte first as 00 03 02 00, and the parser routes that identifier
  // to the information 02 reply.
  return P::_build_frame(static_cast<std::int64_t>(index) << 16 | static_cast<std::int64_t>(device) << 8, data);
}

// A group broadcast frame: its head, then the bytes given, padded to 20 bytes.
Bytes broadcast(const std::array<std::uint8_t, 2>& head, Bytes body) {
  // Starts from the two head bytes and appends the body; resize then pads with zeros up to
  // STD_FRAME_LEN (20), so the 4-byte bodies below leave every motor after the second reading
  // zero.
  Bytes frame(head.begin(), head.end());
  frame.insert(frame.end(), body.begin(), body.end());
  frame.resize(P::STD_FRAME_LEN, 0);
  return frame;
}

// 32767 counts scale to 5.625, so 16 counts give about 0.0027 and 65535 counts about 11.25.
constexpr double kAmpsPerCount = 5.625 / 32767.0;
// Multiplies by 50000/32767 before dividing by 568.81, the same order the parser uses; the
// expected real must match bit for bit, so the order matters. For example, 48 counts give about
// 0.129.
double rpm(int count) { return count * (50000.0 / 32767.0) / 568.81; }

// Data pairs are read little-endian: 10 00 is 16 and 00 01 is 256. Angles are signed counts over
// 128, so 00 01 gives 2.0 and FF FF gives -0.0078125. In the extremes case both currents stay
// unsigned (FF FF is 65535) while the speed is signed (00 80 is -32768). Information 01 gives
// version v1.2.3 from 0x7B = 123, temperature 25 from 0x4B = 75 less 50, and voltage 24.0 from
// 0x0C00 over 128. Speed broadcasts scale 32767 to 100.0 and give 0.0 for the negative count FF
// FF.
std::vector<RecordCase> cases() {
  return {
      {"information 02",
       reply(3, 2, {0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x00, 0x01}),
       ResponseType::CONFIG_INFO_02_RESPONSE,
       {{"device_id", 3},
        {"d_cur_raw", 16},
        {"q_cur_raw", 32},
        {"d_current_a", 16 * kAmpsPerCount},
        {"q_current_a", 32 * kAmpsPerCount},
        {"angle_fb", 2.0},
        {"speed_raw", 48},
        {"speed_rpm", rpm(48)},
        {"d_current", 16},
        {"q_current", 32},
        {"speed", 48},
        {"position", 2.0}}},
      {"information 02, extremes",
       reply(15, 2, {0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF}),
       ResponseType::CONFIG_INFO_02_RESPONSE,
       {{"device_id", 15},
        {"d_cur_raw", 65535},
        {"q_cur_raw", 32767},
        {"d_current_a", 11.250171666615802},
        {"q_current_a", 5.625},
        {"angle_fb", -0.0078125},
        {"speed_raw", -32768},
        {"speed_rpm", rpm(-32768)},
        {"d_current", 65535},
        {"q_current", 32767},
        {"speed", -32768},
        {"position", -0.0078125}}},
      {"information 02, zeros",
       reply(1, 2, Bytes(8, 0)),
       ResponseType::CONFIG_INFO_02_RESPONSE,
       {{"device_id", 1},
        {"d_cur_raw", 0},
        {"q_cur_raw", 0},
        {"d_current_a", 0.0},
        {"q_current_a", 0.0},
        {"angle_fb", 0.0},
        {"speed_raw", 0},
        {"speed_rpm", 0.0},
        {"d_current", 0},
        {"q_current", 0},
        {"speed", 0},
        {"position", 0.0}}},
      {"information 01",
       reply(2, 1, {0x00, 0x00, 0x7B, 0x4B, 0x00, 0x80, 0x00, 0x0C}),
       ResponseType::CONFIG_INFO_01_RESPONSE,
       {{"device_id", 2},
        {"fsm_state", 0},
        {"error_code", 0},
        {"soft_version", "v1.2.3"},
        {"temp", 25},
        {"angle", -256.0},
        {"bus_voltage", 24.0}}},
      {"information 03",
       reply(4, 12, {0xFF, 0xFF, 0x2C, 0x01, 0x00, 0x80, 0xFF, 0x7F}),
       ResponseType::CONFIG_INFO_03_RESPONSE,
       {{"device_id", 4}, {"pos_kp", -1}, {"pos_kd", 300}, {"spd_kp", -32768}, {"spd_ki", 32767}}},
      {"information 04",
       reply(6, 17, {0x03, 0x02, 0x07, 0x09, 0xE8, 0x03, 0xFF, 0xFF}),
       ResponseType::CONFIG_INFO_04_RESPONSE,
       {{"device_id", 6},
        {"pos_lpf_level", 3},
        {"baud_rate_level", 2},
        {"param_ver", 7},
        {"reserved", 9},
        {"max_current", 1000},
        {"protect_limit_cur", 65535},
        {"max_current_a", 0.1716666158024842},
        {"protect_limit_cur_a", 65535 * kAmpsPerCount}}},
      {"information 05",
       reply(7, 24, {0xFF, 0xFF, 0x10, 0x00, 0x20, 0x00, 0x30, 0x00}),
       ResponseType::CONFIG_INFO_05_RESPONSE,
       {{"device_id", 7},
        {"protect_cur_lv1", 65535},
        {"protect_delay_lv1", 16},
        {"recv_cur", 32},
        {"recover_delay", 48},
        {"protect_cur_lv1_a", 65535 * kAmpsPerCount},
        {"recv_cur_a", 32 * kAmpsPerCount}}},
      {"information 06",
       reply(8, 25, {0x04, 0x06, 0xFF, 0xFF, 0x01, 0x00, 0x00, 0x80}),
       ResponseType::CONFIG_INFO_06_RESPONSE,
       {{"device_id", 8},
        {"cold_dt", 4},
        {"plus_t", 6},
        {"cold_dt_ms", 100},
        {"plus_t_ms", 150},
        {"protect_blast_dt", 4},
        {"protect_cmd_plus", 6},
        {"reserved1", -1},
        {"reserved2", 1},
        {"reserved3", -32768}}},
      {"configuration reply",
       P::_build_frame(0x80000000u | P::CONFIG_FUNC_ID, Bytes{0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}),
       ResponseType::CONFIG_RESPONSE,
       {{"device_id", 0},
        {"config_index", 0},
        {"result", 5},
        {"raw_data", Record::binary(Bytes{0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07})}}},
      {"angle broadcast",
       broadcast(P::ANGLE_BROADCAST_HEAD2, {0x80, 0x00, 0xFF, 0xFF}),
       ResponseType::ANGLE_BROADCAST,
       {{"angles",
         {{"9", 1.0},
          {"10", -0.0078125},
          {"11", 0.0},
          {"12", 0.0},
          {"13", 0.0},
          {"14", 0.0},
          {"15", 0.0},
          {"16", 0.0}}}}},
      {"speed broadcast",
       broadcast(P::SPEED_BROADCAST_HEAD1, {0xFF, 0x7F, 0xFF, 0xFF}),
       ResponseType::SPEED_BROADCAST,
       {{"speeds",
         {{"1", 100.0}, {"2", 0.0}, {"3", 0.0}, {"4", 0.0}, {"5", 0.0}, {"6", 0.0}, {"7", 0.0}, {"8", 0.0}}}}},
      {"current broadcast",
       broadcast(P::CURRENT_BROADCAST_HEAD1, {0x10, 0x00, 0xF0, 0xFF}),
       ResponseType::CURRENT_BROADCAST,
       {{"currents", {{"1", 16}, {"2", -16}, {"3", 0}, {"4", 0}, {"5", 0}, {"6", 0}, {"7", 0}, {"8", 0}}}}},
  };
}

// Each frame must give exactly one response of the expected kind, and its raw_data must be the
// complete frame.
TEST(MotorReplyRecords, WholeRecordsOfTheFrameParser) {
  for (const RecordCase& c : cases()) {
    const std::vector<Response> out = P::_parse_single_frame(c.frame);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(out[0].type, c.type) << c.name;
    // The text shows the key order and tells integers (16) from reals (16.0).
    EXPECT_EQ(out[0].data.dump(), c.expected.dump()) << c.name;
    EXPECT_EQ(out[0].raw_data, c.frame) << c.name;
  }
}

// The enable broadcast is the one kind whose length depends on the caller: the motor count
// argument limits how many state bytes become entries.
TEST(MotorReplyRecords, EnableBroadcastRecordsTheCountedMotors) {
  Bytes body(16, 0);
  body[0] = 1;
  body[2] = 1;
  // Body bytes 0 and 2 are 1, so motors 1 and 3 are enabled; the frame is 2 + 16 bytes, padded to
  // 20.
  const Bytes frame = broadcast(P::ENABLE_BROADCAST_HEAD1, body);
  // A count of 4 yields keys 1 to 4, each holding a boolean rather than the raw byte.
  const std::vector<Response> out = P::_parse_single_frame(frame, 4);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, ResponseType::ENABLE_BROADCAST);
  const Record expected{{"enable_states", {{"1", true}, {"2", false}, {"3", true}, {"4", false}}}};
  EXPECT_EQ(out[0].data.dump(), expected.dump());
}

}  // namespace
