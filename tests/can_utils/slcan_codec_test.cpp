// Line-level behaviour of the SLCAN protocol driver without a port: code tables, frame
// encoding, frame-line decoding, report decoding, error-code texts, version replies,
// version-gated commands, and the text form of a received frame.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/slcan.hpp"
#include "hand/can_utils/slcan/slcan.hpp"
#include "hand/lurvo.hpp"
#include "tests/can_utils/slcan_test_util.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using hand::can_utils::slcan::slcan::ErrorReport;
using hand::can_utils::slcan::slcan::RecvCanFrame;
using hand::can_utils::slcan::slcan::SLCAN;
using hand::can_utils::slcan::slcan::SLCANError;
using hand::can_utils::slcan::slcan::SLCANProtocolError;
using hand::can_utils::slcan::slcan::SLCANStatus;
using Bytes = std::vector<std::uint8_t>;

// Driver options naming only the port (every other option at its default).
hand::can_utils::slcan::slcan::SLCANOptions on_port(std::string port) {
  // Only the port is set, so the tests see the driver's own defaults for every other option and
  // for the construction checks further down.
  hand::can_utils::slcan::slcan::SLCANOptions options;
  options.port = std::move(port);
  return options;
}

// Every `messages()` call filters the captured records by this logger name, so records from other
// loggers never reach the assertions.
constexpr const char* kLogger = hand::testing::kSlcanLogger;

// Each test gets a fresh `LogCapture` member, so records from one test do not carry into the next;
// the tests that check logs several times call `logs.clear()` between steps.
class SlcanCodec : public ::testing::Test {
 protected:
  // Logging is set up once for the whole suite, before any test builds its capture.
  static void SetUpTestSuite() { hand::testing::init_slcan_test_logging(); }
  hand::testing::LogCapture logs;
  std::vector<std::string> messages() const { return logs.messages(kLogger); }
};

// Gives the bytes 1, 2, …, n (n = 3 gives 01 02 03), so each byte in a payload is distinct and a
// shift or cut shows up in the hex text.
Bytes range_bytes(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(i + 1));
  return b;
}

// Writes each byte as two uppercase hex digits with no separator, the same form the expected frame
// lines use.
std::string hex_of(const Bytes& b) {
  std::string s;
  for (auto v : b) s += fmt::format("{:02X}", v);
  return s;
}

// ---------------------------------------------------------------------------

TEST(SlcanTables, RatesAndLengths) {
  // Rates without a table entry come back empty rather than as a fallback code: 83000 is close to
  // 83333 but is still refused.
  EXPECT_EQ(SLCAN::baud_rate_code(500000), '6');
  EXPECT_EQ(SLCAN::baud_rate_code(1000000), '8');
  EXPECT_EQ(SLCAN::baud_rate_code(83333), '9');
  EXPECT_EQ(SLCAN::baud_rate_code(800000), '7');
  EXPECT_FALSE(SLCAN::baud_rate_code(83000));
  EXPECT_FALSE(SLCAN::baud_rate_code(300000));
  EXPECT_EQ(SLCAN::data_rate_code(2000000), '2');
  EXPECT_EQ(SLCAN::data_rate_code(8000000), '8');
  EXPECT_EQ(SLCAN::data_rate_code(500000), '0');
  for (int rate : {3000000, 6000000, 10000000}) EXPECT_FALSE(SLCAN::data_rate_code(rate)) << rate;

  // The DLC table covers all sixteen 4-bit codes; the loop below checks that every code's byte
  // count in `CANFD_DLC_MAP` maps back to the same code.
  EXPECT_EQ(SLCAN::BYTES_TO_DLC.size(), 16u);
  // Byte counts between the valid CAN FD lengths (9, 13) and counts above 64 have no DLC.
  for (int n : {9, 10, 11, 13, 65}) EXPECT_FALSE(SLCAN::bytes_to_dlc(n)) << n;
  for (int dlc = 0; dlc < 16; ++dlc) EXPECT_EQ(SLCAN::bytes_to_dlc(SLCAN::CANFD_DLC_MAP[dlc]), dlc);
  // The protocol character is the DLC written as one uppercase hex digit: 16 bytes is DLC 10, so
  // 'A'; 64 bytes is DLC 15, so 'F'.
  EXPECT_EQ(SLCAN::bytes_to_protocol_char(16), 'A');
  EXPECT_EQ(SLCAN::bytes_to_protocol_char(64), 'F');
  EXPECT_FALSE(SLCAN::bytes_to_protocol_char(7));
  EXPECT_EQ(SLCAN::protocol_char_to_bytes('9'), 12);
  // Lowercase DLC characters are refused.
  EXPECT_FALSE(SLCAN::protocol_char_to_bytes('a'));
}

// Every CAN FD length of 8 bytes or more and its DLC character, both ways: the character of
// a received line decides how many data bytes the line carries.
TEST(SlcanTables, EveryCanFdDlcCharacterBothWays) {
  struct Case {
    int bytes;
    char dlc_char;
  };
  // Eight bytes is the last length shared with classic CAN; each larger length has its own DLC
  // character up to 'F'.
  const Case cases[] = {{8, '8'}, {12, '9'}, {16, 'A'}, {20, 'B'}, {24, 'C'}, {32, 'D'}, {48, 'E'}, {64, 'F'}};
  for (const auto& c : cases) {
    EXPECT_EQ(SLCAN::bytes_to_protocol_char(c.bytes), c.dlc_char) << c.bytes;
    EXPECT_EQ(SLCAN::protocol_char_to_bytes(c.dlc_char), c.bytes) << c.dlc_char;
  }
}

TEST(SlcanTables, CanFdLengthRules) {
  // Sending pads up to the next valid length; receiving reconciles to the nearest one.
  struct Case {
    int n, padded, nearest;
  };
  // Padding takes the next valid length up. The nearest length takes the lower one on a tie: 10
  // sits 2 from both 8 and 12 and gives 8, 40 gives 32, and 56 gives 48. Exact lengths such as 8
  // and 64 map to themselves both ways.
  const Case cases[] = {{0, 0, 0},    {8, 8, 8},    {9, 12, 8},   {10, 12, 8},  {11, 12, 12},
                        {13, 16, 12}, {15, 16, 16}, {17, 20, 16}, {19, 20, 20}, {21, 24, 20},
                        {23, 24, 24}, {25, 32, 24}, {29, 32, 32}, {33, 48, 32}, {40, 48, 32},
                        {41, 48, 48}, {56, 64, 48}, {57, 64, 64}, {64, 64, 64}};
  for (const auto& c : cases) {
    EXPECT_EQ(SLCAN::canfd_padded_length(c.n), c.padded) << c.n;
    EXPECT_EQ(SLCAN::canfd_nearest_length(c.n), c.nearest) << c.n;
  }
}

TEST(SlcanEnums, ValuesAndLookup) {
  using hand::can_utils::slcan::slcan::SLCANMode;
  EXPECT_EQ(to_value(SLCANMode::EXTERNAL_LOOPBACK), 'E');
  EXPECT_EQ(hand::can_utils::slcan::slcan::mode_from_value('S'), SLCANMode::SILENT);
  EXPECT_EQ(hand::can_utils::slcan::slcan::status_from_value('3'), SLCANStatus::BUS_OFF);
  EXPECT_FALSE(hand::can_utils::slcan::slcan::status_from_value('4'));
  EXPECT_EQ(hand::can_utils::slcan::slcan::protocol_error_from_value('6'), SLCANProtocolError::CRC);
  EXPECT_FALSE(hand::can_utils::slcan::slcan::protocol_error_from_value('7'));
  EXPECT_EQ(name(SLCANProtocolError::NO_ACK), "NO_ACK");
}

// ---------------------------------------------------------------------------
// Encoding

struct EncodeCase {
  // `marker`, when present, is written after the data as two uppercase hex digits; 0 gives "00"
  // and 0xA5 gives "A5".
  std::uint32_t id;
  Bytes data;
  bool extended, remote, is_fd, brs;
  std::optional<int> marker;
  std::string line;
};

TEST_F(SlcanCodec, EncodesEveryFrameKind) {
  // Spaces in the expected lines are only for reading and are stripped before comparing. The first
  // letter encodes the kind: t/T for data, r/R for remote, d/D for FD and b/B for FD with bit-rate
  // switching, with uppercase for 29-bit ids padded to eight hex digits. A remote frame still
  // writes its data bytes.
  const EncodeCase cases[] = {
      {0x123, {0x11, 0xA2}, false, false, false, false, {}, "t123211A2"},
      {0x5, {}, false, false, false, false, {}, "t0050"},
      {0x7FF, {}, false, false, false, false, {}, "t7FF0"},
      {0x123, {1, 2, 3}, true, false, false, false, {}, "T00000123301020 3"},
      {0x1FFFFFFF, {0xFF}, true, false, false, false, {}, "T1FFFFFFF1FF"},
      {0x123, {0xAB, 0xCD}, false, true, false, false, {}, "r1232ABCD"},
      {0x123, {}, true, true, false, false, {}, "R000001230"},
      {0x123, {1, 2}, false, false, false, true, {}, "t12320102"},  // brs ignored for classic
      {0x7F0, range_bytes(20), false, false, true, true, {}, "b7F0B" + hex_of(range_bytes(20))},
      {0x7F0, range_bytes(3), false, true, true, false, {}, "d7F03010203"},  // remote ignored for FD
      {0x7F0, range_bytes(8), true, false, true, false, {}, "D000007F08" + hex_of(range_bytes(8))},
      {0x7F0, range_bytes(64), true, false, true, true, {}, "B000007F0F" + hex_of(range_bytes(64))},
      {0x100,
       {0x01},
       false,
       false,
       false,
       false,
       0,
       "t100101"
       "00"},
      {0x100, {0x01}, false, false, false, false, 0xA5, "t10010 1A5"},
  };
  for (const auto& c : cases) {
    std::string expected;
    for (char ch : c.line)
      if (ch != ' ') expected += ch;
    EXPECT_EQ(SLCAN::_encode_frame(c.id, c.data, c.extended, c.remote, c.is_fd, c.brs, c.marker), expected) << expected;
  }
  // The motor frame: 45 characters before the CR.
  EXPECT_EQ(SLCAN::_encode_frame(0x7F0, range_bytes(20), false, false, true, true, {}).size(), 45u);
}

TEST_F(SlcanCodec, CanFdDlcCharacterForEveryLength) {
  for (int n = 0; n <= 64; ++n) {
    // Every length from 0 to 64 is tried, including the invalid ones that have to be padded.
    const Bytes data(static_cast<std::size_t>(n), 0x5A);
    const std::string line = SLCAN::_encode_frame(0x10, data, false, false, true, false, {});
    const int sent = SLCAN::canfd_padded_length(n);
    const int dlc = *SLCAN::bytes_to_dlc(sent);
    // With an 11-bit id the DLC character sits at index 4, after the kind letter and three id
    // digits. The line then holds 2 hex digits per padded byte: 10 bytes are sent as 12, so the
    // line has 5 + 24 characters.
    EXPECT_EQ(line[4], "0123456789ABCDEF"[dlc]) << n;
    EXPECT_EQ(line.size(), 5u + 2u * static_cast<std::size_t>(sent)) << n;
  }
}

TEST_F(SlcanCodec, CanFdPayloadIsPaddedNeverCut) {
  Bytes data = range_bytes(10);
  const Bytes before = data;
  std::size_t sent = 0;
  char letter = 0;
  // The optional out-pointers report the byte count actually written and the kind letter chosen.
  const std::string line = SLCAN::_encode_frame(0x7F0, data, false, false, true, false, {}, &sent, &letter);
  // Ten bytes become twelve: two zero bytes ("0000") are appended and the DLC character becomes
  // '9'.
  EXPECT_EQ(line, "d7F09" + hex_of(range_bytes(10)) + "0000");
  EXPECT_EQ(sent, 12u);
  EXPECT_EQ(letter, 'd');
  EXPECT_EQ(data, before);  // the caller's data is untouched
  EXPECT_THAT(messages(), ::testing::ElementsAre("send_frame22222: 数据长度 10 不在有效列表中，使用最接近的长度 12",
                                                 "send_frame33333: 调整后数据长度=12 字节, 对应 DLC=9"));
  // The padding notice is logged at WARNING level under the driver's module logger name.
  EXPECT_TRUE(logs.contains(
      "hand.can_utils.slcan.slcan - WARNING - send_frame22222: 数据长度 10 不在有效列表中，使用最接近的长度 12"));

  logs.clear();
  // 56 bytes go out as 64 (zero-padded), not cut to 48.
  const std::string long_line = SLCAN::_encode_frame(0x7F0, range_bytes(56), false, false, true, false, {});
  // 56 bytes, eight past 48, become 64 with eight zero bytes (sixteen '0' digits).
  EXPECT_EQ(long_line, "d7F0F" + hex_of(range_bytes(56)) + std::string(16, '0'));

  logs.clear();
  SLCAN::_encode_frame(0x7F0, range_bytes(20), false, false, true, true, {});
  EXPECT_THAT(messages(), ::testing::ElementsAre("send_frame111111: 数据长度=20 字节, 对应 DLC=11"));
  logs.clear();
  SLCAN::_encode_frame(0x7F0, range_bytes(3), false, false, false, false, {});
  // Classic frames also log their length and DLC, and for classic frames the DLC equals the byte
  // count.
  EXPECT_THAT(messages(), ::testing::ElementsAre("send_frame44444: 数据长度=3 字节, 对应 DLC=3"));
}

TEST_F(SlcanCodec, RefusesValuesThatCannotBeEncoded) {
  struct Case {
    std::uint32_t id;
    int n;
    bool extended, is_fd;
    std::optional<int> marker;
    std::string message;
  };
  // Each refusal is a `std::invalid_argument` with exactly this text. The id check depends on
  // `extended`: 0xFFFFFFFB is checked against the 11-bit limit because the frame is not extended.
  // Markers must fit in one byte.
  const Case cases[] = {
      {0x1, 9, false, false, {}, "CAN frame data length cannot exceed 8 bytes"},
      {0x1, 65, false, true, {}, "CAN FD frame data length cannot exceed 64 bytes"},
      {0x800, 0, false, false, {}, "CAN identifier 0x800 exceeds the 11-bit range"},
      {0x20000000, 0, true, true, {}, "CAN identifier 0x20000000 exceeds the 29-bit range"},
      {0xFFFFFFFB, 0, false, false, {}, "CAN identifier 0xFFFFFFFB exceeds the 11-bit range"},
      {0x1, 1, false, false, 256, "Transmit marker 256 is outside 0-255"},
      {0x1, 1, false, false, -1, "Transmit marker -1 is outside 0-255"},
  };
  for (const auto& c : cases) {
    try {
      SLCAN::_encode_frame(c.id, Bytes(static_cast<std::size_t>(c.n), 0), c.extended, false, c.is_fd, false, c.marker);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST_F(SlcanCodec, SendOnClosedAdapterIsRefusedFirst) {
  // `connect()` is never called, so the port is never opened. The send is refused for the closed
  // adapter before the 100-byte payload's length is checked.
  SLCAN driver(on_port("/dev/null-not-used"));
  try {
    driver.send_frame(0x7F0, Bytes(100, 0), false, false, false, false);
    FAIL() << "no error";
  } catch (const SLCANError& e) {
    EXPECT_STREQ(e.what(), "CAN adapter is not open");
  }
}

// ---------------------------------------------------------------------------
// Decoding

struct DecodeCase {
  std::string line;
  // The timestamp is wall-clock time and is zeroed before each comparison, so the expected frames
  // leave it at 0.
  std::optional<RecvCanFrame> frame;  // timestamp ignored
};

// Defaults describe a classic 11-bit data frame. `dlc` is the decoded DLC value, not the byte
// count: for FD frames these differ, for example DLC 15 for 64 bytes.
RecvCanFrame frame(std::uint32_t id, int dlc, Bytes data, int eff = 0, int rtr = 0, bool fd = false, bool brs = false,
                   bool esi = false) {
  RecvCanFrame f;
  f.can_id = id;
  f.can_dlc = dlc;
  f.data = std::move(data);
  f.eff = eff;
  f.rtr = rtr;
  f.is_fd = fd;
  f.brs = brs;
  f.esi = esi;
  return f;
}

TEST_F(SlcanCodec, DecodesFrameLines) {
  const Bytes b64 = range_bytes(64);
  const Bytes b70 = range_bytes(70);
  // Classic lines accept lowercase hex. A missing byte is filled with zero, and a lone trailing
  // half-byte is dropped: "AAB" gives AA 00. Text after the data is taken as a marker and removed,
  // and a trailing 'S' sets `esi`. A classic DLC above 8 keeps the DLC but carries only 8 bytes.
  // FD lines are reconciled to the bytes actually present: F with 12 bytes becomes DLC 9, 9 with
  // 10 bytes drops to 8, 9 with 13 bytes is cut to 12, F with 70 bytes is cut to 64, and 9 with 11
  // bytes is padded to 12.
  const std::vector<DecodeCase> cases = {
      {"t1230", frame(0x123, 0, {})},
      {"t1232AABB", frame(0x123, 2, {0xAA, 0xBB})},
      {"t1232aabb", frame(0x123, 2, {0xAA, 0xBB})},
      {"T123456782AABB", frame(0x12345678, 2, {0xAA, 0xBB}, 1)},
      {"r1238", frame(0x123, 8, Bytes(8, 0), 0, 1)},
      {"R000001230", frame(0x123, 0, {}, 1, 1)},
      {"t1239" + hex_of(range_bytes(8)), frame(0x123, 9, range_bytes(8))},
      {"t1232AA", frame(0x123, 2, {0xAA, 0x00})},
      {"t1232AAB", frame(0x123, 2, {0xAA, 0x00})},
      {"t1232AABBCC", frame(0x123, 2, {0xAA, 0xBB})},  // trailing marker removed
      {"t1232AABBZZ", frame(0x123, 2, {0xAA, 0xBB})},
      {"t1232AABBS", frame(0x123, 2, {0xAA, 0xBB}, 0, 0, false, false, true)},
      {"t1232AABB01S", frame(0x123, 2, {0xAA, 0xBB}, 0, 0, false, false, true)},
      {"tFFF0", frame(0xFFF, 0, {})},
      {"t12", std::nullopt},
      {"t123", std::nullopt},
      {"tXYZ1", std::nullopt},
      {"t123A", std::nullopt},
      {"T1234", std::nullopt},
      {"t", std::nullopt},
      {"t-121", std::nullopt},  // hex fields are parsed strictly
      {"t 121", std::nullopt},
      {"d123F" + hex_of(b64), frame(0x123, 15, b64, 0, 0, true)},
      {"b123F" + hex_of(b64), frame(0x123, 15, b64, 0, 0, true, true)},
      {"B00000123B" + hex_of(range_bytes(20)), frame(0x123, 11, range_bytes(20), 1, 0, true, true)},
      {"d123a" + hex_of(range_bytes(16)), std::nullopt},
      {"d123F" + hex_of(range_bytes(12)), frame(0x123, 9, range_bytes(12), 0, 0, true)},
      {"d1239" + hex_of(range_bytes(10)), frame(0x123, 8, range_bytes(8), 0, 0, true)},
      {"d1239" + hex_of(range_bytes(13)), frame(0x123, 9, range_bytes(12), 0, 0, true)},
      {"d123F" + hex_of(b70), frame(0x123, 15, b64, 0, 0, true)},
      {"d1238", frame(0x123, 0, {}, 0, 0, true)},
      {"d1233010203", frame(0x123, 3, {1, 2, 3}, 0, 0, true)},
      {"d1239" + hex_of(range_bytes(11)), frame(
                                              0x123, 9,
                                              [] {
                                                Bytes b = range_bytes(11);
                                                b.push_back(0);
                                                return b;
                                              }(),
                                              0, 0, true)},
  };
  for (const auto& c : cases) {
    auto got = SLCAN::_parse_can_frame(c.line);
    ASSERT_EQ(got.has_value(), c.frame.has_value()) << c.line;
    if (!got) continue;
    // Any timestamp after 1.6e12 ms shows the decoder stamped the frame itself with current epoch
    // milliseconds.
    EXPECT_GT(got->timestamp, 1'600'000'000'000);  // wall clock in milliseconds
    got->timestamp = 0;
    EXPECT_EQ(*got, *c.frame) << c.line;
  }
}

TEST_F(SlcanCodec, DecoderLogLines) {
  SLCAN::_parse_can_frame("t1232AABB");
  EXPECT_THAT(messages(), ::testing::ElementsAre("_parse_can_frame: 收到原始字符串: 't1232AABB'",
                                                 "_parse_can_frame: DLC字符='2', 解析为 DLC=2"));
  logs.clear();
  // This trace shows the steps in order: the raw line, the DLC read as 12 bytes, the mismatch with
  // the 10 bytes present, and then the nearest valid length, 8, chosen at WARNING level.
  SLCAN::_parse_can_frame("d1239" + hex_of(range_bytes(10)));
  EXPECT_THAT(messages(),
              ::testing::ElementsAre("_parse_can_frame: 收到原始字符串: 'd1239" + hex_of(range_bytes(10)) + "'",
                                     "_parse_can_frame: CAN FD模式, DLC字符='9', 数据长度=12 字节",
                                     "_parse_can_frame: 实际数据长度=10 字节, DLC指定的长度=12 字节, 不一致",
                                     "_parse_can_frame: 实际数据长度 10 不在有效列表中, 使用最接近的长度 8"));
  EXPECT_TRUE(logs.contains(
      "hand.can_utils.slcan.slcan - WARNING - _parse_can_frame: 实际数据长度 10 不在有效列表中, 使用最接近的长度 8"));
  logs.clear();
  SLCAN::_parse_can_frame("d123F" + hex_of(range_bytes(12)));
  EXPECT_THAT(messages(), ::testing::Contains("_parse_can_frame: 根据实际数据长度重新确定 DLC=9, 数据长度=12 字节"));
  logs.clear();
  SLCAN::_parse_can_frame("t");
  // A bare letter is rejected before anything is logged, even the raw-string line.
  EXPECT_TRUE(messages().empty());
}

TEST_F(SlcanCodec, EncodedLinesDecodeBack) {
  // Only lengths that are valid for CAN FD are used, so encoding adds no padding and the decoded
  // data must equal the input exactly, for both id widths and both BRS settings.
  for (int n : {0, 1, 7, 8, 12, 20, 24, 32, 48, 64}) {
    const Bytes data = range_bytes(n);
    for (bool extended : {false, true}) {
      for (bool brs : {false, true}) {
        const std::uint32_t id = extended ? 0x1ABCDEF0 : 0x7F1;
        const auto line = SLCAN::_encode_frame(id, data, extended, false, true, brs, {});
        const auto got = SLCAN::_parse_can_frame(line);
        ASSERT_TRUE(got) << line;
        EXPECT_EQ(got->can_id, id);
        EXPECT_EQ(got->data, data);
        EXPECT_EQ(got->brs, brs);
        EXPECT_EQ(got->eff, extended ? 1 : 0);
        EXPECT_TRUE(got->is_fd);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Reports

TEST_F(SlcanCodec, ErrorReports) {
  // Layout after 'E': one status character, one protocol-error character, then three two-digit hex
  // fields for firmware flags and the transmit and receive error counts. "E2301A0FF" gives 2, 3,
  // 0x01, 0xA0 = 160 and 0xFF = 255.
  EXPECT_EQ(SLCAN::_parse_error_report("E00000000"),
            (ErrorReport{SLCANStatus::BUS_ACTIVE, SLCANProtocolError::NONE, 0, 0, 0}));
  const ErrorReport expected{SLCANStatus::BUS_PASSIVE, SLCANProtocolError::NO_ACK, 1, 160, 255};
  EXPECT_EQ(SLCAN::_parse_error_report("E2301A0FF"), expected);
  // Lowercase hex is accepted, and anything after the ninth character is ignored.
  EXPECT_EQ(SLCAN::_parse_error_report("E2301a0ffXYZ"), expected);
  // The record keeps the status and error as their protocol characters, while the counters stay
  // numbers.
  EXPECT_EQ(expected.to_record().dump(),
            R"({"bus_status":"2","protocol_error":"3","firmware_flags":1,"tx_errors":160,"rx_errors":255})");

  // A line one character short is rejected without any log. An invalid status character or hex
  // field is rejected with a logged reason instead.
  EXPECT_FALSE(SLCAN::_parse_error_report("E0000000"));
  EXPECT_TRUE(messages().empty());
  EXPECT_FALSE(SLCAN::_parse_error_report("E70000000"));
  EXPECT_FALSE(SLCAN::_parse_error_report("E00G00000"));
  EXPECT_THAT(messages(),
              ::testing::ElementsAre("Failed to parse error report: E70000000, error: '7' is not a valid SLCANStatus",
                                     "Failed to parse error report: E00G00000, error: invalid hexadecimal field 'G0'"));
}

TEST_F(SlcanCodec, BusLoadAndEchoMarkers) {
  EXPECT_EQ(SLCAN::_parse_bus_load("L42"), 42);
  EXPECT_EQ(SLCAN::_parse_bus_load("L0"), 0);
  EXPECT_FALSE(SLCAN::_parse_bus_load("L"));
  EXPECT_FALSE(SLCAN::_parse_bus_load("Lxx"));
  // A value too large for the integer type is rejected instead of wrapping.
  EXPECT_FALSE(SLCAN::_parse_bus_load("L99999999999999999999999"));
  // At most one leading sign is accepted, and a negative load parses as given.
  EXPECT_EQ(SLCAN::_parse_bus_load("L+5"), 5);
  EXPECT_EQ(SLCAN::_parse_bus_load("L-5"), -5);
  for (const char* two_signs : {"L+-5", "L-+5", "L++5", "L--5"})
    EXPECT_FALSE(SLCAN::_parse_bus_load(two_signs)) << two_signs;
  // The marker is exactly three hex digits after 'M': "0A5" is 0x0A5 = 165. A sign in the field is
  // refused.
  EXPECT_EQ(SLCAN::_parse_tx_echo_marker("M0A5"), 165);
  EXPECT_EQ(SLCAN::_parse_tx_echo_marker("M000"), 0);
  EXPECT_FALSE(SLCAN::_parse_tx_echo_marker("MZZZ"));
  EXPECT_FALSE(SLCAN::_parse_tx_echo_marker("M-1F"));
  EXPECT_TRUE(messages().empty());
}

TEST_F(SlcanCodec, ErrorCodeMessages) {
  // The code is '#' plus one character. An unknown character falls back to a generic text that
  // ends with the code itself.
  const std::pair<const char*, const char*> cases[] = {
      {"#1", "命令无效"},
      {"#4", "该命令要求适配器处于关闭状态"},
      {"#;", "对闪存中的选项字节进行编程失败"},
      {"#<", "请重新连接USB连接线，需要进行硬件重置"},
      {"#=", "未知错误: #="},
  };
  for (const auto& [code, message] : cases) EXPECT_EQ(SLCAN::_get_error_message(code), message) << code;
}

TEST_F(SlcanCodec, VersionReplies) {
  SLCAN driver(on_port("unused"));
  EXPECT_TRUE(driver.get_version_info().empty());
  // The reply must start with '+'. Tab-separated pieces are split at the first ':' and their keys
  // and values trimmed, and a piece without a colon is skipped.
  driver._parse_version_info("+Slcan:100\tHW: CANable 2.5 \tno-colon\r");
  EXPECT_EQ(driver.slcan_version(), 100);
  EXPECT_EQ(driver.get_version_info().dump(), R"({"Slcan":"100","HW":"CANable 2.5"})");

  // `get_version_info` returns a copy, so changing it does not reach the driver's stored info.
  auto copy = driver.get_version_info();
  copy["extra"] = "x";
  EXPECT_FALSE(driver.get_version_info().contains("extra"));

  driver._parse_version_info("+FW:2\r");  // no Slcan key: the version stays
  EXPECT_EQ(driver.slcan_version(), 100);
  // Surrounding spaces are trimmed and a signed value is kept as given. An unparseable value, two
  // signs, an overflow or a missing '+' clear the version instead of keeping the old one.
  driver._parse_version_info("+Slcan: -7 \r");
  EXPECT_EQ(driver.slcan_version(), -7);
  driver._parse_version_info("+Slcan:abc\r");
  EXPECT_FALSE(driver.slcan_version());
  driver._parse_version_info("+Slcan:+100\r");
  EXPECT_EQ(driver.slcan_version(), 100);
  driver._parse_version_info("+Slcan:+-100\r");
  EXPECT_FALSE(driver.slcan_version());
  driver._parse_version_info("+Slcan:99999999999999999999\r");
  EXPECT_FALSE(driver.slcan_version());
  driver._parse_version_info("Slcan:100\r");  // not a version reply
  EXPECT_FALSE(driver.slcan_version());
}

TEST_F(SlcanCodec, VersionGatedCommandsRefuseOnOldFirmware) {
  SLCAN driver(on_port("unused"));
  const std::vector<std::pair<std::function<void()>, std::string>> calls = {
      {[&] { driver.set_custom_arbitration_bitrate(2, 63, 16, 16); },
       "Custom bitrate setting requires SLCAN version >= 100"},
      {[&] { driver.set_custom_data_bitrate(1, 1, 1, 1); }, "Custom bitrate setting requires SLCAN version >= 100"},
      {[&] { driver.set_filter({}); }, "Filter setting requires SLCAN version >= 100"},
      {[&] { driver.clear_filter(); }, "Filter clearing requires SLCAN version >= 100"},
      {[&] { driver.enable_error_reporting(); }, "Error reporting requires SLCAN version >= 100"},
      {[&] { driver.enable_debug_messages(); }, "Debug messages require SLCAN version >= 100"},
      {[&] { driver.enable_tx_echo_marker(); }, "Tx echo marker requires SLCAN version >= 100"},
      {[&] { driver.enable_bus_load_report(100); }, "Bus load report requires SLCAN version >= 100"},
  };
  // "" parses nothing, so the first round runs with no version known. The next rounds set 99 and
  // then 0; each gated call must refuse in all three rounds, which puts the threshold at 100.
  for (const char* reply : {"", "+Slcan:99\r", "+Slcan:0\r"}) {
    if (*reply) driver._parse_version_info(reply);
    for (const auto& [call, message] : calls) {
      try {
        call();
        ADD_FAILURE() << "no error: " << message;
      } catch (const SLCANError& e) {
        EXPECT_EQ(std::string(e.what()), message);
      }
    }
  }
  // Not version-gated: refused only because nothing is connected.
  try {
    // This call has no version gate, so it fails later, at the connection check.
    driver.enable_auto_retransmission(false);
    FAIL();
  } catch (const SLCANError& e) {
    EXPECT_STREQ(e.what(), "Serial port not connected");
  }
  try {
    // The rate is looked up before anything is sent: 300000 has no code, so the refusal names the
    // rate rather than the missing connection.
    driver.set_arbitration_bitrate(300000);
    FAIL();
  } catch (const SLCANError& e) {
    EXPECT_STREQ(e.what(), "Unsupported arbitration bitrate: 300000");
  }
}

TEST_F(SlcanCodec, FrameTextForm) {
  RecvCanFrame f = frame(0x1A3, 2, {1, 171});
  f.timestamp = 1234;
  // Data bytes print as lowercase hex without padding ("0x1", "0xab"), while the id prints in
  // uppercase.
  EXPECT_EQ(f.to_string(), "[1234]: CAN, id:0x1A3, len:2, eff:0, rtr:0, data:['0x1', '0xab']");
  RecvCanFrame fd = frame(0x7F1, 0, {}, 0, 0, true);
  fd.timestamp = 5;
  EXPECT_EQ(fd.to_string(), "[5]: CANFD, id:0x7F1, len:0, eff:0, rtr:0, data:[]");
  EXPECT_EQ(frame(0x5, 0, {}).to_string(), "[0]: CAN, id:0x5, len:0, eff:0, rtr:0, data:[]");
}

TEST_F(SlcanCodec, ConstructionDefaultsAndPackageName) {
  // The package-level `SLCAN` name is built from the same options as the inner class and shows the
  // same defaults.
  hand::can_utils::slcan::SLCAN driver(on_port("/dev/ttyACM0"));
  EXPECT_EQ(driver.port(), "/dev/ttyACM0");
  EXPECT_EQ(driver.tty_baudrate(), 115200u);
  EXPECT_EQ(driver.arbitration_bitrate(), 500000);
  EXPECT_FALSE(driver.data_bitrate());
  EXPECT_EQ(driver.timeout(), 1.0);
  EXPECT_TRUE(driver.enable_feedback());
  EXPECT_FALSE(driver.is_connected());
  EXPECT_FALSE(driver.is_open());
  EXPECT_FALSE(driver.slcan_version());
  EXPECT_FALSE(driver.receive_running());
  // Nothing queued and no receive thread: a receive without time-out returns at once.
  EXPECT_FALSE(driver.receive_frame());
  EXPECT_FALSE(driver.receive_frame(0.0));
}

TEST_F(SlcanCodec, EscapedByteForm) {
  // The form follows Python's bytes repr: printable ASCII stays as is, CR, LF and tab get letter
  // escapes, backslash and quote are escaped, and other bytes become \xNN in lowercase.
  const Bytes bytes = {'3', '1', 0xFF, '\r', '\n', '\t', '\\', '\'', 0x01};
  EXPECT_EQ(hand::can_utils::slcan::slcan::escaped_bytes(bytes), R"(b'31\xff\r\n\t\\'\x01')");
}

TEST_F(SlcanCodec, DispatchesReportLinesToCallbacks) {
  SLCAN driver(on_port("unused"));
  std::vector<std::string> seen;
  driver.set_on_error_received([&](const ErrorReport& r) { seen.push_back(fmt::format("E{}", r.tx_errors)); });
  driver.set_on_debug_message([&](const std::string& text) { seen.push_back(fmt::format(">{}", text)); });
  driver.set_on_bus_load([&](long long load) { seen.push_back(fmt::format("L{}", load)); });
  driver.set_on_tx_echo([&](int marker) { seen.push_back(fmt::format("M{}", marker)); });
  driver.set_on_frame_received([&](const RecvCanFrame& f) { seen.push_back(fmt::format("F{}", f.can_id)); });
  // Only well-formed report lines reach their callbacks. "E00000A00" gives 0x0A = 10 transmit
  // errors, and ">" is an empty debug message. Markers of two or four digits, a bare '#', a
  // version reply, and a frame line with a leading LF are logged as unhandled, and "Lxx" and "E0"
  // reach no callback.
  for (const char* line : {"E00000A00\r", ">\r", ">hello\r", "L0\r", "M000\r", "MA5\r", "M0A5F\r", "#\r", "\r\r",
                           "+Slcan:1\r", "\nt1230\r", "t0010\r", "Lxx\r", "E0\r"}) {
    driver._process_response(line);
  }
  EXPECT_THAT(seen, ::testing::ElementsAre("E10", ">", ">hello", "L0", "M0", "F1"));
  EXPECT_THAT(messages(),
              ::testing::IsSupersetOf({"Unhandled response: MA5", "Unhandled response: M0A5F", "Unhandled response: #",
                                       "Unhandled response: +Slcan:1", "Unhandled response: \nt1230"}));
  // The received frame goes to the callback and is also queued, so the zero time-out receive
  // returns the frame with id 1.
  EXPECT_EQ(driver.receive_frame(0.0)->can_id, 1u);
}

}  // namespace
