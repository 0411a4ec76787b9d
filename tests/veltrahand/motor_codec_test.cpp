// Tests of the first family's motor protocol codec: vocabulary, CRC (against Python's
// binascii), the standard frame, the frame parser with block cutting and its log lines, the
// configuration payload builders and the configuration reply parsers.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/core/errors.hpp"
#include "hand/core/text.hpp"
#include "hand/lurvo.hpp"
#include "hand/veltrahand/motor_codec.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/python_oracle.hpp"

namespace {

using hand::veltrahand::motor::Bytes;
using hand::veltrahand::motor::Command;
using hand::veltrahand::motor::CommandType;
using hand::veltrahand::motor::ConfigGuardBytes;
using hand::veltrahand::motor::from_value;
using hand::veltrahand::motor::kCommandTypeTable;
using hand::veltrahand::motor::kResponseTypeTable;
using hand::veltrahand::motor::MotorProtocol;
using hand::veltrahand::motor::Record;
using hand::veltrahand::motor::Response;
using hand::veltrahand::motor::ResponseType;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using P = MotorProtocol;

// The logger name under which the codec writes; LogCapture::messages filters by it, so the
// expected lines below are exactly the codec's own.
constexpr const char* kLogger = "hand.veltrahand.motor";

// Log files of this test program go to a folder of its own.
class LogFolder : public ::testing::Environment {
 public:
  // Runs once before the first test. It creates the folder and any parents, then points the log
  // directory override at it, so log files of this program land under
  // HAND_BINARY_DIR/test-logs/motor_codec.
  void SetUp() override {
    const auto folder = std::filesystem::path(HAND_BINARY_DIR) / "test-logs" / "motor_codec";
    std::filesystem::create_directories(folder);
    hand::lurvo::set_log_directory_override(folder);
  }
};
// Registering from a static initialiser hands the environment to gtest before the tests run; gtest
// owns and deletes it, and the returned pointer is kept only so the call happens.
[[maybe_unused]] const auto* const kLogFolder = ::testing::AddGlobalTestEnvironment(new LogFolder);

/// "55 AA 00 14" -> bytes.
Bytes hex(const std::string& text) {
  // Reads whitespace-separated tokens as base 16: "55 AA 00 14" gives the four bytes 0x55, 0xAA,
  // 0x00, 0x14, and an empty text gives no bytes.
  Bytes out;
  std::istringstream in(text);
  std::string byte;
  while (in >> byte) out.push_back(static_cast<std::uint8_t>(std::stoul(byte, nullptr, 16)));
  return out;
}

// Joins the parts in the order given; tests use it to build multi-frame blocks, padded frames and
// frames with extra tail bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

/// A standard frame with the given identifier and data bytes (as hex) and a zero CRC field.
Bytes std_frame(const std::string& id_bytes, const std::string& data_bytes) {
  // Head (4 bytes), identifier (4), data and a zero 4-byte tail: with 8 data bytes this is the
  // 20-byte standard frame. The CRC stays zero because the parser does not check it, which lets
  // tests spell identifiers byte by byte.
  return concat({hex("55 AA 00 14"), hex(id_bytes), hex(data_bytes), hex("00 00 00 00")});
}

// Collects keys in the record's own iteration order, so tests can assert the order in which a
// parser inserted its fields.
std::vector<std::string> keys_of(const Record& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

// Returns the what() text of a std::exception thrown by f, or "<no error>" when f returns
// normally, so a missing throw shows up as a text mismatch. Exceptions not derived from
// std::exception still propagate.
template <typename F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// ------------------------------------------------------------------------------------------
// Vocabulary

TEST(MotorVocabulary, CommandTypeValuesAreLowerCaseNamesExceptBaudRate) {
  // The table holds 42 commands; the configuration actions start at index 14, and later tests rely
  // on that.
  ASSERT_EQ(kCommandTypeTable.size(), 42u);
  for (const auto& entry : kCommandTypeTable) {
    // Lower-cases through unsigned char, because passing a negative char to tolower is undefined.
    std::string lower(entry.name);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // CONFIG_BUAD_RATE is the single entry whose text value is not its lowered name: its value is
    // spelled config_baud_rate.
    if (entry.member == CommandType::CONFIG_BUAD_RATE) {
      EXPECT_EQ(entry.name, "CONFIG_BUAD_RATE");
      EXPECT_EQ(entry.value, "config_baud_rate");
    } else {
      EXPECT_EQ(entry.value, lower) << entry.name;
    }
    // Every entry must round-trip: from value to member through from_value, and from member back
    // to value and name.
    EXPECT_EQ(from_value<CommandType>(entry.value), entry.member) << entry.value;
    EXPECT_EQ(to_value(entry.member), entry.value);
    EXPECT_EQ(name(entry.member), entry.name);
  }
  EXPECT_EQ(name(CommandType::ENABLE_MOTOR), "ENABLE_MOTOR");
  EXPECT_EQ(name(CommandType::CONFIG_INFO_06_R), "CONFIG_INFO_06_R");
  EXPECT_EQ(to_value(CommandType::CONFIG_COMM_SILENT), "config_comm_silent");
  // Lookup is exact on text values: the lowered member name config_buad_rate, an upper-case name
  // and the empty text all give nullopt.
  EXPECT_EQ(from_value<CommandType>("config_buad_rate"), std::nullopt);
  EXPECT_EQ(from_value<CommandType>("CONFIG_REBOOT"), std::nullopt);
  EXPECT_EQ(from_value<CommandType>(""), std::nullopt);
}

TEST(MotorVocabulary, ResponseTypeValuesAreLowerCaseNames) {
  // The expected list is in enumeration order, so casting index i to ResponseType must give the
  // i-th text, and the text must give the member back.
  ASSERT_EQ(kResponseTypeTable.size(), 13u);
  const std::vector<std::string> expected{
      "status_response",         "angle_broadcast",         "speed_broadcast",         "current_broadcast",
      "enable_broadcast",        "error_response",          "config_response",         "config_info_01_response",
      "config_info_02_response", "config_info_03_response", "config_info_04_response", "config_info_05_response",
      "config_info_06_response"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto member = static_cast<ResponseType>(i);
    EXPECT_EQ(to_value(member), expected[i]);
    EXPECT_EQ(from_value<ResponseType>(expected[i]), member);
  }
  EXPECT_EQ(name(ResponseType::STATUS_RESPONSE), "STATUS_RESPONSE");
  // Names are not accepted as values; only the lower-case text is.
  EXPECT_EQ(from_value<ResponseType>("STATUS_RESPONSE"), std::nullopt);
}

// A value cast from an integer outside the enumeration (a corrupted command, a newer peer's
// response kind) has no name and no text value; looking it up reads nothing outside the tables.
TEST(MotorVocabulary, ValuesOutsideTheEnumerationsHaveEmptyNamesAndValues) {
  // 41 is the last command index, and 42 and 43 lie just past it; negatives and large values also
  // give an empty name and value.
  for (const int raw : {-1, 42, 43, 1000, 1 << 20}) {
    const auto command = static_cast<CommandType>(raw);
    EXPECT_EQ(name(command), "") << raw;
    EXPECT_EQ(to_value(command), "") << raw;
  }
  // For responses the last index is 12, so 13 and 14 are the first values outside.
  for (const int raw : {-1, 13, 14, 1000, 1 << 20}) {
    const auto response = static_cast<ResponseType>(raw);
    EXPECT_EQ(name(response), "") << raw;
    EXPECT_EQ(to_value(response), "") << raw;
  }
  // The last members are still found.
  EXPECT_EQ(name(static_cast<CommandType>(41)), "CONFIG_INFO_06_R");
  EXPECT_EQ(to_value(static_cast<ResponseType>(12)), "config_info_06_response");
}

// The 28 configuration members of CommandType travel as the code of the same name; the
// codes 0..27 each appear once.
TEST(MotorVocabulary, ConfigurationMembersMapToTheCodesOfTheSameName) {
  // Pairs each configuration member's name with the code it is sent as; the order follows the
  // member list, not the codes.
  const std::vector<std::pair<std::string, int>> codes{
      {"CONFIG_REBOOT", P::CONFIG_REBOOT},
      {"CONFIG_SET_ID", P::CONFIG_SET_ID},
      {"CONFIG_UPDATE_FIN_ZERO", P::CONFIG_UPDATE_FIN_ZERO},
      {"CONFIG_UPDATE_ENC_ZERO", P::CONFIG_UPDATE_ENC_ZERO},
      {"CONFIG_COMM_SILENT", P::CONFIG_COMM_SILENT},
      {"CONFIG_CTRL_MODE_SW", P::CONFIG_CTRL_MODE_SW},
      {"CONFIG_SET_POS_KP", P::CONFIG_SET_POS_KP},
      {"CONFIG_SET_POS_KD", P::CONFIG_SET_POS_KD},
      {"CONFIG_SET_SPD_KP", P::CONFIG_SET_SPD_KP},
      {"CONFIG_SET_SPD_KI", P::CONFIG_SET_SPD_KI},
      {"CONFIG_WRITE_FLASH", P::CONFIG_WRITE_FLASH},
      {"CONFIG_READ_FLASH", P::CONFIG_READ_FLASH},
      {"CONFIG_BUAD_RATE", P::CONFIG_BUAD_RATE},
      {"CONFIG_POS_LPF_LV", P::CONFIG_POS_LPF_LV},
      {"CONFIG_MAX_CUR", P::CONFIG_MAX_CUR},
      {"CONFIG_PROTECT_CUR_LIMIT", P::CONFIG_PROTECT_CUR_LIMIT},
      {"CONFIG_PROTECT_CUR_LV1", P::CONFIG_PROTECT_CUR_LV1},
      {"CONFIG_CUR_LV1_DELAY", P::CONFIG_CUR_LV1_DELAY},
      {"CONFIG_RECV_CUR", P::CONFIG_RECV_CUR},
      {"CONFIG_CUR_RECV_WIN", P::CONFIG_CUR_RECV_WIN},
      {"CONFIG_COLD_TIME", P::CONFIG_COLD_TIME},
      {"CONFIG_PLUS_TIME", P::CONFIG_PLUS_TIME},
      {"CONFIG_INFO_01_R", P::CONFIG_INFO_01_R},
      {"CONFIG_INFO_02_R", P::CONFIG_INFO_02_R},
      {"CONFIG_INFO_03_R", P::CONFIG_INFO_03_R},
      {"CONFIG_INFO_04_R", P::CONFIG_INFO_04_R},
      {"CONFIG_INFO_05_R", P::CONFIG_INFO_05_R},
      {"CONFIG_INFO_06_R", P::CONFIG_INFO_06_R},
  };
  // One counter per code 0..27: if all 28 counters end at 1, the codes are distinct and fill the
  // range.
  std::vector<int> seen(28, 0);
  for (const auto& [member_name, code] : codes) {
    // The range is asserted before indexing, so a bad code ends the test instead of writing
    // outside seen.
    ASSERT_GE(code, 0);
    ASSERT_LT(code, 28);
    ++seen[static_cast<std::size_t>(code)];
  }
  EXPECT_THAT(seen, ::testing::Each(1));
  // Spot values from the code table.
  EXPECT_EQ(P::CONFIG_INFO_03_R, 12);
  EXPECT_EQ(P::CONFIG_INFO_04_R, 17);
  EXPECT_EQ(P::CONFIG_BUAD_RATE, 15);
  EXPECT_EQ(P::CONFIG_PLUS_TIME, 27);
  // Members 15-42 of CommandType are exactly these 28 names.
  for (std::size_t i = 14; i < kCommandTypeTable.size(); ++i) {
    const auto& entry = kCommandTypeTable[i];
    EXPECT_TRUE(std::any_of(codes.begin(), codes.end(), [&](const auto& c) { return c.first == entry.name; }))
        << entry.name;
  }
}

TEST(MotorVocabulary, ConstantsHaveTheirWireValues) {
  // The fourth head byte is 0x14, the same 20 as STD_FRAME_LEN.
  EXPECT_THAT(P::FRAME_HEAD, ElementsAre(0x55, 0xAA, 0x00, 0x14));
  EXPECT_EQ(P::STD_FRAME_LEN, 20u);
  EXPECT_EQ(P::FRAME_HEAD[3], P::STD_FRAME_LEN);
  // Every group head is 0x55 followed by a second byte from 0xAB to 0xB2; ENABLE_BROADCAST_HEAD
  // and ENABLE_BROADCAST_HEAD1 share 0xB1.
  const std::vector<std::pair<std::array<std::uint8_t, 2>, int>> heads{
      {P::ANGLE_BROADCAST_HEAD1, 0xAB}, {P::ANGLE_BROADCAST_HEAD2, 0xAC},   {P::SPEED_BROADCAST_HEAD1, 0xAD},
      {P::SPEED_BROADCAST_HEAD2, 0xAE}, {P::CURRENT_BROADCAST_HEAD1, 0xAF}, {P::CURRENT_BROADCAST_HEAD2, 0xB0},
      {P::ENABLE_BROADCAST_HEAD, 0xB1}, {P::ENABLE_BROADCAST_HEAD1, 0xB1},  {P::ENABLE_BROADCAST_HEAD2, 0xB2}};
  for (const auto& [head, second] : heads) {
    EXPECT_EQ(head[0], 0x55);
    EXPECT_EQ(head[1], second);
  }
  EXPECT_EQ(P::TARGET_DEVICE_ID, 1);
  EXPECT_EQ(P::DEVICE_BOARDCASE_ID, 255);
  EXPECT_EQ(P::JOG_ID, 0xF0u);
  EXPECT_EQ(P::STATUS_PULL_ID, 0xA0u);
  // CONFIG_FUNC_ID and STATUS_PULL_ID have the same value, 0xA0, which is also the identifier the
  // parser reads as a configuration reply.
  EXPECT_EQ(P::CONFIG_FUNC_ID, 0xA0u);
  EXPECT_EQ(P::ENABLE_MOTOR_ID, 0xB0u);
  EXPECT_EQ(P::ENABLE_ALL_MOTORS_ID, 0xB1u);
  EXPECT_EQ(P::SLCAN_TX_ID, 0x7F0u);
  EXPECT_EQ(P::SLCAN_RX_ID, 0x7F1u);
  // Control mode codes run 0 to 2; the ctrl_mode_sw payload defaults to 2.
  EXPECT_EQ(P::CONFIG_MODE_NONE, 0);
  EXPECT_EQ(P::CONFIG_MODE_SPD, 1);
  EXPECT_EQ(P::CONFIG_MODE_POS, 2);
}

TEST(MotorVocabulary, CommandDefaultsAndErrorResponseShape) {
  // Only id, type, data and timestamp are given, so callback must be empty and timeout 5.0 by
  // default.
  const Command command{
      .id = "cmd_1", .type = CommandType::CONFIG_COMM_SILENT, .data = Record::object(), .timestamp = 12.5};
  EXPECT_FALSE(command.callback);
  EXPECT_EQ(command.timeout, 5.0);

  // An error response carries the error text and then the command id, in that order, plus a
  // timestamp and no raw bytes.
  const Response error{ResponseType::ERROR_RESPONSE, Record{{"error", "boom"}, {"command_id", "cmd_1"}}, 1.0, {}};
  EXPECT_EQ(to_value(error.type), "error_response");
  EXPECT_THAT(keys_of(error.data), ElementsAre("error", "command_id"));
  EXPECT_TRUE(error.raw_data.empty());
}

// ------------------------------------------------------------------------------------------
// CRC

TEST(MotorCrc, CheckValueEmptyInputAndTable) {
  // "123456789" is the usual check input of CRC-16/CCITT-FALSE (polynomial 0x1021, initial
  // 0xFFFF), whose check value is 0x29B1. With no input, the initial value comes back unchanged.
  const std::string check = "123456789";
  EXPECT_EQ(P::_calculate_crc16_ccitt_false(Bytes(check.begin(), check.end())), 0x29B1);
  EXPECT_EQ(P::_calculate_crc16_ccitt_false({}), 0xFFFF);
  // The byte-indexed table has 0 at entry 0 and the polynomial itself at entry 1.
  EXPECT_EQ(P::crc16_table[0], 0);
  EXPECT_EQ(P::crc16_table[1], 0x1021);
  EXPECT_EQ(P::crc16_table[255], 0x1EF0);
}

TEST(MotorCrc, MatchesBinasciiOnRandomInputs) {
  // Prints one line per input: its hex ("-" when empty) and binascii.crc_hqx seeded with 0xFFFF,
  // which computes the same CRC. The fixed seed makes the 400 random inputs of 0-64 bytes
  // identical on every run. The five fixed inputs cover empty, the check string, all zeros, all
  // 0xFF and every byte value.
  const std::string script = R"PY(
import binascii, random
rng = random.Random(20261212)
cases = [b"", b"123456789", bytes(12), bytes([0xFF] * 12), bytes(range(256))]
for _ in range(400):
    cases.append(bytes(rng.randrange(256) for _ in range(rng.randrange(0, 65))))
for data in cases:
    print(data.hex() or "-", format(binascii.crc_hqx(data, 0xFFFF), "04x"))
)PY";
  std::string output;
  ASSERT_NO_FATAL_FAILURE(hand::testing::run_python(script, "", output));
  std::istringstream lines(output);
  std::string data_hex;
  std::string crc_hex;
  int count = 0;
  // Extraction stops when a pair is missing, so a truncated oracle output shows up only in the
  // final count.
  while (lines >> data_hex >> crc_hex) {
    Bytes data;
    // "-" marks the empty input, since an empty token cannot be read back.
    if (data_hex != "-") {
      for (std::size_t i = 0; i < data_hex.size(); i += 2) {
        data.push_back(static_cast<std::uint8_t>(std::stoul(data_hex.substr(i, 2), nullptr, 16)));
      }
    }
    // The oracle's CRC is parsed from hex and compared with the codec's result on the same bytes.
    EXPECT_EQ(P::_calculate_crc16_ccitt_false(data), std::stoul(crc_hex, nullptr, 16)) << data_hex;
    ++count;
  }
  // 5 fixed inputs plus 400 random ones.
  EXPECT_EQ(count, 405);
}

// ------------------------------------------------------------------------------------------
// Standard frame

TEST(MotorFrame, BuildsTheDocumentedFrames) {
  struct Case {
    std::int64_t can_id;
    std::string data;
    std::string frame;
  };
  // Data shorter than 8 bytes is zero-padded, so the two-byte and eight-byte cases build identical
  // frames. The identifier goes out low byte first (0x7F0 as F0 07 00 00), the CRC fills bytes
  // 16-17 low byte first, and bytes 18-19 are zero.
  const std::vector<Case> cases{
      {0xA0, "01 01", "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"},
      {0xA0, "01 01 00 00 00 00 00 00", "55 AA 00 14 A0 00 00 00 01 01 00 00 00 00 00 00 4A BF 00 00"},
      {0x7F0, "00 00 00 00 00 00 00 00", "55 AA 00 14 F0 07 00 00 00 00 00 00 00 00 00 00 55 83 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::_build_frame(c.can_id, hex(c.data)), hex(c.frame)) << c.data;
  }
}

TEST(MotorFrame, PadsShortDataAndCoversIdentifierAndDataWithTheCrc) {
  const Bytes eight = hex("11 22 33 44 55 66 77 88");
  // Every length from 0 to 8 gives a 20-byte frame, with the given bytes first and zeros after
  // them.
  for (std::size_t len = 0; len <= 8; ++len) {
    const Bytes data(eight.begin(), eight.begin() + static_cast<std::ptrdiff_t>(len));
    const Bytes frame = P::_build_frame(0x12345678, data);
    ASSERT_EQ(frame.size(), 20u);
    // 0x12345678 shows the byte order: the identifier follows the head as 78 56 34 12.
    EXPECT_THAT(Bytes(frame.begin(), frame.begin() + 8), ElementsAre(0x55, 0xAA, 0x00, 0x14, 0x78, 0x56, 0x34, 0x12));
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(frame[8 + i], i < len ? eight[i] : 0) << len;
    // The CRC covers bytes 4-15, the identifier and data (12 bytes); the head lies outside it.
    const std::uint16_t crc = P::_calculate_crc16_ccitt_false(std::span(frame).subspan(4, 12));
    EXPECT_EQ(frame[16], crc & 0xFF);
    EXPECT_EQ(frame[17], crc >> 8);
    EXPECT_EQ(frame[18], 0);
    EXPECT_EQ(frame[19], 0);
  }
}

TEST(MotorFrame, IdentifierRangeAndDataLength) {
  // 0xFFFFFFFF is the largest accepted identifier, and all four of its bytes are FF.
  const Bytes frame = P::_build_frame(0xFFFFFFFFLL, {});
  EXPECT_THAT(Bytes(frame.begin() + 4, frame.begin() + 8), ElementsAre(0xFF, 0xFF, 0xFF, 0xFF));
  // 2^32 and -1 lie outside the 32-bit unsigned range and throw out_of_range; the message names
  // the range 0..4294967295.
  EXPECT_THROW(P::_build_frame(0x100000000LL, {}), std::out_of_range);
  EXPECT_THROW(P::_build_frame(-1, {}), std::out_of_range);
  EXPECT_EQ(error_text([] { P::_build_frame(-1, {}); }), "'I' format requires 0 <= number <= 4294967295");
  // The frame has room for 8 data bytes only: more is refused, not appended.
  EXPECT_THROW(P::_build_frame(0xA0, Bytes(9, 1)), std::invalid_argument);
}

// ------------------------------------------------------------------------------------------
// Frame parser: standard frames

TEST(MotorFrameParser, StandardFramesGoToTheReplyParserOfTheirIdentifier) {
  struct Case {
    std::string id_bytes;
    std::optional<ResponseType> type;
    int device_id;
  };
  // The identifier bytes decide the parser. For information replies byte 0 is 00, byte 1 the
  // device and byte 2 the code (1, 2, 12, 17, 24, 25 for information 01-06). A0 00 00 followed by
  // any last byte is the configuration reply with device 0. A set top bit in byte 3 is ignored for
  // both kinds. A0 with a nonzero device byte, the unknown code 3 and A1 give no response.
  const std::vector<Case> cases{
      {"00 05 01 00", ResponseType::CONFIG_INFO_01_RESPONSE, 5},
      {"00 03 02 00", ResponseType::CONFIG_INFO_02_RESPONSE, 3},
      {"00 04 0C 00", ResponseType::CONFIG_INFO_03_RESPONSE, 4},
      {"00 06 11 00", ResponseType::CONFIG_INFO_04_RESPONSE, 6},
      {"00 07 18 00", ResponseType::CONFIG_INFO_05_RESPONSE, 7},
      {"00 08 19 80", ResponseType::CONFIG_INFO_06_RESPONSE, 8},
      {"A0 00 00 00", ResponseType::CONFIG_RESPONSE, 0},
      {"A0 00 00 80", ResponseType::CONFIG_RESPONSE, 0},
      {"A0 01 00 00", std::nullopt, 0},
      {"00 05 03 00", std::nullopt, 0},
      {"A1 00 00 00", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    // Data byte 0 is 5 in every case; the configuration reply reports it as result.
    const Bytes frame = std_frame(c.id_bytes, "05 00 00 00 00 00 00 00");
    const auto out = P::_parse_single_frame(frame);
    if (!c.type) {
      EXPECT_TRUE(out.empty()) << c.id_bytes;
      continue;
    }
    ASSERT_EQ(out.size(), 1u) << c.id_bytes;
    EXPECT_EQ(out[0].type, *c.type) << c.id_bytes;
    EXPECT_EQ(out[0].data["device_id"], c.device_id) << c.id_bytes;
    // raw_data is the frame exactly as passed in.
    EXPECT_EQ(out[0].raw_data, frame);
    if (c.type == ResponseType::CONFIG_RESPONSE) {
      EXPECT_EQ(out[0].data["config_index"], 0);
      EXPECT_EQ(out[0].data["result"], 5);
    }
  }
}

TEST(MotorFrameParser, LengthsHeadsAndCrcOfStandardFrames) {
  // LogCapture collects records while in scope; single-frame parsing is expected to write none.
  hand::testing::LogCapture logs;
  const Bytes frame = std_frame("00 05 01 00", "00 00 7B 4B 00 80 00 0C");
  // 19 bytes: nothing, and no log line.
  EXPECT_TRUE(P::_parse_single_frame(std::span(frame).first(19)).empty());
  EXPECT_TRUE(logs.messages(kLogger).empty());
  // 24 bytes: decoded from its first 16 bytes, carrying all 24.
  const Bytes longer = concat({frame, hex("DE AD BE EF")});
  const auto out = P::_parse_single_frame(longer);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].raw_data, longer);
  EXPECT_EQ(out[0].data["soft_version"], "v1.2.3");
  // The CRC field is not checked (std_frame leaves it zero; a built frame has the real one).
  const Bytes built = P::_build_frame(0x10500, hex("00 00 7B 4B 00 80 00 0C"));
  const auto from_built = P::_parse_single_frame(built);
  ASSERT_EQ(from_built.size(), 1u);
  EXPECT_EQ(from_built[0].data, out[0].data);
  // 55 AA without 00 14 is neither a standard head nor a group head; short inputs give nothing.
  EXPECT_TRUE(P::_parse_single_frame(concat({hex("55 AA 00 15"), Bytes(16, 0)})).empty());
  EXPECT_TRUE(P::_parse_single_frame({}).empty());
  EXPECT_TRUE(P::_parse_single_frame(hex("55")).empty());
  // Twenty zero bytes carry no head of either kind.
  EXPECT_TRUE(P::_parse_single_frame(Bytes(20, 0)).empty());
  // None of the single-frame calls above may have logged anything.
  EXPECT_TRUE(logs.messages(kLogger).empty());
}

// ------------------------------------------------------------------------------------------
// Frame parser: group broadcast frames

Bytes group_frame(const std::string& head, const std::string& body16) {
  // A 2-byte head, a 16-byte body and two tail bytes make the 20 bytes a group frame needs; the
  // tail bytes are not read as values.
  return concat({hex(head), hex(body16), hex("AA BB")});
}

TEST(MotorFrameParser, AngleFrames) {
  // Eight little-endian signed counts divided by 128: 80 00 = 128 → 1.0, 00 80 = -32768 → -256.0,
  // FF 7F → 255.9921875, 01 00 → 0.0078125, FF FF → -0.0078125, 00 01 = 256 → 2.0, 80 FF = -128 →
  // -1.0.
  const std::string body = "80 00 00 80 FF 7F 00 00 01 00 FF FF 00 01 80 FF";
  const std::vector<double> degrees{1.0, -256.0, 255.9921875, 0.0, 0.0078125, -0.0078125, 2.0, -1.0};
  // Head 55 AB reports motors 1-8 and 55 AC motors 9-16; keys are the decimal motor numbers in
  // ascending order.
  for (const auto& [head, first] : {std::pair{"55 AB", 1}, std::pair{"55 AC", 9}}) {
    const Bytes frame = group_frame(head, body);
    const auto out = P::_parse_single_frame(frame);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, ResponseType::ANGLE_BROADCAST);
    // The record has a single key, angles, holding the eight values.
    EXPECT_THAT(keys_of(out[0].data), ElementsAre("angles"));
    const Record& angles = out[0].data["angles"];
    ASSERT_EQ(angles.size(), 8u);
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(std::to_string(first + i));
    EXPECT_THAT(keys_of(angles), ElementsAreArray(ids));
    // Exact equality holds because dividing by 128 is exact in binary floating point.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(angles[ids[i]].get<double>(), degrees[i]) << head << i;
    EXPECT_EQ(out[0].raw_data, frame);
  }
}

// Speeds become a percentage of 32767, as doubles: 16384 → 50.0015259254738 and 1 →
// 0.0030518509475997192, while the negative counts -5 and -32768 give 0.0.
TEST(MotorFrameParser, SpeedFramesGivePercentBitExact) {
  // 32767, 16384, 1, 0, -5, -32768, 100, 2
  const Bytes frame = group_frame("55 AD", "FF 7F 00 40 01 00 00 00 FB FF 00 80 64 00 02 00");
  const auto out = P::_parse_single_frame(frame);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, ResponseType::SPEED_BROADCAST);
  const Record& speeds = out[0].data["speeds"];
  EXPECT_EQ(speeds["1"].get<double>(), 100.0);
  EXPECT_EQ(speeds["2"].get<double>(), 50.0015259254738);
  EXPECT_EQ(speeds["3"].get<double>(), 0.0030518509475997192);
  EXPECT_EQ(speeds["4"].get<double>(), 0.0);
  EXPECT_EQ(speeds["5"].get<double>(), 0.0);
  EXPECT_EQ(speeds["6"].get<double>(), 0.0);
  // Count 100 must equal 100 / 32767.0 * 100.0 bit for bit, because the parser divides before it
  // multiplies.
  EXPECT_EQ(speeds["7"].get<double>(), 100 / 32767.0 * 100.0);
  // Count 2 is checked only for its kind: even a small percentage stays a real.
  EXPECT_TRUE(speeds["8"].is_number_float());
  const auto second = P::_parse_single_frame(group_frame("55 AE", "FF 7F 00 40 01 00 00 00 FB FF 00 80 64 00 02 00"));
  ASSERT_EQ(second.size(), 1u);
  // Head 55 AE numbers its motors from 9.
  EXPECT_EQ(keys_of(second[0].data["speeds"]).front(), "9");
}

TEST(MotorFrameParser, CurrentFramesGiveSignedCounts) {
  // E8 03 is 1000 and 18 FC is -1000: current counts stay signed integers without scaling.
  const auto out = P::_parse_single_frame(group_frame("55 AF", "E8 03 18 FC FF 7F 00 80 00 00 01 00 FF FF 02 00"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, ResponseType::CURRENT_BROADCAST);
  const Record& currents = out[0].data["currents"];
  EXPECT_EQ(currents["1"], 1000);
  EXPECT_EQ(currents["2"], -1000);
  EXPECT_EQ(currents["3"], 32767);
  EXPECT_EQ(currents["4"], -32768);
  EXPECT_TRUE(currents["1"].is_number_integer());
  const auto second = P::_parse_single_frame(group_frame("55 B0", "E8 03 18 FC FF 7F 00 80 00 00 01 00 FF FF 02 00"));
  ASSERT_EQ(second.size(), 1u);
  EXPECT_THAT(keys_of(second[0].data["currents"]), ElementsAre("9", "10", "11", "12", "13", "14", "15", "16"));
  // Key 15 is the seventh pair, FF FF, read as -1.
  EXPECT_EQ(second[0].data["currents"]["15"], -1);
}

TEST(MotorFrameParser, EnableFramesDecodeAtMostSixteenStates) {
  // State bytes for motors 1..16, then the CRC bytes 01 01 (which are no motor states).
  const std::string states = "01 02 00 01 01 01 01 01 01 01 01 01 01 01 01 00";
  struct Case {
    int motor_count;
    std::size_t entries;
  };
  for (const char* head : {"55 B1", "55 B2"}) {
    const Bytes frame = concat({hex(head), hex(states), hex("01 01")});
    // The entry count is motor_count limited to 0..16: 15 gives 15, 18 and 40 give 16, and 0 and
    // -3 give an empty map that still makes one response.
    for (const Case c : {Case{15, 15}, Case{16, 16}, Case{18, 16}, Case{40, 16}, Case{0, 0}, Case{-3, 0}}) {
      const auto out = P::_parse_single_frame(frame, c.motor_count);
      ASSERT_EQ(out.size(), 1u) << head << " " << c.motor_count;
      EXPECT_EQ(out[0].type, ResponseType::ENABLE_BROADCAST);
      const Record& map = out[0].data["enable_states"];
      ASSERT_EQ(map.size(), c.entries) << head << " " << c.motor_count;
      if (c.entries == 0) continue;
      EXPECT_EQ(keys_of(map).front(), "1");
      EXPECT_EQ(map["1"], true);
      EXPECT_EQ(map["2"], false);  // byte value 2 is not "enabled"
      EXPECT_EQ(map["3"], false);
      EXPECT_EQ(map["4"], true);
      if (c.entries == 16) {
        EXPECT_EQ(map["16"], false);
      }
    }
  }
  // The default motor count is 15.
  const auto out = P::_parse_single_frame(concat({hex("55 B1"), hex(states), hex("01 01")}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data["enable_states"].size(), 15u);
}

TEST(MotorFrameParser, ShortGroupFramesAndUnknownHeadsGiveNothing) {
  for (const char* head : {"55 AB", "55 AC", "55 AD", "55 AE", "55 AF", "55 B0", "55 B1", "55 B2"}) {
    // A 2-byte head plus 17 bytes is 19, one short of 20; appending one byte makes every head
    // decode.
    const Bytes frame = concat({hex(head), Bytes(17, 1)});  // 19 bytes
    EXPECT_TRUE(P::_parse_single_frame(frame).empty()) << head;
    EXPECT_EQ(P::_parse_single_frame(concat({frame, hex("00")})).size(), 1u) << head;
  }
  // 55 B3 is past the last group head and AA 55 is the head bytes reversed, so neither decodes.
  EXPECT_TRUE(P::_parse_single_frame(concat({hex("55 B3"), Bytes(18, 0)})).empty());
  EXPECT_TRUE(P::_parse_single_frame(concat({hex("AA 55"), Bytes(18, 0)})).empty());
}

// ------------------------------------------------------------------------------------------
// Frame parser: block cutting and its log lines

std::vector<std::string> motor_log(const hand::testing::LogCapture& logs) { return logs.messages(kLogger); }

// Longer blocks get an opening log line; a 3-byte block and an empty one return nothing and log
// nothing, not even that line.
TEST(MotorBlockParser, ShortBlockGivesNothingAndLogsNothing) {
  hand::testing::LogCapture logs;
  EXPECT_TRUE(P::_parse_response_data(hex("55 AA 00")).empty());
  EXPECT_TRUE(P::_parse_response_data({}).empty());
  EXPECT_TRUE(motor_log(logs).empty());
}

TEST(MotorBlockParser, BackToBackFramesWithStrayPrefix) {
  // 0x10500 is information 01 for device 5, and 0x190800 is information 06 (code 25) for device 8.
  const Bytes info01 = P::_build_frame(0x10500, hex("00 00 7B 4B 00 80 00 0C"));
  const Bytes info06 = P::_build_frame(0x190800, hex("04 02 FF FF 00 00 00 00"));
  {
    hand::testing::LogCapture logs;
    const auto out = P::_parse_response_data(concat({info01, info06}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, ResponseType::CONFIG_INFO_01_RESPONSE);
    EXPECT_EQ(out[0].raw_data, info01);
    EXPECT_EQ(out[1].type, ResponseType::CONFIG_INFO_06_RESPONSE);
    EXPECT_EQ(out[1].raw_data, info06);
    // In order: the total length, the head offsets, then for each packet its start, its length and
    // its bytes as spaced hex, and finally the response count. Packet 1's bytes up to the data are
    // spelled out; only its CRC bytes come from the built frame.
    EXPECT_THAT(motor_log(logs), ElementsAre("开始解析响应数据，总长度: 40 字节", "找到 2 个帧头位置: [0, 20]",
                                             "解析第 1 个数据包，起始位置: 0", "数据包 1 长度: 20 字节",
                                             "数据包 1 内容: 55 AA 00 14 00 05 01 00 00 00 7B 4B 00 80 00 0C " +
                                                 hand::core::hex_dump(std::span(info01).subspan(16, 4)),
                                             "解析第 2 个数据包，起始位置: 20", "数据包 2 长度: 20 字节",
                                             "数据包 2 内容: " + hand::core::hex_dump(info06), "总共解析出 2 个响应"));
    // The full formatted line carries the logger name and the INFO level.
    EXPECT_TRUE(logs.contains("hand.veltrahand.motor - INFO - 找到 2 个帧头位置: [0, 20]"));
  }
  {
    hand::testing::LogCapture logs;
    // Bytes before the first head, a partial 55 AA among them, are dropped: heads are found at 5
    // and 25, and packet 1 starts at the first of them.
    const auto out = P::_parse_response_data(concat({hex("01 02 03 55 AA"), info01, info06}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].raw_data, info01);
    const auto lines = motor_log(logs);
    // Only the first three lines and the last are checked; the first block already covers the
    // packet dumps in between.
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "开始解析响应数据，总长度: 45 字节");
    EXPECT_EQ(lines[1], "找到 2 个帧头位置: [5, 25]");
    EXPECT_EQ(lines[2], "解析第 1 个数据包，起始位置: 5");
    EXPECT_EQ(lines.back(), "总共解析出 2 个响应");
  }
}

TEST(MotorBlockParser, HeadInsideDataAndShortTails) {
  // A frame whose data bytes hold the standard head is cut there: neither piece decodes.
  const Bytes inner = P::_build_frame(0x10500, hex("00 55 AA 00 14 00 00 00"));
  // A head alone at the end forms a 4-byte packet that decodes to nothing.
  const Bytes tail4 = hex("55 AA 00 14");
  // One data byte, 07, padded to 8; this configuration reply is the only packet that decodes.
  const Bytes good = P::_build_frame(0xA0, hex("07"));
  hand::testing::LogCapture logs;
  const auto out = P::_parse_response_data(concat({inner, good, tail4}));
  // Four packets give one response: only the 20-byte configuration frame decodes.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, ResponseType::CONFIG_RESPONSE);
  EXPECT_EQ(out[0].data["result"], 7);
  EXPECT_EQ(out[0].raw_data, good);
  const auto lines = motor_log(logs);
  // Heads at 0 and 9 come from the first frame, 20 from the good frame and 40 from the tail.
  EXPECT_THAT(lines, ::testing::Contains("找到 4 个帧头位置: [0, 9, 20, 40]"));
  EXPECT_THAT(lines, ::testing::Contains("数据包 1 长度: 9 字节"));
  EXPECT_THAT(lines, ::testing::Contains("数据包 2 长度: 11 字节"));
  EXPECT_THAT(lines, ::testing::Contains("数据包 4 长度: 4 字节"));
  EXPECT_THAT(lines, ::testing::Contains("数据包 4 内容: 55 AA 00 14"));
  // The last log line counts only decoded responses: 1 out of 4 packets.
  EXPECT_EQ(lines.back(), "总共解析出 1 个响应");
  // Group frames after a standard frame become the tail of its segment; a block without
  // any standard head is not decoded at all.
  logs.clear();
  const Bytes angles = group_frame("55 AB", "80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  const auto tail_out = P::_parse_response_data(concat({good, angles}));
  ASSERT_EQ(tail_out.size(), 1u);
  EXPECT_EQ(tail_out[0].type, ResponseType::CONFIG_RESPONSE);
  // 40 bytes: the good frame plus the whole angle frame after it.
  EXPECT_EQ(tail_out[0].raw_data.size(), 40u);
  EXPECT_TRUE(P::_parse_response_data(angles).empty());
  EXPECT_THAT(motor_log(logs), ::testing::Contains("找到 0 个帧头位置: []"));
  EXPECT_THAT(motor_log(logs), ::testing::Contains("总共解析出 0 个响应"));
}

// ------------------------------------------------------------------------------------------
// Configuration reply parsers

TEST(MotorReplyParsers, Info01) {
  const Bytes frame = std_frame("00 05 01 00", "00 00 7B 4B 00 80 00 0C");
  // Reply parsers take the device id, the 8 data bytes and the frame, which is kept unchanged as
  // raw_data.
  const Response r = P::_parse_config_info_01_response(5, std::span(frame).subspan(8, 8), frame);
  EXPECT_EQ(r.type, ResponseType::CONFIG_INFO_01_RESPONSE);
  // Fields come in a fixed order: the device, state and error first, then version, temperature,
  // angle and voltage.
  EXPECT_THAT(keys_of(r.data),
              ElementsAre("device_id", "fsm_state", "error_code", "soft_version", "temp", "angle", "bus_voltage"));
  EXPECT_EQ(r.data["device_id"], 5);
  EXPECT_EQ(r.data["fsm_state"], 0);
  EXPECT_EQ(r.data["error_code"], 0);
  // 0x7B = 123 gives v1.2.3, one version part per decimal digit; 0x4B = 75 gives a temperature of
  // 25, the byte less 50.
  EXPECT_EQ(r.data["soft_version"], "v1.2.3");
  EXPECT_EQ(r.data["temp"], 25);
  // 00 80 and 00 0C are -32768 and 3072, each over 128: -256.0 for the angle and 24.0 for the bus
  // voltage.
  EXPECT_EQ(r.data["angle"].get<double>(), -256.0);
  EXPECT_EQ(r.data["bus_voltage"].get<double>(), 24.0);
  EXPECT_EQ(r.raw_data, frame);
  // The timestamp is compared with 1.7e9 seconds since the epoch, so it must come from the clock
  // rather than stay zero.
  EXPECT_GT(r.timestamp, 1.7e9);

  struct Case {
    std::string data;
    std::string version;
    int temp;
    double angle;
    double voltage;
  };
  // Version digits pad to three: 0x00 → v0.0.0, 0x07 → v0.0.7, 0x64 = 100 → v1.0.0, 0xFF = 255 →
  // v2.5.5. Temperature runs from -50 (0x00) to 205 (0xFF), with 0x32 giving 0. Angle and voltage
  // are signed counts over 128, so FF FF is -0.0078125.
  const std::vector<Case> cases{
      {"09 03 00 00 FF 7F 00 80", "v0.0.0", -50, 255.9921875, -256.0},
      {"00 00 07 FF 80 FF 00 00", "v0.0.7", 205, -1.0, 0.0},
      {"00 00 64 32 00 00 01 00", "v1.0.0", 0, 0.0, 0.0078125},
      {"00 00 FF 00 00 00 FF FF", "v2.5.5", -50, 0.0, -0.0078125},
  };
  for (const auto& c : cases) {
    const Bytes data = hex(c.data);
    // The same bytes are passed as data and as frame; the frame only goes into raw_data.
    const Response x = P::_parse_config_info_01_response(1, data, data);
    EXPECT_EQ(x.data["soft_version"], c.version) << c.data;
    EXPECT_EQ(x.data["temp"], c.temp) << c.data;
    EXPECT_EQ(x.data["angle"].get<double>(), c.angle) << c.data;
    EXPECT_EQ(x.data["bus_voltage"].get<double>(), c.voltage) << c.data;
  }
}

TEST(MotorReplyParsers, Info02ScalesBitExact) {
  // Data FF FF, FF 7F, FF FF, 80 FF: the d and q currents read unsigned (65535, 32767), the speed
  // signed (-1) and the angle signed over 128 (0xFF80 = -128 → -1.0).
  const Bytes frame = std_frame("00 03 02 00", "FF FF FF 7F FF FF 80 FF");
  const Response r = P::_parse_config_info_02_response(3, std::span(frame).subspan(8, 8), frame);
  EXPECT_EQ(r.type, ResponseType::CONFIG_INFO_02_RESPONSE);
  EXPECT_THAT(keys_of(r.data),
              ElementsAre("device_id", "d_cur_raw", "q_cur_raw", "d_current_a", "q_current_a", "angle_fb", "speed_raw",
                          "speed_rpm", "d_current", "q_current", "speed", "position"));
  EXPECT_EQ(r.data["d_cur_raw"], 65535);
  // d_current, q_current, speed and position repeat d_cur_raw, q_cur_raw, speed_raw and angle_fb
  // under second names.
  EXPECT_EQ(r.data["d_current"], 65535);
  // 65535 × 5.625 / 32767 = 11.250171666615802, and 32767 counts give exactly 5.625.
  EXPECT_EQ(r.data["d_current_a"].get<double>(), 11.250171666615802);
  EXPECT_EQ(r.data["q_cur_raw"], 32767);
  EXPECT_EQ(r.data["q_current_a"].get<double>(), 5.625);
  EXPECT_EQ(r.data["speed_raw"], -1);
  EXPECT_EQ(r.data["speed"], -1);
  EXPECT_EQ(r.data["speed_rpm"].get<double>(), -0.0026826628818056287);
  EXPECT_EQ(r.data["angle_fb"].get<double>(), -1.0);
  EXPECT_EQ(r.data["position"], r.data["angle_fb"]);
  // The repeated fields keep their kinds: the currents are integers and position is a real.
  EXPECT_TRUE(r.data["d_current"].is_number_integer());
  EXPECT_TRUE(r.data["position"].is_number_float());

  // Speed: multiplied by 50000/32767 first, then divided by 568.81.
  const std::vector<std::pair<std::string, double>> speeds{{"FF 7F", 87.90281464812504},
                                                           {"64 00", 0.26826628818056286}};
  // 32767 and 100 counts go in the speed pair; the other three pairs are zero.
  for (const auto& [bytes, rpm] : speeds) {
    const Bytes data = concat({hex("00 00 00 00"), hex(bytes), hex("00 00")});
    const Response x = P::_parse_config_info_02_response(1, data, data);
    EXPECT_EQ(x.data["speed_rpm"].get<double>(), rpm) << bytes;
  }
  const Bytes hundred = hex("00 00 00 00 64 00 00 00");
  // The parser must not give 0.2682662881805629, which differs from the expected
  // 0.26826628818056286 for 100 counts only in the last digits.
  EXPECT_NE(P::_parse_config_info_02_response(1, hundred, hundred).data["speed_rpm"].get<double>(), 0.2682662881805629);
}

TEST(MotorReplyParsers, Info03To06AndGeneric) {
  // Four signed little-endian gains in the order pos_kp, pos_kd, spd_kp, spd_ki: FF FF → -1, 2C 01
  // → 300, 00 80 → -32768, FF 7F → 32767.
  const Bytes d3 = hex("FF FF 2C 01 00 80 FF 7F");
  const Response r3 = P::_parse_config_info_03_response(4, d3, d3);
  EXPECT_EQ(r3.type, ResponseType::CONFIG_INFO_03_RESPONSE);
  EXPECT_EQ(r3.data,
            (Record{{"device_id", 4}, {"pos_kp", -1}, {"pos_kd", 300}, {"spd_kp", -32768}, {"spd_ki", 32767}}));

  // Four single bytes, then two unsigned counts: E8 03 = 1000 → 1000 × 5.625 / 32767 ≈ 0.1717, and
  // FF FF = 65535 → ≈ 11.25.
  const Bytes d4 = hex("03 02 07 09 E8 03 FF FF");
  const Response r4 = P::_parse_config_info_04_response(6, d4, d4);
  EXPECT_EQ(r4.type, ResponseType::CONFIG_INFO_04_RESPONSE);
  EXPECT_THAT(keys_of(r4.data),
              ElementsAre("device_id", "pos_lpf_level", "baud_rate_level", "param_ver", "reserved", "max_current",
                          "protect_limit_cur", "max_current_a", "protect_limit_cur_a"));
  EXPECT_EQ(r4.data["pos_lpf_level"], 3);
  EXPECT_EQ(r4.data["baud_rate_level"], 2);
  EXPECT_EQ(r4.data["param_ver"], 7);
  EXPECT_EQ(r4.data["reserved"], 9);
  EXPECT_EQ(r4.data["max_current"], 1000);
  EXPECT_EQ(r4.data["max_current_a"].get<double>(), 0.1716666158024842);
  EXPECT_EQ(r4.data["protect_limit_cur"], 65535);
  EXPECT_EQ(r4.data["protect_limit_cur_a"].get<double>(), 11.250171666615802);

  // Every information 05 pair is unsigned, so FF FF gives 65535 for both the current and the
  // delay; only the two currents get a scaled _a field.
  const Bytes d5 = hex("FF FF 64 00 E8 03 FF FF");
  const Response r5 = P::_parse_config_info_05_response(7, d5, d5);
  EXPECT_EQ(r5.type, ResponseType::CONFIG_INFO_05_RESPONSE);
  EXPECT_THAT(keys_of(r5.data), ElementsAre("device_id", "protect_cur_lv1", "protect_delay_lv1", "recv_cur",
                                            "recover_delay", "protect_cur_lv1_a", "recv_cur_a"));
  EXPECT_EQ(r5.data["protect_cur_lv1"], 65535);
  EXPECT_EQ(r5.data["protect_delay_lv1"], 100);
  EXPECT_EQ(r5.data["recv_cur"], 1000);
  EXPECT_EQ(r5.data["recover_delay"], 65535);
  EXPECT_EQ(r5.data["protect_cur_lv1_a"].get<double>(), 11.250171666615802);
  EXPECT_EQ(r5.data["recv_cur_a"].get<double>(), 0.1716666158024842);

  // cold_dt and plus_t are single bytes. Each is multiplied by 25 for its _ms field (4 → 100, 2 →
  // 50) and repeated as protect_blast_dt and protect_cmd_plus. The three reserved pairs are
  // signed.
  const Bytes d6 = hex("04 02 FF FF 01 00 00 80");
  const Response r6 = P::_parse_config_info_06_response(8, d6, d6);
  EXPECT_EQ(r6.type, ResponseType::CONFIG_INFO_06_RESPONSE);
  EXPECT_EQ(r6.data, (Record{{"device_id", 8},
                             {"cold_dt", 4},
                             {"plus_t", 2},
                             {"cold_dt_ms", 100},
                             {"plus_t_ms", 50},
                             {"protect_blast_dt", 4},
                             {"protect_cmd_plus", 2},
                             {"reserved1", -1},
                             {"reserved2", 1},
                             {"reserved3", -32768}}));

  const Bytes frame = std_frame("A0 00 00 00", "05 01 02 03 04 05 06 07");
  // The generic parser takes device and index from its caller; result is data byte 0, and the data
  // bytes are kept whole as binary.
  const Response g = P::_parse_config_response(0, 0, std::span(frame).subspan(8, 8), frame);
  EXPECT_EQ(g.type, ResponseType::CONFIG_RESPONSE);
  EXPECT_THAT(keys_of(g.data), ElementsAre("device_id", "config_index", "result", "raw_data"));
  EXPECT_EQ(g.data["result"], 5);
  EXPECT_EQ(static_cast<const Bytes&>(g.data["raw_data"].get_binary()), hex("05 01 02 03 04 05 06 07"));
  EXPECT_EQ(g.raw_data, frame);
  // With no data bytes, the result is 0 and raw_data is an empty binary; there is no error.
  const Response empty = P::_parse_config_response(2, 9, {}, frame);
  EXPECT_EQ(empty.data["result"], 0);
  EXPECT_EQ(empty.data["device_id"], 2);
  EXPECT_EQ(empty.data["config_index"], 9);
  EXPECT_TRUE(empty.data["raw_data"].get_binary().empty());
}

TEST(MotorReplyParsers, ShortDataIsAnErrorNotAnOverread) {
  const Bytes seven(7, 0);
  // Seven bytes is one short of the eight that every information reply reads.
  EXPECT_THROW(P::_parse_config_info_01_response(1, seven, seven), std::out_of_range);
  EXPECT_THROW(P::_parse_config_info_02_response(1, seven, seven), std::out_of_range);
  EXPECT_THROW(P::_parse_config_info_03_response(1, seven, seven), std::out_of_range);
  EXPECT_THROW(P::_parse_config_info_04_response(1, seven, seven), std::out_of_range);
  EXPECT_THROW(P::_parse_config_info_05_response(1, seven, seven), std::out_of_range);
  // Only the data span's length matters: information 06 with empty data throws even though the
  // frame has 7 bytes.
  EXPECT_THROW(P::_parse_config_info_06_response(1, {}, seven), std::out_of_range);
  // Bytes past the eighth are ignored.
  const Bytes nine = hex("00 00 64 32 00 00 00 00 FF");
  EXPECT_EQ(P::_parse_config_info_01_response(1, nine, nine).data["soft_version"], "v1.0.0");
}

// ------------------------------------------------------------------------------------------
// Configuration payload builders

struct PayloadCase {
  // The action's text value, its arguments, and the expected 8 payload bytes as hex.
  std::string config_type;
  Record data;
  std::string payload;
};

TEST(MotorPayloadBuilders, SetPayloads) {
  // The guard byte values come from the codec constants, so the expected reboot and flash payloads
  // are formatted from them.
  const auto k0 = P::REBOOT_KEY_0;
  const auto k1 = P::REBOOT_KEY_1;
  const auto kf = P::UART_WRITE_FLASH_KEY;
  // Layout: byte 0 is the device (1 when absent), byte 1 the action code, bytes 4-5 the value
  // little-endian. Reals truncate toward zero: 300.7 → 300 (2C 01), -300.7 → -300 (D4 FE), device
  // 7.9 → 7. set_id sends new_id × 128: 5 → 640 = 80 02, 254 → 32512 = 00 7F, and a missing new_id
  // counts as 1 (80 00). A missing baud level defaults to 1 and a missing control mode to 2.
  // Reboot puts its two guard bytes in bytes 2-3, and write_flash its one guard byte in byte 4.
  const std::vector<PayloadCase> cases{
      {"config_set_pos_kp", {{"device_id", 2}, {"kp", 300}}, "02 08 00 00 2C 01 00 00"},
      {"config_set_pos_kp", {{"device_id", 2}, {"kp", 300.7}}, "02 08 00 00 2C 01 00 00"},
      {"config_set_pos_kp", {{"device_id", 2}, {"kp", -300.7}}, "02 08 00 00 D4 FE 00 00"},
      {"config_set_id", {{"device_id", 1}, {"new_id", 5}}, "01 04 00 00 80 02 00 00"},
      {"config_set_id", {{"device_id", 1}, {"new_id", 254}}, "01 04 00 00 00 7F 00 00"},
      {"config_set_id", {{"device_id", 1}}, "01 04 00 00 80 00 00 00"},
      {"config_max_cur", {{"max_cur", 65535}}, "01 12 00 00 FF FF 00 00"},
      {"config_max_cur", {{"max_cur", 32768}}, "01 12 00 00 00 80 00 00"},
      {"config_set_pos_kp", {{"kp", -32768}}, "01 08 00 00 00 80 00 00"},
      {"config_set_pos_kp", {{"kp", 32767}}, "01 08 00 00 FF 7F 00 00"},
      {"config_baud_rate", Record::object(), "01 0F 00 00 01 00 00 00"},
      {"config_baud_rate", Record(), "01 0F 00 00 01 00 00 00"},  // a null record has no keys
      {"config_ctrl_mode_sw", Record::object(), "01 07 00 00 02 00 00 00"},
      {"config_ctrl_mode_sw", {{"mode", 0}}, "01 07 00 00 00 00 00 00"},
      {"config_set_pos_kd", {{"kd", 1}}, "01 09 00 00 01 00 00 00"},
      {"config_set_spd_kp", {{"kp", 2}}, "01 0A 00 00 02 00 00 00"},
      {"config_set_spd_ki", {{"ki", 3}}, "01 0B 00 00 03 00 00 00"},
      {"config_pos_lpf_lv", {{"level", 5}}, "01 10 00 00 05 00 00 00"},
      {"config_protect_cur_limit", {{"limit_cur", 4}}, "01 13 00 00 04 00 00 00"},
      {"config_protect_cur_lv1", {{"lv1_cur", 5}}, "01 14 00 00 05 00 00 00"},
      {"config_cur_lv1_delay", {{"delay", 6}}, "01 15 00 00 06 00 00 00"},
      {"config_recv_cur", {{"recv_cur", 7}}, "01 16 00 00 07 00 00 00"},
      {"config_cur_recv_win", {{"window", 8}}, "01 17 00 00 08 00 00 00"},
      {"config_cold_time", {{"device_id", 1}, {"cold_time", 40}}, "01 1A 00 00 28 00 00 00"},
      {"config_cold_time", {{"cold_time", 255}}, "01 1A 00 00 FF 00 00 00"},
      {"config_plus_time", {{"plus_time", 9}}, "01 1B 00 00 09 00 00 00"},
      {"config_reboot", {{"device_id", 3}}, fmt::format("03 00 {:02X} {:02X} 00 00 00 00", k0, k1)},
      {"config_write_flash", {{"device_id", 3}}, fmt::format("03 0D 00 00 {:02X} 00 00 00", kf)},
      {"config_update_fin_zero", {{"device_id", 4}, {"kp", 9}, {"mode", 1}}, "04 03 00 00 00 00 00 00"},
      {"config_update_enc_zero", {{"device_id", 4}, {"level", 3}}, "04 05 00 00 00 00 00 00"},
      {"config_comm_silent", {{"device_id", 4}, {"new_id", 7}}, "04 06 00 00 00 00 00 00"},
      {"config_read_flash", {{"device_id", 4}, {"max_cur", 7}}, "04 0E 00 00 00 00 00 00"},
      {"config_reboot", {{"device_id", 255}}, fmt::format("FF 00 {:02X} {:02X} 00 00 00 00", k0, k1)},
      {"config_read_flash", {{"device_id", 0}}, "00 0E 00 00 00 00 00 00"},
      {"config_read_flash", {{"device_id", 7.9}}, "07 0E 00 00 00 00 00 00"},
      // Texts that name no configuration action.
      {"", {{"device_id", 3}}, "00 00 00 00 00 00 00 00"},
      {"config_rebot", {{"device_id", 3}}, "00 00 00 00 00 00 00 00"},
      {"CONFIG_REBOOT", {{"device_id", 3}}, "00 00 00 00 00 00 00 00"},
      {"config_info_01_r", {{"device_id", 3}}, "00 00 00 00 00 00 00 00"},
  };
  // Actions without a parameter ignore extra keys. Texts that name no set action, information
  // reads included, give eight zero bytes (device id too) rather than an error.
  for (const auto& c : cases) {
    EXPECT_EQ(P::_build_config_set_data(c.config_type, c.data), hex(c.payload))
        << c.config_type << " " << c.data.dump();
  }
}

TEST(MotorPayloadBuilders, GetPayloads) {
  // A read request holds only the device id and the information code (1, 2, 12, 17, 24, 25 for
  // 01-06). Extra keys are ignored, a missing device is 1, and set actions or unknown codes give
  // eight zeros.
  const std::vector<PayloadCase> cases{
      {"config_info_01_r", {{"device_id", 2}}, "02 01 00 00 00 00 00 00"},
      {"config_info_02_r", {{"device_id", 2}, {"kp", 5}}, "02 02 00 00 00 00 00 00"},
      {"config_info_03_r", {{"device_id", 7}}, "07 0C 00 00 00 00 00 00"},
      {"config_info_04_r", {{"device_id", 255}}, "FF 11 00 00 00 00 00 00"},
      {"config_info_05_r", {{"device_id", 0}}, "00 18 00 00 00 00 00 00"},
      {"config_info_06_r", Record::object(), "01 19 00 00 00 00 00 00"},
      {"config_reboot", {{"device_id", 2}}, "00 00 00 00 00 00 00 00"},
      {"config_info_07_r", {{"device_id", 2}}, "00 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P::_build_config_get_data(c.config_type, c.data), hex(c.payload)) << c.config_type;
  }
}

TEST(MotorPayloadBuilders, RangeAndTypeErrors) {
  struct ErrorCase {
    std::string config_type;
    Record data;
    std::string message;
  };
  // Byte fields refuse out-of-range values with the converter's own texts, prefixed by the field
  // name.
  const std::string too_large = "value too large to convert to unsigned char";
  const std::string negative = "can't convert negative value to unsigned char";
  // Values far out of range (the largest uint64, 1e300) are reported as too large, just like 256;
  // infinity has its own text.
  const std::vector<ErrorCase> overflows{
      {"config_read_flash", {{"device_id", 256}}, "device_id: " + too_large},
      {"config_read_flash", {{"device_id", -1}}, "device_id: " + negative},
      {"config_info_01_r", {{"device_id", 256}}, "device_id: " + too_large},
      {"config_info_06_r", {{"device_id", -1}}, "device_id: " + negative},
      {"config_cold_time", {{"cold_time", 300}}, "cold_time: " + too_large},
      {"config_plus_time", {{"plus_time", -1}}, "plus_time: " + negative},
      {"config_baud_rate", {{"baud_level", 256}}, "baud_level: " + too_large},
      {"config_pos_lpf_lv", {{"level", -2}}, "level: " + negative},
      {"config_ctrl_mode_sw", {{"mode", 1000}}, "mode: " + too_large},
      {"config_set_id", {{"new_id", 256}}, "new_id: " + too_large},
      {"config_set_id", {{"new_id", 512}}, "new_id: " + too_large},
      {"config_set_id", {{"new_id", -1}}, "new_id: " + negative},
      {"config_read_flash", {{"device_id", std::numeric_limits<std::uint64_t>::max()}}, "device_id: " + too_large},
      {"config_read_flash", {{"device_id", 1e300}}, "device_id: " + too_large},
      {"config_cold_time",
       {{"cold_time", std::numeric_limits<double>::infinity()}},
       "cold_time: cannot convert float infinity to integer"},
  };
  for (const auto& c : overflows) {
    const auto build = [&] {
      // Texts starting with config_info_ go to the read builder, and all others to the set
      // builder.
      if (c.config_type.rfind("config_info_", 0) == 0) return P::_build_config_get_data(c.config_type, c.data);
      return P::_build_config_set_data(c.config_type, c.data);
    };
    // Each range failure is an overflow_error, and its text names the field first.
    EXPECT_THROW(build(), std::overflow_error) << c.config_type << " " << c.data.dump();
    EXPECT_EQ(error_text(build), c.message) << c.config_type << " " << c.data.dump();
  }
  // The device ID is written (and checked) before the parameter.
  EXPECT_EQ(error_text([] {
              P::_build_config_set_data("config_cold_time", {{"device_id", -1}, {"cold_time", 300}});
            }),
            "device_id: " + negative);

  // Text, binary and null values are TypeErrors; new_id refuses even the real 5.0, while device_id
  // and kp accept reals and truncate them.
  const std::vector<std::pair<std::string, Record>> type_errors{
      {"config_read_flash", {{"device_id", "3"}}},    {"config_cold_time", {{"cold_time", Record::binary({1})}}},
      {"config_cold_time", {{"cold_time", nullptr}}}, {"config_max_cur", {{"max_cur", "10"}}},
      {"config_set_id", {{"new_id", 5.0}}},
  };
  for (const auto& [config_type, data] : type_errors) {
    EXPECT_THROW(P::_build_config_set_data(config_type, data), hand::core::TypeError) << data.dump();
  }
  EXPECT_EQ(error_text([] {
              P::_build_config_set_data("config_read_flash", {{"device_id", "3"}});
            }),
            "device_id: an integer is required");
  // A record that is not an object, such as an array or a plain string, is also a TypeError.
  EXPECT_THROW(P::_build_config_set_data("config_read_flash", Record::array({1, 2})), hand::core::TypeError);
  EXPECT_THROW(P::_build_config_get_data("config_info_01_r", Record("text")), hand::core::TypeError);
  // NaN in a byte field raises invalid_argument, not the overflow_error that infinity raises.
  EXPECT_THROW(P::_build_config_set_data("config_cold_time", {{"cold_time", std::nan("")}}), std::invalid_argument);
}

// Every refused value names the field it was given for, ahead of the rest of the message:
// the one-byte fields (the converter's overflow text), the 16-bit fields (their range; the
// two proportional gains, both given under the key "kp", by their loop), and values that are
// no integer at all.
TEST(MotorPayloadBuilders, RefusalsNameTheirField) {
  struct Case {
    std::string config_type;
    Record data;
    std::string message;
  };
  const std::string too_large = "value too large to convert to unsigned char";
  const std::string negative = "can't convert negative value to unsigned char";
  // The 16-bit messages give the range and the refused value as written; NaN and text get the
  // converter's and the type check's texts after the field name.
  const std::vector<Case> cases{
      {"config_cold_time", {{"cold_time", -1}}, "cold_time: " + negative},
      {"config_cold_time", {{"cold_time", 256}}, "cold_time: " + too_large},
      {"config_plus_time", {{"plus_time", -1}}, "plus_time: " + negative},
      {"config_plus_time", {{"plus_time", 256}}, "plus_time: " + too_large},
      {"config_ctrl_mode_sw", {{"mode", 1000}}, "mode: " + too_large},
      {"config_baud_rate", {{"baud_level", -1}}, "baud_level: " + negative},
      {"config_pos_lpf_lv", {{"level", 256}}, "level: " + too_large},
      {"config_set_id", {{"new_id", 256}}, "new_id: " + too_large},
      {"config_read_flash", {{"device_id", 256}}, "device_id: " + too_large},
      {"config_info_01_r", {{"device_id", -1}}, "device_id: " + negative},
      {"config_set_pos_kp", {{"kp", 40000}}, "pos_kp out of range (-32768..32767): 40000"},
      {"config_set_spd_kp", {{"kp", -40000}}, "spd_kp out of range (-32768..32767): -40000"},
      {"config_set_pos_kd", {{"kd", 40000}}, "kd out of range (-32768..32767): 40000"},
      {"config_max_cur", {{"max_cur", -1}}, "max_cur out of range (0..65535): -1"},
      {"config_cold_time",
       {{"cold_time", std::numeric_limits<double>::infinity()}},
       "cold_time: cannot convert float infinity to integer"},
      {"config_max_cur", {{"max_cur", std::nan("")}}, "max_cur: cannot convert float NaN to integer"},
      {"config_plus_time", {{"plus_time", "3"}}, "plus_time: an integer is required"},
      {"config_set_id", {{"new_id", 5.0}}, "new_id: an integer is required"},
  };
  for (const auto& c : cases) {
    const auto build = [&] {
      if (c.config_type.rfind("config_info_", 0) == 0) return P::_build_config_get_data(c.config_type, c.data);
      return P::_build_config_set_data(c.config_type, c.data);
    };
    EXPECT_EQ(error_text(build), c.message) << c.config_type << " " << c.data.dump();
  }
}

// Every 16-bit setting takes exactly the values its information reply reads back: unsigned
// 0..65535 for currents, delays and windows, signed -32768..32767 for the gains. A value
// outside is refused (it would wrap: a current limit of -1 would read back as 65535 counts,
// 11.25 A), with the field's name in the message.
TEST(MotorPayloadBuilders, SixteenBitSettingsTakeWhatTheirReplyReadsBack) {
  using Parser = Response (*)(int, std::span<const std::uint8_t>, std::span<const std::uint8_t>);
  // One 16-bit setting: the action and key that send it, the accepted range, and where its
  // information reply reads it back (parser, data offset, key). field is the name its refusals
  // use.
  struct Field {
    std::string config_type;
    std::string key;
    std::int64_t lowest, highest;
    Parser reply;
    std::size_t reply_offset;
    std::string reply_key;
    std::string field;  // in refusals
  };
  // Offsets follow the reply layouts: information 03 holds the four gains at 0, 2, 4 and 6,
  // information 04 the two currents at 4 and 6, and information 05 its four fields at 0, 2, 4 and
  // 6.
  const std::vector<Field> fields{
      {"config_set_pos_kp", "kp", -32768, 32767, &P::_parse_config_info_03_response, 0, "pos_kp", "pos_kp"},
      {"config_set_pos_kd", "kd", -32768, 32767, &P::_parse_config_info_03_response, 2, "pos_kd", "kd"},
      {"config_set_spd_kp", "kp", -32768, 32767, &P::_parse_config_info_03_response, 4, "spd_kp", "spd_kp"},
      {"config_set_spd_ki", "ki", -32768, 32767, &P::_parse_config_info_03_response, 6, "spd_ki", "ki"},
      {"config_max_cur", "max_cur", 0, 65535, &P::_parse_config_info_04_response, 4, "max_current", "max_cur"},
      {"config_protect_cur_limit", "limit_cur", 0, 65535, &P::_parse_config_info_04_response, 6, "protect_limit_cur",
       "limit_cur"},
      {"config_protect_cur_lv1", "lv1_cur", 0, 65535, &P::_parse_config_info_05_response, 0, "protect_cur_lv1",
       "lv1_cur"},
      {"config_cur_lv1_delay", "delay", 0, 65535, &P::_parse_config_info_05_response, 2, "protect_delay_lv1", "delay"},
      {"config_recv_cur", "recv_cur", 0, 65535, &P::_parse_config_info_05_response, 4, "recv_cur", "recv_cur"},
      {"config_cur_recv_win", "window", 0, 65535, &P::_parse_config_info_05_response, 6, "recover_delay", "window"},
  };
  for (const auto& f : fields) {
    // SCOPED_TRACE adds the action's name to every failure inside this loop body.
    SCOPED_TRACE(f.config_type);
    // Accepted values come back unchanged from the reply that reports the setting.
    for (const std::int64_t value :
         {f.lowest, f.lowest + 1, std::int64_t{0}, std::int64_t{300}, f.highest - 1, f.highest}) {
      // The value travels in payload bytes 4-5. Copied to the field's offset in an otherwise zero
      // reply, it must parse back to the same number; for example, -32768 travels as 00 80.
      const Bytes payload = P::_build_config_set_data(f.config_type, {{"device_id", 3}, {f.key, value}});
      Bytes reply(8, 0);
      reply[f.reply_offset] = payload[4];
      reply[f.reply_offset + 1] = payload[5];
      EXPECT_EQ(f.reply(3, reply, reply).data.at(f.reply_key), value);
    }
    // Values the reply cannot report are refused, naming the field and its range.
    const std::string range = fmt::format("({}..{})", f.lowest, f.highest);
    // Each of these is refused: one past each end, 40000 past each end, and the reals 1e9 and
    // -1e12. The message ends with the value's JSON text, as in max_cur out of range (0..65535):
    // -1.
    for (const Record& value : {Record(f.lowest - 1), Record(f.highest + 1), Record(f.lowest - 40000),
                                Record(f.highest + 40000), Record(1e9), Record(-1e12)}) {
      const auto build = [&] { P::_build_config_set_data(f.config_type, {{"device_id", 3}, {f.key, value}}); };
      // Refusals here are invalid_argument, unlike the overflow_error of the byte fields.
      EXPECT_THROW(build(), std::invalid_argument) << value.dump();
      EXPECT_EQ(error_text(build), f.field + " out of range " + range + ": " + value.dump());
    }
  }
  // The cases that wrapped before: a negative current limit, a gain above 32767, a negative delay.
  for (const auto& [config_type, data] :
       std::vector<std::pair<std::string, Record>>{{"config_max_cur", {{"max_cur", -1}}},
                                                   {"config_set_pos_kp", {{"kp", 40000}}},
                                                   {"config_cur_lv1_delay", {{"delay", -5}}}}) {
    EXPECT_THROW(P::_build_config_set_data(config_type, data), std::invalid_argument) << config_type;
  }
}

TEST(MotorPayloadBuilders, EveryActionWritesItsCodeAndLeavesBytesSixAndSevenZero) {
  // Every configuration action is built from one record that holds every key with an in-range
  // value.
  int set_kinds = 0;
  int get_kinds = 0;
  for (std::size_t i = 14; i < kCommandTypeTable.size(); ++i) {
    const std::string type(kCommandTypeTable[i].value);
    const Record data{{"device_id", 9},    {"new_id", 200},      {"mode", 1},        {"kp", -2},
                      {"kd", -2},          {"ki", -2},           {"baud_level", 4},  {"level", 5},
                      {"max_cur", 65534},  {"limit_cur", 65534}, {"lv1_cur", 65534}, {"delay", 65534},
                      {"recv_cur", 65534}, {"window", 65534},    {"cold_time", 255}, {"plus_time", 255}};
    // The config_info_ prefix splits the 28 actions into 6 reads and 22 sets.
    const bool info = type.rfind("config_info_", 0) == 0;
    const Bytes payload = info ? P::_build_config_get_data(type, data) : P::_build_config_set_data(type, data);
    ASSERT_EQ(payload.size(), 8u) << type;
    // Device 9 lands in byte 0 for every action, and bytes 6-7 stay zero.
    EXPECT_EQ(payload[0], 9) << type;
    EXPECT_EQ(payload[6], 0) << type;
    EXPECT_EQ(payload[7], 0) << type;
    // The other builder knows nothing of this kind.
    const Bytes other = info ? P::_build_config_set_data(type, data) : P::_build_config_get_data(type, data);
    EXPECT_EQ(other, Bytes(8, 0)) << type;
    (info ? get_kinds : set_kinds) += 1;
  }
  // 22 + 6 = 28, which is all the configuration members.
  EXPECT_EQ(set_kinds, 22);
  EXPECT_EQ(get_kinds, 6);
}

TEST(MotorPayloadBuilders, GuardBytesCanBeGivenByTheDriver) {
  // Guard bytes given by the driver replace the codec constants: the reboot keys go to bytes 2-3
  // and the flash key to byte 4.
  const ConfigGuardBytes guard{.reboot_key_0 = 0x12, .reboot_key_1 = 0x34, .uart_write_flash_key = 0x56};
  EXPECT_EQ(P::_build_config_set_data("config_reboot", {{"device_id", 3}}, guard), hex("03 00 12 34 00 00 00 00"));
  EXPECT_EQ(P::_build_config_set_data("config_write_flash", {{"device_id", 3}}, guard), hex("03 0D 00 00 56 00 00 00"));
  // A default-constructed guard holds the codec constants, so calls that pass no guard get the
  // same payloads.
  const ConfigGuardBytes defaults;
  EXPECT_EQ(defaults.reboot_key_0, P::REBOOT_KEY_0);
  EXPECT_EQ(defaults.reboot_key_1, P::REBOOT_KEY_1);
  EXPECT_EQ(defaults.uart_write_flash_key, P::UART_WRITE_FLASH_KEY);
}

// A configuration request and a reply built with the same codec travel the full path:
// payload -> frame -> parser.
TEST(MotorCodecRoundTrip, InformationReadAndReply) {
  // Payload byte 0 is device 12 and byte 1 is information code 2.
  const Bytes payload = P::_build_config_get_data("config_info_02_r", {{"device_id", 12}});
  const Bytes request = P::_build_frame(P::CONFIG_FUNC_ID, payload);
  // A request is a full 20-byte standard frame.
  EXPECT_EQ(request.size(), P::STD_FRAME_LEN);
  // The motor answers on an identifier carrying the information code and its own ID.
  const std::uint32_t reply_id = (static_cast<std::uint32_t>(payload[1]) << 16) | (payload[0] << 8);
  // These read back below as 16, 32, 48, and 256 over 128 = 2.0.
  const Bytes reply = P::_build_frame(reply_id, hex("10 00 20 00 30 00 00 01"));
  const auto out = P::_parse_single_frame(reply);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, ResponseType::CONFIG_INFO_02_RESPONSE);
  EXPECT_EQ(out[0].data["device_id"], 12);
  EXPECT_EQ(out[0].data["d_cur_raw"], 16);
  EXPECT_EQ(out[0].data["q_cur_raw"], 32);
  EXPECT_EQ(out[0].data["speed_raw"], 48);
  EXPECT_EQ(out[0].data["angle_fb"].get<double>(), 2.0);
}

}  // namespace
