// The CAN bus exerciser's command line: defaults, accepted forms, refusals with their exact
// messages, and Python's argparse (Debian's /usr/bin/python3) as the oracle for the help,
// the usage and the refusals that both parsers make. Also the fixed test frames against
// binascii.crc_hqx.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hand/can_utils/yantle.hpp"
#include "hand/core/record.hpp"
#include "hand/core/text.hpp"
#include "tests/support/python_oracle.hpp"

namespace yantle = hand::can_utils::yantle;
using yantle::Args;
using yantle::detail::parse_args;

// An empty argument list must give a parsed Args carrying every default and print nothing on
// either stream. These defaults are the same ones the argparse script below declares, so changing
// a default means changing both.
TEST(YantleOptions, DefaultsWithoutArguments) {
  const auto result = parse_args({});
  ASSERT_TRUE(result.args.has_value());
  const Args& a = *result.args;
  EXPECT_EQ(a.channel, "COM6");
  EXPECT_EQ(a.tty_baudrate, 921600u);
  EXPECT_EQ(a.arbitration_bitrate, 1000000);
  EXPECT_EQ(a.data_bitrate, 2000000);
  EXPECT_EQ(a.mode, "canfd");
  EXPECT_EQ(a.receive_after_send, 1.0);
  EXPECT_FALSE(a.no_feedback);
  EXPECT_EQ(a.slcan_backend, "native");
  EXPECT_FALSE(a.verbose);
  EXPECT_TRUE(result.out.empty());
  EXPECT_TRUE(result.err.empty());
}

// Each expected Args names only the fields its command line changes. Designated initializers leave
// the rest at Args' own member defaults, so comparing whole structs also checks that no other
// field moved. That works only while those member defaults equal the parser's defaults.
TEST(YantleOptions, AcceptedForms) {
  struct Case {
    std::vector<std::string> argv;
    Args expected;
  };
  // Python's int() and float() rules apply: surrounding spaces and single underscores are allowed
  // (" 115_200 " gives 115200, "1_0" gives 10.0), and a leading "+" is accepted. A value that
  // looks like a negative number ("-5") is taken as a value. A unique prefix such as "--chan" or
  // "--no" selects its option. A repeated store_true flag ("-vv") stays true.
  const std::vector<Case> cases = {
      {{"--channel", "/dev/ttyUSB0"}, {.channel = "/dev/ttyUSB0"}},
      {{"--channel=/dev/ttyACM1"}, {.channel = "/dev/ttyACM1"}},
      {{"--chan", "COM3"}, {.channel = "COM3"}},  // unique prefix
      {{"--channel", "-5"}, {.channel = "-5"}},   // negative numbers are values
      {{"--channel="}, {.channel = ""}},
      {{"--tty-baudrate", " 115_200 "}, {.tty_baudrate = 115200}},  // Python's int()
      {{"--tty-baudrate", "+4294967295"}, {.tty_baudrate = 4294967295u}},
      {{"--arbitration-bitrate", "500000"}, {.arbitration_bitrate = 500000}},
      {{"--arbitration-bitrate", "-1"}, {.arbitration_bitrate = -1}},
      {{"--data-bitrate=5000000"}, {.data_bitrate = 5000000}},
      {{"--mode", "can"}, {.mode = "can"}},
      {{"--mode", "can", "--mode", "canfd"}, {.mode = "canfd"}},  // the last one wins
      {{"--receive-after-send", "0"}, {.receive_after_send = 0.0}},
      {{"--receive-after-send", "0.25"}, {.receive_after_send = 0.25}},
      {{"--receive-after-send", "1e-3"}, {.receive_after_send = 0.001}},
      {{"--receive-after-send", ".5"}, {.receive_after_send = 0.5}},
      {{"--receive-after-send", "1_0"}, {.receive_after_send = 10.0}},
      {{"--rec", "2"}, {.receive_after_send = 2.0}},
      {{"--no-feedback"}, {.no_feedback = true}},
      {{"--no"}, {.no_feedback = true}},
      {{"--slcan-backend", "protocol"}, {.slcan_backend = "protocol"}},
      {{"-v"}, {.verbose = true}},
      {{"-vv"}, {.verbose = true}},
      {{"--verbose"}, {.verbose = true}},
      {{"--mode", "can", "-v", "--no-feedback", "--slcan-backend", "native", "--channel", "/dev/pts/9"},
       {.channel = "/dev/pts/9", .mode = "can", .no_feedback = true, .verbose = true}},
  };
  for (const auto& c : cases) {
    const auto result = parse_args(c.argv);
    // ASSERT because the next line dereferences the optional; the parser's error text is streamed
    // so a refused case shows why.
    ASSERT_TRUE(result.args.has_value()) << ::testing::PrintToString(c.argv) << "\n" << result.err;
    EXPECT_EQ(*result.args, c.expected) << ::testing::PrintToString(c.argv);
  }
}

// Each refusal yields no Args, status 2 and an empty stdout. Stderr must hold exactly the usage
// text, then "yantle: error: ", the message and a newline, which is argparse's layout.
TEST(YantleOptions, RefusalsPrintUsageAndErrorAndExitTwo) {
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  };
  // Integers are read in base 10 only, so "0x10" and "1__0" fail. A following option ("--mode") or
  // flag ("-v") is never taken as a value. The range and seconds checks for tty_baudrate
  // (0..2^32-1), the bitrates (32-bit signed) and receive_after_send (0 to 1e9, no NaN or inf) go
  // beyond argparse. That is why they appear here but not in the argparse comparison.
  const std::vector<Case> cases = {
      {{"--mode", "x"}, "argument --mode: invalid choice: 'x' (choose from 'can', 'canfd')"},
      {{"--mode", "CANFD"}, "argument --mode: invalid choice: 'CANFD' (choose from 'can', 'canfd')"},
      {{"--slcan-backend", "c"}, "argument --slcan-backend: invalid choice: 'c' (choose from 'protocol', 'native')"},
      {{"--tty-baudrate", "fast"}, "argument --tty-baudrate: invalid int value: 'fast'"},
      {{"--tty-baudrate", "1.5"}, "argument --tty-baudrate: invalid int value: '1.5'"},
      {{"--data-bitrate", "0x10"}, "argument --data-bitrate: invalid int value: '0x10'"},
      {{"--data-bitrate", "1__0"}, "argument --data-bitrate: invalid int value: '1__0'"},
      {{"--receive-after-send", "soon"}, "argument --receive-after-send: invalid float value: 'soon'"},
      {{"--channel"}, "argument --channel: expected one argument"},
      {{"--channel", "--mode", "can"}, "argument --channel: expected one argument"},
      {{"--mode", "-v"}, "argument --mode: expected one argument"},
      {{"--no-feedback=1"}, "argument --no-feedback: ignored explicit argument '1'"},
      {{"-vx"}, "argument -v/--verbose: ignored explicit argument 'x'"},
      {{"COM7"}, "unrecognized arguments: COM7"},
      {{"--port", "x", "-q"}, "unrecognized arguments: --port x -q"},
      {{"--mode", "can", "--", "--channel"}, "unrecognized arguments: -- --channel"},
      // A value error comes before the unrecognized arguments seen so far.
      {{"extra", "--mode", "bad"}, "argument --mode: invalid choice: 'bad' (choose from 'can', 'canfd')"},
      // Values that the controller's fields cannot hold are refused instead of wrapped.
      {{"--tty-baudrate", "-5"}, "argument --tty-baudrate: value out of range 0..4294967295: '-5'"},
      {{"--tty-baudrate", "4294967296"}, "argument --tty-baudrate: value out of range 0..4294967295: '4294967296'"},
      {{"--arbitration-bitrate", "99999999999999999999999"},
       "argument --arbitration-bitrate: value out of range -2147483648..2147483647: "
       "'99999999999999999999999'"},
      {{"--data-bitrate", "2147483648"},
       "argument --data-bitrate: value out of range -2147483648..2147483647: '2147483648'"},
      // Pauses that cannot be slept are refused before anything runs.
      {{"--receive-after-send", "-1"},
       "argument --receive-after-send: expected a number of seconds from 0 to 1000000000.0, got '-1'"},
      {{"--receive-after-send", "nan"},
       "argument --receive-after-send: expected a number of seconds from 0 to 1000000000.0, got 'nan'"},
      {{"--receive-after-send=inf"},
       "argument --receive-after-send: expected a number of seconds from 0 to 1000000000.0, got 'inf'"},
      {{"--receive-after-send", "1e300"},
       "argument --receive-after-send: expected a number of seconds from 0 to 1000000000.0, got '1e300'"},
      {{"--receive-after-send", "1e999"},
       "argument --receive-after-send: expected a number of seconds from 0 to 1000000000.0, got '1e999'"},
  };
  // The same program name is passed to parse_args below, so the usage prefix in the expected error
  // matches.
  const std::string usage = yantle::detail::usage_text("yantle");
  for (const auto& c : cases) {
    const auto result = parse_args(c.argv, "yantle");
    EXPECT_FALSE(result.args.has_value()) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_TRUE(result.out.empty());
    EXPECT_EQ(result.err, usage + "yantle: error: " + c.error + "\n") << ::testing::PrintToString(c.argv);
  }
}

// Help wins wherever it appears: status 0, help on stdout, nothing on stderr. Later arguments such
// as "--mode bad" are never examined. "-vh" is the bundle -v then -h, and "--he" is a prefix of
// --help.
TEST(YantleOptions, HelpEndsParsingWithStatusZero) {
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{"-h"}, {"--help"}, {"--he"}, {"-vh"}, {"--mode", "can", "--help", "--mode", "bad"}}) {
    const auto result = parse_args(argv, "yantle");
    EXPECT_FALSE(result.args.has_value());
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, yantle::detail::help_text("yantle")) << ::testing::PrintToString(argv);
    EXPECT_TRUE(result.err.empty());
  }
  // A refusal before the help wins.
  EXPECT_EQ(parse_args({"--mode", "bad", "-h"}).exit_status, 2);
  // In these spot checks every option's help starts at column 24. For example, "  --channel
  // CHANNEL" is 19 characters followed by 5 spaces.
  const std::string help = yantle::detail::help_text("yantle");
  EXPECT_THAT(help, ::testing::HasSubstr("\nSLCAN / CANController 测试\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("  --channel CHANNEL     串口名，如 COM6 或 /dev/ttyUSB0\n"));
  EXPECT_THAT(help, ::testing::HasSubstr("  -v, --verbose         DEBUG 日志\n"));
}

// A 70-character name makes "usage: " plus the name 77 characters wide, too long to share a line
// at the 80 columns the oracle script fixes. The options then start on the next line, indented by
// 7 spaces, the length of "usage: ".
TEST(YantleOptions, UsageWrapsLikeArgparseForLongProgramNames) {
  const std::string name(70, 'p');
  const std::string usage = yantle::detail::usage_text(name);
  // The program name alone on the first line, the options below, indented by "usage: ".
  EXPECT_TRUE(usage.starts_with("usage: " + name + "\n       [-h] [--channel CHANNEL]")) << usage;
}

// Python's argparse, configured as the exerciser's options, parses the same command lines:
// the help, the usage, the refusal messages and the parsed values must agree byte for byte.
TEST(YantleOptions, AgreesWithPythonArgparse) {
  // Accepted and refused lines from the tests above, plus forms checked only here ("--verbose=",
  // "-v=1", "-v=", "-hx"). No case goes beyond this parser's extra range limits, since argparse
  // would accept those values.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"-h"},
      {"--channel", "/dev/ttyUSB0", "--tty-baudrate", " 115_200 ", "--mode", "can", "-v"},
      {"--chan=/dev/x", "--rec", "0.5", "--no", "--slcan-backend", "protocol"},
      {"--channel", "-5", "--arbitration-bitrate", "-1", "--data-bitrate=5000000"},
      {"--receive-after-send", "1e-3"},
      {"--receive-after-send", "1_0"},
      {"-vv"},
      {"--mode", "x"},
      {"--slcan-backend", "c"},
      {"--tty-baudrate", "fast"},
      {"--tty-baudrate", "1.5"},
      {"--data-bitrate", "0x10"},
      {"--receive-after-send", "soon"},
      {"--channel"},
      {"--channel", "--mode", "can"},
      {"--no-feedback=1"},
      {"--verbose="},
      {"-v=1"},
      {"-v="},
      {"-hx"},
      {"-vh"},
      {"-vx"},
      {"COM7"},
      {"--port", "x", "-q"},
      {"extra", "--mode", "bad"},
      {"--mode", "can", "--", "--channel"},
  };
  // Setting COLUMNS to 80 makes argparse's wrapping independent of the terminal. Each argv is
  // parsed by a fresh parser. SystemExit is caught, so help and refusals give a status and null
  // values, while a successful parse gives a null status. Results are written as one JSON list in
  // input order.
  const std::string script = R"PY(
import argparse, contextlib, io, json, os, sys
os.environ["COLUMNS"] = "80"
def parser():
    p = argparse.ArgumentParser(prog="yantle", description="SLCAN / CANController 测试")
    p.add_argument("--channel", type=str, default="COM6", help="串口名，如 COM6 或 /dev/ttyUSB0")
    p.add_argument("--tty-baudrate", type=int, default=921600, help="串口波特率")
    p.add_argument("--arbitration-bitrate", type=int, default=1000000, help="CAN 仲裁段波特率")
    p.add_argument("--data-bitrate", type=int, default=2000000, help="CANFD 数据段波特率")
    p.add_argument("--mode", type=str, default="canfd", choices=["can", "canfd"],
                   help="can=经典 CAN 8 字节；canfd=CANFD + 收发双线程示例")
    p.add_argument("--receive-after-send", type=float, default=1.0, help="canfd 模式下发送结束后继续接收的秒数")
    p.add_argument("--no-feedback", action="store_true", help="SLCAN enable_feedback=False，避免等待设备回显导致超时")
    p.add_argument("--slcan-backend", type=str, default="native", choices=["protocol", "native"],
                   help="protocol=使用 SLCAN 协议驱动模块 hand.can_utils.slcan.slcan；native=通过原生绑定 "
                        "SLCANCore 使用原生库 gristen（.dll / .so），需先用构建工具从 SLCAN 驱动的原生源码构建")
    p.add_argument("-v", "--verbose", action="store_true", help="DEBUG 日志")
    return p
results = []
for argv in json.load(sys.stdin):
    out, err = io.StringIO(), io.StringIO()
    status, values = None, None
    with contextlib.redirect_stdout(out), contextlib.redirect_stderr(err):
        try:
            values = vars(parser().parse_args(argv))
        except SystemExit as e:
            status = e.code
    results.append({"status": status, "out": out.getvalue(), "err": err.getvalue(), "values": values})
sys.stdout.write(json.dumps(results))
)PY";
  std::string output;
  // The argv lists go to the script's stdin as JSON. A fatal failure inside run_python ends the
  // test here.
  ASSERT_NO_FATAL_FAILURE(hand::testing::run_python(script, hand::core::Record(cases).dump(), output));
  const auto oracle = hand::core::Record::parse(output);
  // The oracle must answer each case in order, because results are paired with cases by index.
  ASSERT_EQ(oracle.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(::testing::PrintToString(cases[i]));
    const auto& expected = oracle[i];
    const auto result = parse_args(cases[i], "yantle");
    // Both streams are compared byte for byte for every case, including successful parses where
    // both are empty.
    EXPECT_EQ(result.out, expected["out"].get<std::string>());
    EXPECT_EQ(result.err, expected["err"].get<std::string>());
    // Null values mean argparse exited. The C++ parser must then also give no Args and the same
    // status: 0 for help, 2 for a refusal.
    if (expected["values"].is_null()) {
      EXPECT_FALSE(result.args.has_value());
      EXPECT_EQ(result.exit_status, expected["status"].get<int>());
      continue;
    }
    ASSERT_TRUE(result.args.has_value());
    const auto& v = expected["values"];
    const Args& a = *result.args;
    EXPECT_EQ(a.channel, v["channel"].get<std::string>());
    EXPECT_EQ(a.tty_baudrate, v["tty_baudrate"].get<std::int64_t>());
    EXPECT_EQ(a.arbitration_bitrate, v["arbitration_bitrate"].get<std::int64_t>());
    EXPECT_EQ(a.data_bitrate, v["data_bitrate"].get<std::int64_t>());
    EXPECT_EQ(a.mode, v["mode"].get<std::string>());
    // Compared exactly, so the C++ parser must round decimal text such as "1e-3" to the same
    // double as Python's float().
    EXPECT_EQ(a.receive_after_send, v["receive_after_send"].get<double>());
    EXPECT_EQ(a.no_feedback, v["no_feedback"].get<bool>());
    EXPECT_EQ(a.slcan_backend, v["slcan_backend"].get<std::string>());
    EXPECT_EQ(a.verbose, v["verbose"].get<bool>());
  }
}

// The fixed CAN FD frames carry the CRC-16/CCITT-FALSE that the first family's motor
// driver computes, stored low byte first.
TEST(YantleFrames, CheckBytesAgreeWithBinascii) {
  // Each input line is "first,second" in hex. crc_hqx with initial value 0xFFFF is
  // CRC-16/CCITT-FALSE. It covers bytes 2..17 of the first frame and bytes 4..15 of the second,
  // and both results are printed in decimal on one line.
  const std::string script = R"PY(
import binascii, sys
for line in sys.stdin.read().split():
    group, std = bytes.fromhex(line.split(",")[0]), bytes.fromhex(line.split(",")[1])
    print(binascii.crc_hqx(group[2:18], 0xFFFF), binascii.crc_hqx(std[4:16], 0xFFFF))
)PY";
  std::string output;
  // One line with an empty separator, so each frame is a contiguous hex string that bytes.fromhex
  // reads.
  const std::string input =
      hand::core::hex_dump(yantle::kCanfdTestData, "") + "," + hand::core::hex_dump(yantle::kCanfdTestData2, "") + "\n";
  ASSERT_NO_FATAL_FAILURE(hand::testing::run_python(script, input, output));
  // The check value is stored low byte first, so bytes 0x5D then 0x7F read as 0x7F5D. The first
  // frame's value sits at 18..19, right after its covered range, and the second's at 16..17.
  const auto stored = [](const auto& frame, std::size_t at) { return frame[at] | (frame[at + 1] << 8); };
  EXPECT_EQ(output, std::to_string(stored(yantle::kCanfdTestData, 18)) + " " +
                        std::to_string(stored(yantle::kCanfdTestData2, 16)) + "\n");
  // The values are pinned so a change to the frame bytes fails here even when the Python run is
  // skipped or agrees with a wrong frame.
  EXPECT_EQ(stored(yantle::kCanfdTestData, 18), 0x7F5D);
  EXPECT_EQ(stored(yantle::kCanfdTestData2, 16), 0xBF4A);
}

TEST(YantleText, ClassicDataListAndErrorKinds) {
  // Python-style list of hex() strings: lowercase, no zero padding, so 0x00 prints as '0x0' and
  // 0x0A as '0xa'.
  EXPECT_EQ(yantle::detail::hex_list_text({0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}),
            "['0x11', '0x22', '0x33', '0x44', '0x55', '0x66', '0x77', '0x88']");
  EXPECT_EQ(yantle::detail::hex_list_text({0x00, 0x0A, 0xFF}), "['0x0', '0xa', '0xff']");
  // describe_error prefixes a kind name: CANConnectionError for the controller's connection error,
  // ValueError for std::invalid_argument.
  EXPECT_EQ(yantle::detail::describe_error(hand::can_utils::tavisk::CANConnectionError("gone")),
            "CANConnectionError: gone");
  EXPECT_EQ(yantle::detail::describe_error(std::invalid_argument("bad")), "ValueError: bad");
}
