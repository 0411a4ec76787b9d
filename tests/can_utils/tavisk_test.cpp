// Tests of the CAN controller's vocabulary, its option mapping and the SLCAN box, with an
// in-process driver that records what the box asks of it.

#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/tavisk.hpp"
#include "tests/support/log_capture.hpp"

namespace tavisk = hand::can_utils::tavisk;
namespace slcan = hand::can_utils::slcan;
using hand::core::Bytes;
using tavisk::CAN_BOX_TYPE;
using tavisk::CANConnectionError;
using tavisk::CANController;
using tavisk::CANControllerOptions;
using tavisk::RecvCanFrame;
using tavisk::SLCANBackend;
using ::testing::ElementsAre;

namespace {

// ---- A recording driver ------------------------------------------------------------------

struct SentFrame {
  // The arguments of one send_frame call, kept in call order. The payload is copied out of the
  // span, so it stays valid after the caller's buffer is gone. The driver's last, unnamed optional
  // argument is not kept.
  std::uint32_t id;
  Bytes data;
  bool extended;
  bool remote;
  bool is_fd;
  bool brs;
};

// Shared by the test, by the factory in fake_seams and by every FakeDriver built from it. A test
// can therefore read what the box asked of its driver even though the controller owns that driver.
struct FakeState {
  // backend and options are written only when a box builds its driver. An options.port that is
  // still empty shows that no driver was built.
  SLCANBackend backend = SLCANBackend::PROTOCOL;
  slcan::DriverOptions options;
  // Names of the driver methods in the order they were called. make() clears this list after
  // setting up, but it does not clear sent.
  std::vector<std::string> calls;
  std::vector<SentFrame> sent;
  // Handed out one frame per receive_frame call, front first. An empty queue gives std::nullopt.
  std::deque<slcan::DriverFrame> incoming;
  // When set, connect() throws std::runtime_error with exactly this text.
  std::optional<std::string> connect_error;
  // Starts at -99.0, a value no test passes. Comparing it with std::nullopt therefore proves that
  // receive_frame was called with no time-out, not that it was never called.
  std::optional<double> last_timeout = -99.0;
};

// Records each call in the shared state and otherwise only tracks a connected flag. Only connect
// and disconnect change that flag.
class FakeDriver final : public slcan::Driver {
 public:
  explicit FakeDriver(std::shared_ptr<FakeState> state) : state_(std::move(state)) {}
  void connect() override {
    state_->calls.push_back("connect");
    // Throws before connected_ is set, so the flag keeps whatever value it had before this call.
    if (state_->connect_error) throw std::runtime_error(*state_->connect_error);
    connected_ = true;
  }
  // Recorded even when the driver was never connected, which the close tests rely on to count
  // disconnect calls.
  void disconnect() noexcept override {
    state_->calls.push_back("disconnect");
    connected_ = false;
  }
  // Does not look at connected_. The refusals the tests expect when the box is not connected must
  // therefore come from the box itself.
  void send_frame(std::uint32_t can_id, std::span<const std::uint8_t> data, bool extended, bool remote, bool is_fd,
                  bool brs, std::optional<int>) override {
    state_->calls.push_back("send_frame");
    state_->sent.push_back({can_id, Bytes(data.begin(), data.end()), extended, remote, is_fd, brs});
  }
  // The time-out is recorded before the queue is looked at, so a call that finds no frame still
  // leaves its time-out visible.
  std::optional<slcan::DriverFrame> receive_frame(std::optional<double> timeout) override {
    state_->calls.push_back("receive_frame");
    state_->last_timeout = timeout;
    if (state_->incoming.empty()) return std::nullopt;
    // Copied out before pop_front, which destroys the queued element.
    slcan::DriverFrame f = state_->incoming.front();
    state_->incoming.pop_front();
    return f;
  }
  bool is_connected() const override { return connected_; }

 private:
  std::shared_ptr<FakeState> state_;
  bool connected_ = false;
};

// The factory captures the shared_ptr by value, so the state outlives each controller. Every call
// overwrites backend and options, so tests see the values given to the most recently built driver.
tavisk::CANControllerSeams fake_seams(const std::shared_ptr<FakeState>& state) {
  tavisk::CANControllerSeams seams;
  seams.slcan_driver = [state](SLCANBackend backend, const slcan::DriverOptions& options) {
    state->backend = backend;
    state->options = options;
    return std::make_unique<FakeDriver>(state);
  };
  return seams;
}

// A controller on an SLCAN box over the recording driver.
struct SlcanFixture : ::testing::Test {
  // One state for all controllers that make() builds in a test. When a test makes two, their sent
  // frames accumulate in the same list unless the test clears it.
  std::shared_ptr<FakeState> state = std::make_shared<FakeState>();

  std::unique_ptr<CANController> make(CANControllerOptions options, bool connect = true) {
    // Any channel that is not text, an integer included, is replaced by a fixed port name, so the
    // driver always gets a text port.
    if (!std::holds_alternative<std::string>(options.channel)) options.channel = "/dev/ttyACM0";
    auto c = std::make_unique<CANController>(options, fake_seams(state));
    if (connect) c->connect();
    // Cleared after connect so that a test's call list starts with its own calls.
    state->calls.clear();
    return c;
  }
};

// Bytes count from 1, e.g. n=3 gives {1,2,3}, so zero padding can never be mistaken for payload.
// Values wrap after 255, but the tests use at most 65 bytes.
Bytes iota_bytes(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
  return b;
}

}  // namespace

// ---- Vocabulary --------------------------------------------------------------------------

TEST(CanBoxType, ValuesNamesAndConversion) {
  // Listed in enum order. The loop checks that each entry's value equals its index, 0 to 7.
  const std::vector<std::pair<CAN_BOX_TYPE, std::string>> table = {{CAN_BOX_TYPE::ZHCX, "ZHCX"},
                                                                   {CAN_BOX_TYPE::ZHCX_FD, "ZHCX_FD"},
                                                                   {CAN_BOX_TYPE::ZLG_CANI, "ZLG_CANI"},
                                                                   {CAN_BOX_TYPE::ZLG_CANII, "ZLG_CANII"},
                                                                   {CAN_BOX_TYPE::ZLG_CAN_EU, "ZLG_CAN_EU"},
                                                                   {CAN_BOX_TYPE::ZLG_CAN_2EU, "ZLG_CAN_2EU"},
                                                                   {CAN_BOX_TYPE::WIFI2CAN, "WIFI2CAN"},
                                                                   {CAN_BOX_TYPE::SLCAN, "SLCAN"}};
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(tavisk::to_value(table[i].first), static_cast<int>(i));
    EXPECT_EQ(tavisk::name(table[i].first), table[i].second);
    EXPECT_EQ(tavisk::can_box_type_from_value(static_cast<int>(i)), table[i].first);
  }
  EXPECT_EQ(tavisk::to_value(CAN_BOX_TYPE::SLCAN), 7);
  // -1 is below the range and 8 and 9 are above it. Each is refused with the exact message built
  // from the number.
  for (int bad : {-1, 8, 9}) {
    try {
      tavisk::can_box_type_from_value(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::to_string(bad) + " is not a valid CAN_BOX_TYPE");
    }
  }
}

TEST(SlcanBackend, ValuesAndAliasSingleName) {
  EXPECT_EQ(tavisk::to_value(SLCANBackend::PROTOCOL), "protocol");
  EXPECT_EQ(tavisk::to_value(SLCANBackend::NATIVE), "native");
  EXPECT_EQ(tavisk::slcan_backend_from_value("native"), SLCANBackend::NATIVE);
  // Unlike normalize_slcan_backend below, this lookup takes only the exact lower-case value.
  EXPECT_THROW(tavisk::slcan_backend_from_value("Native"), std::invalid_argument);
  // Compile-time checks: the single-controller name is the same type, and CANConnectionError can
  // be caught as std::runtime_error.
  static_assert(std::is_same_v<tavisk::SingleCANController, CANController>);
  static_assert(std::is_base_of_v<std::runtime_error, CANConnectionError>);
}

// An unset choice (monostate) means PROTOCOL. Text is trimmed of surrounding white space, Unicode
// spaces included, and matched without regard to case against the names and the aliases listed.
TEST(SlcanBackend, NormalisationAcceptsMembersTextsAndAliases) {
  using tavisk::detail::normalize_slcan_backend;
  EXPECT_EQ(normalize_slcan_backend(std::monostate{}), SLCANBackend::PROTOCOL);
  EXPECT_EQ(normalize_slcan_backend(SLCANBackend::PROTOCOL), SLCANBackend::PROTOCOL);
  EXPECT_EQ(normalize_slcan_backend(SLCANBackend::NATIVE), SLCANBackend::NATIVE);
  const std::vector<std::pair<std::string, SLCANBackend>> accepted = {
      {"protocol", SLCANBackend::PROTOCOL},
      {" PROTOCOL\t", SLCANBackend::PROTOCOL},
      {"proto", SLCANBackend::PROTOCOL},
      {"Proto ", SLCANBackend::PROTOCOL},
      {"native", SLCANBackend::NATIVE},
      {"  NaTiVe  ", SLCANBackend::NATIVE},
      {"c", SLCANBackend::NATIVE},
      {" C\n", SLCANBackend::NATIVE},
      {"core", SLCANBackend::NATIVE},
      {"CORE", SLCANBackend::NATIVE},
      {"gristen", SLCANBackend::NATIVE},
      {"\tGriSten ", SLCANBackend::NATIVE},
      // White space beyond ASCII: ideographic and no-break spaces, as typed in an IME.
      {"\u3000native\u00a0", SLCANBackend::NATIVE},
      {"\u2003Proto\u205f\u3000", SLCANBackend::PROTOCOL}};
  for (const auto& [text, expected] : accepted) {
    EXPECT_EQ(normalize_slcan_backend(text), expected) << "'" << text << "'";
  }
}

// Every refusal carries the whole message, compared exactly. The text is quoted in single quotes
// unless it contains one, in which case double quotes are used, and a non-ASCII space is written
// as an escape.
TEST(SlcanBackend, NormalisationRefusesOtherTextsWithExactMessage) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"", "slcan_backend='' 无效，请使用 'protocol' 或 'native' （别名: c / gristen）"},
      {"serial", "slcan_backend='serial' 无效，请使用 'protocol' 或 'native' （别名: c / gristen）"},
      {" Cpp ", "slcan_backend=' Cpp ' 无效，请使用 'protocol' 或 'native' （别名: c / gristen）"},
      {"it's", "slcan_backend=\"it's\" 无效，请使用 'protocol' 或 'native' （别名: c / gristen）"},
      {"\u3000", "slcan_backend='\\u3000' 无效，请使用 'protocol' 或 'native' （别名: c / gristen）"}};
  for (const auto& [text, message] : refused) {
    try {
      tavisk::detail::normalize_slcan_backend(text);
      ADD_FAILURE() << text;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// Each data byte is printed in decimal followed by a blank, so empty data ends at "data:". len is
// printed as stored and not counted: the third case shows len:8 with a single byte.
TEST(RecvCanFrame, TextFormIsDecimalWithTrailingBlanks) {
  EXPECT_EQ((RecvCanFrame{1234, 2033, 3, 0, 0, {1, 2, 255}}).to_string(),
            "[1234]:ts:1234, id:2033, len:3, eff:0, rtr:0, data:1 2 255 ");
  EXPECT_EQ(RecvCanFrame{}.to_string(), "[0]:ts:0, id:0, len:0, eff:0, rtr:0, data:");
  EXPECT_EQ((RecvCanFrame{-5, 0x1FFFFFFF, 8, 1, 1, {0}}).to_string(),
            "[-5]:ts:-5, id:536870911, len:8, eff:1, rtr:1, data:0 ");
}

// ---- Controller option mapping -------------------------------------------------------------

TEST(ControllerOptions, SlcanChoicesReachTheDriver) {
  // One option set and the values the driver must receive for it.
  struct Case {
    const char* what;
    CANControllerOptions options;
    std::string port;
    std::uint32_t tty;
    int arbitration;
    std::optional<int> data;
    bool feedback;
    SLCANBackend backend;
  };
  // Unstated options fall to 115200 baud and a 1000000 arbitration rate, and the data rate stays
  // unset unless CAN FD is on. An integer channel 6 becomes "COM6". Every case, even one with no
  // box type, ends up on an SLCAN box.
  const std::vector<Case> cases = {
      {"text channel alone", {.channel = "COM6"}, "COM6", 115200, 1000000, std::nullopt, true, SLCANBackend::PROTOCOL},
      {"box type with integer channel",
       {.box_type = CAN_BOX_TYPE::SLCAN, .channel = 6},
       "COM6",
       115200,
       1000000,
       std::nullopt,
       true,
       SLCANBackend::PROTOCOL},
      {"box type from integer 7",
       {.box_type = tavisk::can_box_type_from_value(7), .channel = 3},
       "COM3",
       115200,
       1000000,
       std::nullopt,
       true,
       SLCANBackend::PROTOCOL},
      {"CAN FD passes the data rate",
       {.channel = "/dev/ttyACM0",
        .arbitration_bitrate = 500000,
        .data_bitrate = 2000000,
        .canfd_mode = 1,
        .tty_baudrate = 921600},
       "/dev/ttyACM0",
       921600,
       500000,
       2000000,
       true,
       SLCANBackend::PROTOCOL},
      {"motor driver's settings",
       {.box_type = CAN_BOX_TYPE::SLCAN,
        .channel = "/dev/ttyUSB1",
        .data_bitrate = 2000000,
        .canfd_mode = 1,
        .tty_baudrate = 921600,
        .slcan_backend = "native",
        .enable_feedback = false},
       "/dev/ttyUSB1",
       921600,
       1000000,
       2000000,
       false,
       SLCANBackend::NATIVE},
      {"backend member",
       {.channel = "x", .slcan_backend = SLCANBackend::NATIVE},
       "x",
       115200,
       1000000,
       std::nullopt,
       true,
       SLCANBackend::NATIVE},
      {"mode is ignored for a text channel",
       {.channel = "p", .mode = "CAN"},
       "p",
       115200,
       1000000,
       std::nullopt,
       true,
       SLCANBackend::PROTOCOL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto state = std::make_shared<FakeState>();
    // A fresh state per case, so each case's options come only from its own controller.
    CANController controller(c.options, fake_seams(state));
    EXPECT_EQ(controller.box_type(), CAN_BOX_TYPE::SLCAN);
    ASSERT_NE(controller.slcan_box(), nullptr);
    // An SLCAN controller has no vendor box.
    EXPECT_EQ(controller.vendor_box(), nullptr);
    EXPECT_EQ(state->options.port, c.port);
    EXPECT_EQ(state->options.tty_baudrate, c.tty);
    EXPECT_EQ(state->options.arbitration_bitrate, c.arbitration);
    EXPECT_EQ(state->options.data_bitrate, c.data);
    EXPECT_EQ(state->options.enable_feedback, c.feedback);
    EXPECT_DOUBLE_EQ(state->options.timeout, 1.0);  // never passed: the driver's default
    EXPECT_EQ(state->backend, c.backend);
    EXPECT_EQ(controller.slcan_box()->slcan_backend(), c.backend);
    EXPECT_FALSE(controller.is_connected());
    EXPECT_TRUE(state->calls.empty());  // construction opens nothing
  }
}

// Bad options must throw while the controller is being built, before the driver factory runs.
TEST(ControllerOptions, RefusesUnknownBoxTypeAndBackendBeforeBuildingAnything) {
  auto state = std::make_shared<FakeState>();
  try {
    // 9 lies past the last value, 7, so the cast yields no named member.
    CANController c({.box_type = static_cast<CAN_BOX_TYPE>(9)}, fake_seams(state));
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "9 is not a valid CAN_BOX_TYPE");
  }
  // A text backend outside the accepted names is refused the same way.
  EXPECT_THROW(CANController({.channel = "COM1", .slcan_backend = "serial"}, fake_seams(state)), std::invalid_argument);
  EXPECT_TRUE(state->options.port.empty());  // no driver was built
}

// ---- SLCAN box ----------------------------------------------------------------------------

TEST_F(SlcanFixture, CanfdLengthsArePaddedUpNeverCut) {
  auto c = make({.canfd_mode = 1});
  // Lengths up to 8 pass unchanged. Longer ones round up to the next CAN FD size: 12, 16, 20, 24,
  // 32, 48 or 64. For example, 33 bytes go out as 48, with 15 zero bytes added at the end.
  const std::vector<std::pair<std::size_t, std::size_t>> table = {
      {0, 0},   {1, 1},   {8, 8},   {9, 12},  {10, 12}, {11, 12}, {12, 12}, {13, 16}, {15, 16}, {17, 20},
      {20, 20}, {21, 24}, {25, 32}, {32, 32}, {33, 48}, {40, 48}, {49, 64}, {56, 64}, {63, 64}, {64, 64}};
  for (const auto& [n, sent] : table) {
    state->sent.clear();
    const Bytes payload = iota_bytes(n);
    c->send({payload});
    ASSERT_EQ(state->sent.size(), 1u);
    const Bytes& out = state->sent[0].data;
    ASSERT_EQ(out.size(), sent) << n;
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), out.begin())) << n;
    // Every byte past the payload must be a padding zero.
    EXPECT_TRUE(std::all_of(out.begin() + static_cast<long>(n), out.end(), [](std::uint8_t b) { return b == 0; })) << n;
    EXPECT_TRUE(state->sent[0].is_fd);
  }
  // 65 bytes exceed the largest CAN FD frame and are refused before any send.
  try {
    c->send({iota_bytes(65)});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CANFD mode only supports up to 64 bytes, got 65 bytes");
  }
}

TEST_F(SlcanFixture, ClassicPayloadsAreSentUnchangedUpToEightBytes) {
  auto c = make({});
  c->send({iota_bytes(8)});
  c->send({iota_bytes(3)});
  ASSERT_EQ(state->sent.size(), 2u);
  EXPECT_EQ(state->sent[0].data, iota_bytes(8));
  EXPECT_EQ(state->sent[1].data, iota_bytes(3));
  EXPECT_FALSE(state->sent[0].is_fd);
  try {
    c->send({iota_bytes(9)});
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "CAN mode only supports up to 8 bytes, got 9 bytes");
  }
  // The refused 9-byte frame never reached the driver.
  EXPECT_EQ(state->sent.size(), 2u);
}

// send(payloads, count, extended, ids) sends count frames. A single payload is reused for each
// identifier, and with no identifiers given each frame uses id 1.
TEST_F(SlcanFixture, BatchFallsBackToFirstIdentifierAndPayload) {
  auto c = make({});
  c->send({{0xAA}}, 3, 0, {0x10, 0x11, 0x12});
  c->send({{1}, {2}, {3}}, 3);
  ASSERT_EQ(state->sent.size(), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(state->sent[i].id, 0x10u + i);
    EXPECT_EQ(state->sent[i].data, Bytes{0xAA});
    EXPECT_EQ(state->sent[3 + i].id, 1u);
    EXPECT_EQ(state->sent[3 + i].data, Bytes{static_cast<std::uint8_t>(i + 1)});
  }
  // A failing frame stops the batch; frames before it stay sent.
  state->sent.clear();
  // The 1-byte frame is sent; the 9-byte classic frame then throws, so one frame is recorded.
  EXPECT_THROW(c->send({{1}, iota_bytes(9)}, 3), std::invalid_argument);
  EXPECT_EQ(state->sent.size(), 1u);
  // Nothing to send, or nothing to send with.
  state->sent.clear();
  // A count of 0 with no payloads sends nothing and does not throw. A count of 1 with no payloads
  // throws std::out_of_range.
  c->send({}, 0);
  EXPECT_THROW(c->send({}, 1), std::out_of_range);
  EXPECT_TRUE(state->sent.empty());
}

// With no bit-rate-switch argument, a CAN FD send switches the bit rate, as the first frame shows.
TEST_F(SlcanFixture, FlagsIdentifierWidthAndBitRateSwitch) {
  auto fd = make({.canfd_mode = 1});
  fd->send({{1}}, 1, 1, {0x1FFFFFFF});
  fd->send({{1}}, 1, 0, {0x7FF});
  fd->send({{1}}, 1, 2, {0x123});  // only 1 selects 29-bit identifiers
  fd->send({{1}}, 1, 0, {0x7F0}, false);
  ASSERT_EQ(state->sent.size(), 4u);
  EXPECT_TRUE(state->sent[0].extended);
  EXPECT_FALSE(state->sent[1].extended);
  EXPECT_FALSE(state->sent[2].extended);
  EXPECT_TRUE(state->sent[0].brs);
  EXPECT_FALSE(state->sent[3].brs);
  for (const auto& f : state->sent) EXPECT_FALSE(f.remote);

  // Cleared because the classic controller below writes into the same state.
  state->sent.clear();
  auto classic = make({});
  classic->send({{1}}, 1, 0, {0x10}, true);
  ASSERT_EQ(state->sent.size(), 1u);
  // Classic mode drops the bit-rate switch even when it is asked for.
  EXPECT_FALSE(state->sent[0].brs);  // never in classic mode
  EXPECT_FALSE(state->sent[0].is_fd);
}

// Each identifier is checked against the limit for its width. Because only 1 means extended, the
// width 2 with 0xFFFFFFFF is judged against the standard limit.
TEST_F(SlcanFixture, IdentifiersOutOfRangeAreRefusedBeforeTheDriver) {
  auto c = make({});
  const std::vector<std::tuple<std::uint32_t, int, std::string>> refused = {
      {0x800, 0, "Invalid CAN ID 0x800: a standard identifier must be at most 0x7FF"},
      {0xFFFFFFFF, 2, "Invalid CAN ID 0xFFFFFFFF: a standard identifier must be at most 0x7FF"},
      {0x20000000, 1, "Invalid CAN ID 0x20000000: an extended identifier must be at most 0x1FFFFFFF"}};
  for (const auto& [id, ext, message] : refused) {
    try {
      c->send({{1}}, 1, ext, {id});
      ADD_FAILURE() << id;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  EXPECT_TRUE(state->sent.empty());
}

TEST_F(SlcanFixture, TrafficWhenNotConnectedRaisesBeforeAnyDriverCall) {
  auto c = make({.canfd_mode = 1}, /*connect=*/false);
  auto expect_not_connected = [&](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE();
    } catch (const CANConnectionError& e) {
      EXPECT_STREQ(e.what(), "CAN bus is not connected");
    }
  };
  expect_not_connected([&] { c->send({{1}}); });
  // Even an empty batch is refused when not connected, before the batch is looked at.
  expect_not_connected([&] { c->send({}, 0); });
  expect_not_connected([&] { c->receive(0.1); });
  expect_not_connected([&] { c->test_send(); });
  // None of the refused calls reached the driver.
  EXPECT_TRUE(state->calls.empty());
  c->connect();
  // close() after connect returns the controller to not connected.
  c->close();
  expect_not_connected([&] { c->send({{1}}); });
}

// receive() returns a list of at most one frame per call and passes its time-out to the driver
// unchanged.
TEST_F(SlcanFixture, ReceiveReturnsAtMostOneFrameAndPassesTheTimeout) {
  auto c = make({.canfd_mode = 1});
  EXPECT_TRUE(c->receive().empty());
  EXPECT_EQ(state->last_timeout, std::nullopt);
  // len 13 is kept as given even though the frame carries 20 bytes. The three trailing flags are
  // not part of RecvCanFrame.
  slcan::DriverFrame f1{1700000000123, 0x7F1, 13, 0, 0, iota_bytes(20), true, true, false};
  slcan::DriverFrame f2{5, 0x1234567, 2, 1, 0, {9, 8}};
  state->incoming = {f1, f2};
  EXPECT_THAT(c->receive(0.2), ElementsAre(RecvCanFrame{1700000000123, 0x7F1, 13, 0, 0, iota_bytes(20)}));
  // The time-out 0.2 reached the driver unchanged.
  EXPECT_EQ(state->last_timeout, 0.2);
  EXPECT_THAT(c->receive(1.0), ElementsAre(RecvCanFrame{5, 0x1234567, 2, 1, 0, {9, 8}}));
  // An empty queue gives an empty list, not an error.
  EXPECT_TRUE(c->receive(0.0).empty());
}

// The payloads checked below are the fixed patterns: 12 bytes with a bit-rate switch in CAN FD
// mode, and 8 bytes in classic mode. With a count of 2, the classic call sends two frames to the
// identifier it was given.
TEST_F(SlcanFixture, TestSendPayloadsAndDefaultIdentifier) {
  auto fd = make({.canfd_mode = 1});
  fd->test_send({{7, 7, 7}});
  auto classic = make({});
  classic->test_send({}, 2, 0, {0x100});
  // One CAN FD frame and two classic frames, gathered in the shared state.
  ASSERT_EQ(state->sent.size(), 3u);
  EXPECT_EQ(state->sent[0].id, 0x14u);
  EXPECT_EQ(state->sent[0].data, (Bytes{1, 1, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
  EXPECT_TRUE(state->sent[0].is_fd);
  EXPECT_TRUE(state->sent[0].brs);
  for (int i = 1; i < 3; ++i) {
    EXPECT_EQ(state->sent[i].id, 0x100u);
    EXPECT_EQ(state->sent[i].data, (Bytes{1, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_FALSE(state->sent[i].is_fd);
  }
}

// With an empty identifier list, send uses id 1 and test_send uses 20 (0x14). An explicit false
// for the bit-rate switch is passed to the driver as given.
TEST_F(SlcanFixture, ControllerDefaultsIdentifiersAndForwardsBrs) {
  auto c = make({.canfd_mode = 1});
  c->send({{1}}, 1, 0, {}, false);
  c->test_send({}, 1, 0, {}, false);
  ASSERT_EQ(state->sent.size(), 2u);
  EXPECT_EQ(state->sent[0].id, 1u);
  EXPECT_FALSE(state->sent[0].brs);
  EXPECT_EQ(state->sent[1].id, 20u);
  EXPECT_FALSE(state->sent[1].brs);
}

TEST_F(SlcanFixture, ConnectOnConnectedBoxReconnectsAndCloseAlwaysDisconnects) {
  auto c = make({});
  EXPECT_TRUE(c->is_connected());
  c->connect();
  // Connecting a connected box disconnects first, then connects again.
  EXPECT_THAT(state->calls, ElementsAre("disconnect", "connect"));
  EXPECT_TRUE(c->is_connected());
  state->calls.clear();
  c->close();
  c->close();
  // close() calls disconnect each time, also when the box is already closed.
  EXPECT_THAT(state->calls, ElementsAre("disconnect", "disconnect"));
  EXPECT_FALSE(c->is_connected());

  auto fresh = make({}, /*connect=*/false);
  fresh->close();
  // A box that was never connected still calls disconnect on close.
  EXPECT_THAT(state->calls, ElementsAre("disconnect"));
  EXPECT_FALSE(fresh->is_connected());
}

// A failed driver connect is logged at ERROR level and followed by a disconnect. The error is then
// raised as CANConnectionError carrying the driver's text unchanged.
TEST_F(SlcanFixture, FailedConnectIsLoggedClosedAndRaisedAsConnectionError) {
  auto c = make({}, /*connect=*/false);
  state->connect_error = "Failed to connect: could not open port /dev/ttyACM0";
  hand::testing::LogCapture logs;
  try {
    c->connect();
    ADD_FAILURE();
  } catch (const CANConnectionError& e) {
    EXPECT_STREQ(e.what(), "Failed to connect: could not open port /dev/ttyACM0");
  }
  EXPECT_THAT(state->calls, ElementsAre("connect", "disconnect"));
  EXPECT_FALSE(c->is_connected());
  EXPECT_THAT(logs.lines(), ::testing::Contains("hand.can_utils.tavisk - ERROR - Connection failed: Failed to "
                                                "connect: could not open port /dev/ttyACM0"));
}

// The box passes the data rate to the driver only in CAN FD mode. Without a stated arbitration
// rate it uses 500000, unlike the controller's 1000000.
TEST(SlcanBox, ClassicBoxNeverGivesTheAdapterADataBitRate) {
  for (bool canfd : {false, true}) {
    auto state = std::make_shared<FakeState>();
    tavisk::detail::SLCanBox box({.channel = "COM9", .data_bitrate = 2000000, .canfd_mode = canfd},
                                 fake_seams(state).slcan_driver);
    EXPECT_EQ(box.data_bitrate(), canfd ? std::optional<int>(2000000) : std::nullopt);
    EXPECT_EQ(state->options.data_bitrate, box.data_bitrate());
    EXPECT_EQ(state->options.port, "COM9");
    EXPECT_EQ(state->options.arbitration_bitrate, 500000);  // the box's own default
    EXPECT_EQ(box.slcan_backend(), SLCANBackend::PROTOCOL);
  }
}

// The box on its own (without the controller's close after a failure): a connect that the driver
// refused leaves the box not connected, whether it was connected before or not, and its traffic
// raises before any driver call.
TEST(SlcanBox, AConnectThatTheDriverRefusedLeavesTheBoxNotConnected) {
  // Run once on a fresh box and once on a box that connected successfully before the failing
  // connect.
  for (bool connected_before : {false, true}) {
    SCOPED_TRACE(connected_before ? "connected before" : "fresh box");
    auto state = std::make_shared<FakeState>();
    tavisk::detail::SLCanBox box({.channel = "COM9"}, fake_seams(state).slcan_driver);
    if (connected_before) {
      box.connect();
      ASSERT_TRUE(box.is_connected());
    }
    state->connect_error = "Failed to connect: could not open port COM9";
    state->calls.clear();
    // std::runtime_error matches both the driver's own exception and CANConnectionError, which
    // derives from it.
    EXPECT_THROW(box.connect(), std::runtime_error);
    // Contains, not ElementsAre, so the box may make other driver calls around connect.
    EXPECT_THAT(state->calls, ::testing::Contains("connect"));
    EXPECT_FALSE(box.is_connected());
    state->calls.clear();
    EXPECT_THROW(box.send({{1}}), CANConnectionError);
    EXPECT_THROW(box.receive(0.0), CANConnectionError);
    // Send and receive were refused by the box itself, without calling the driver.
    EXPECT_TRUE(state->calls.empty());
  }
}
