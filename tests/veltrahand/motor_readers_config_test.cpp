// Tests of the motor driver's configuration commands against the simulated motor bus over a
// pseudo-terminal: payloads on the wire and refused values.

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/veltrahand/motor_readers_test_util.hpp"

namespace {

using namespace motor_readers_test;

// =============================================================================================
// Against the simulated motor bus over a pseudo-terminal
// =============================================================================================

// -- configuration commands ----------------------------------------------------------------------

TEST_F(OverBus, ConfigurationPayloadsOnTheWire) {
  // The previous motor is released before its replacement is built, so the new one starts from a
  // command counter of zero and the ids checked below run from _0 upward.
  motor.reset();
  // The two reboot keys end up in bytes 2 and 3 of the reboot payload, and the flash key ends up
  // in byte 4 of the write-flash payload; the expected bytes below depend on these three values.
  motor = make({.reboot_key_0 = 0x12, .reboot_key_1 = 0x34, .uart_write_flash_key = 0xC5});
  // Each row pairs one call with the id prefix it should return, the record it describes and the
  // 8-byte payload expected on the wire.
  struct Case {
    std::function<std::string()> call;
    std::string id_prefix;
    // The record is kept in each row but not checked in this test; only the id and the payload are
    // compared.
    Record data;
    Bytes payload;
  };
  // Every lambda captures this reference, so all the cases go through one motor and share one
  // counter.
  Motor& m = *motor;
  // Payloads are device byte, command byte, two zero bytes, then the value as 16-bit
  // little-endian. For example, 300 = 0x012C gives 0x2C 0x01, and -1 gives 0xFF 0xFF. A device of
  // std::nullopt or 0 is sent as 1. For set_id, the bytes equal new_id shifted left by seven: 5
  // gives 640 = 0x0280.
  const std::vector<Case> cases{
      {[&] { return m.config_set_pos_kp(std::nullopt, 300); },
       "config_set_pos_kp_",
       {{"device_id", 1}, {"kp", 300}},
       {0x01, 0x08, 0, 0, 0x2C, 0x01, 0, 0}},
      {[&] { return m.config_set_pos_kd(4, 7); },
       "config_set_pos_kd_",
       {{"device_id", 4}, {"kd", 7}},
       {0x04, 0x09, 0, 0, 0x07, 0, 0, 0}},
      {[&] { return m.config_set_spd_kp(std::nullopt, 300); },
       "config_set_spd_kp_",
       {{"device_id", 1}, {"kp", 300}},
       {0x01, 0x0A, 0, 0, 0x2C, 0x01, 0, 0}},
      {[&] { return m.config_set_spd_ki(std::nullopt, -1); },
       "config_set_spd_ki_",
       {{"device_id", 1}, {"ki", -1}},
       {0x01, 0x0B, 0, 0, 0xFF, 0xFF, 0, 0}},
      {[&] { return m.config_set_spd_ki(std::nullopt, -32768); },
       "config_set_spd_ki_",
       {{"device_id", 1}, {"ki", -32768}},
       {0x01, 0x0B, 0, 0, 0x00, 0x80, 0, 0}},
      {[&] { return m.config_max_cur(2, 1000); },
       "config_max_cur_",
       {{"device_id", 2}, {"max_cur", 1000}},
       {0x02, 0x12, 0, 0, 0xE8, 0x03, 0, 0}},
      {[&] { return m.config_protect_cur_limit(std::nullopt, 65535); },
       "config_protect_cur_limit_",
       {{"device_id", 1}, {"limit_cur", 65535}},
       {0x01, 0x13, 0, 0, 0xFF, 0xFF, 0, 0}},
      {[&] { return m.config_protect_cur_lv1(3, 12000); },
       "config_protect_cur_lv1_",
       {{"device_id", 3}, {"lv1_cur", 12000}},
       {0x03, 0x14, 0, 0, 0xE0, 0x2E, 0, 0}},
      {[&] { return m.config_cur_lv1_delay(std::nullopt, 500); },
       "config_cur_lv1_delay_",
       {{"device_id", 1}, {"delay", 500}},
       {0x01, 0x15, 0, 0, 0xF4, 0x01, 0, 0}},
      {[&] { return m.config_recv_cur(std::nullopt, 8000); },
       "config_recv_cur_",
       {{"device_id", 1}, {"recv_cur", 8000}},
       {0x01, 0x16, 0, 0, 0x40, 0x1F, 0, 0}},
      {[&] { return m.config_cur_recv_win(0, 500); },
       "config_cur_recv_win_",
       {{"device_id", 1}, {"window", 500}},
       {0x01, 0x17, 0, 0, 0xF4, 0x01, 0, 0}},
      {[&] { return m.config_cold_time(std::nullopt, 40); },
       "config_cold_time_",
       {{"device_id", 1}, {"cold_time", 40}},
       {0x01, 0x1A, 0, 0, 0x28, 0, 0, 0}},
      {[&] { return m.config_plus_time(255, 255); },
       "config_plus_time_",
       {{"device_id", 255}, {"plus_time", 255}},
       {0xFF, 0x1B, 0, 0, 0xFF, 0, 0, 0}},
      {[&] { return m.config_set_id(3, 5); },
       "config_set_id_",
       {{"device_id", 3}, {"new_id", 5}},
       {0x03, 0x04, 0, 0, 0x80, 0x02, 0, 0}},
      {[&] { return m.config_set_id(20, 254); },
       "config_set_id_",
       {{"device_id", 20}, {"new_id", 254}},
       {0x14, 0x04, 0, 0, 0x00, 0x7F, 0, 0}},
      {[&] { return m.config_baud_rate(std::nullopt, 2); },
       "config_baud_rate_",
       {{"device_id", 1}, {"baud_level", 2}},
       {0x01, 0x0F, 0, 0, 0x02, 0, 0, 0}},
      {[&] { return m.config_pos_lpf_lv(6, 5); },
       "config_pos_lpf_lv_",
       {{"device_id", 6}, {"level", 5}},
       {0x06, 0x10, 0, 0, 0x05, 0, 0, 0}},
      {[&] { return m.config_ctrl_mode_sw(std::nullopt, 2); },
       "config_ctrl_mode_sw_",
       {{"device_id", 1}, {"mode", 2}},
       {0x01, 0x07, 0, 0, 0x02, 0, 0, 0}},
      {[&] { return m.config_ctrl_mode_sw(255, 0); },
       "config_ctrl_mode_sw_",
       {{"device_id", 255}, {"mode", 0}},
       {0xFF, 0x07, 0, 0, 0x00, 0, 0, 0}},
      {[&] { return m.config_update_fin_zero(255); },
       "config_update_fin_zero_",
       {{"device_id", 255}},
       {0xFF, 0x03, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_update_enc_zero(); },
       "config_update_enc_zero_",
       {{"device_id", 1}},
       {0x01, 0x05, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_reboot(); }, "config_reboot_", {{"device_id", 1}}, {0x01, 0x00, 0x12, 0x34, 0, 0, 0, 0}},
      {[&] { return m.config_write_flash(7); },
       "config_write_flash_",
       {{"device_id", 7}},
       {0x07, 0x0D, 0, 0, 0xC5, 0, 0, 0}},
      {[&] { return m.config_read_flash(); }, "config_read_flash_", {{"device_id", 1}}, {0x01, 0x0E, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_01(); },
       "config_get_info_01_",
       {{"device_id", 1}},
       {0x01, 0x01, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_02(0); },
       "config_get_info_02_",
       {{"device_id", 1}},
       {0x01, 0x02, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_03(); },
       "config_get_info_03_",
       {{"device_id", 1}},
       {0x01, 0x0C, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_04(2); },
       "config_get_info_04_",
       {{"device_id", 2}},
       {0x02, 0x11, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_05(); },
       "config_get_info_05_",
       {{"device_id", 1}},
       {0x01, 0x18, 0, 0, 0, 0, 0, 0}},
      {[&] { return m.config_get_info_06(255); },
       "config_get_info_06_",
       {{"device_id", 255}},
       {0xFF, 0x19, 0, 0, 0, 0, 0, 0}},
  };
  // Calls are made in vector order, so the number appended to each returned id equals the case
  // index, whatever the command type.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].call(), cases[i].id_prefix + std::to_string(i)) << i;
  }
  // The counter counts queued commands, so it matches the row count only if no call was refused.
  EXPECT_EQ(m.command_counter(), cases.size());
  // Waits for as many frames as commands were sent; a shorter result fails the next assertion
  // before any indexing.
  const auto sent = frames(cases.size());
  ASSERT_EQ(sent.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The failure message shows the payload actually sent, so a mismatch can be read byte by byte
    // against the row's payload.
    EXPECT_EQ(sent[i], MotorProtocol::_build_frame(0xA0, cases[i].payload))
        << cases[i].id_prefix << ": " << hex_dump(payload_of(sent[i]));
  }
  // The documented whole frame of the mode switch, device 1 mode 2.
  const Bytes mode_frame{0x55, 0xAA, 0x00, 0x14, 0xA0, 0, 0, 0, 0x01, 0x07, 0, 0, 0x02, 0, 0, 0, 0x07, 0xF3, 0, 0};
  // Index 17 is the config_ctrl_mode_sw(std::nullopt, 2) row. The frame is 20 bytes long, and 20
  // is the 0x14 in its fourth byte. The 8-byte payload sits between the 0xA0 header group and the
  // four trailing bytes.
  EXPECT_EQ(sent[17], mode_frame);
  // Setting commands and the baud-rate command log different INFO lines; both are checked word for
  // word.
  EXPECT_TRUE(logs.contains(line("INFO", "发送配置设置命令: config_cold_time")));
  EXPECT_TRUE(logs.contains(line("INFO", "执行命令: config_baud_rate")));
  // The motors took the settings: once the replies to the last read are in, the bus has
  // handled every frame before it.
  bool last_read_answered = false;
  // Sending the frames does not mean the simulated motors have applied them, so the test polls for
  // replies with a ten-second limit.
  const auto deadline = Clock::now() + 10s;
  while (!last_read_answered && Clock::now() < deadline) {
    // Each poll waits 0.05 and may return nothing, which keeps the loop running until the
    // deadline.
    const auto response = m.get_response(0.05);
    // The get_info_06 read is the last row, so its reply arriving means every earlier frame has
    // been handled.
    last_read_answered = response && response->type == ResponseType::CONFIG_INFO_06_RESPONSE;
  }
  ASSERT_TRUE(last_read_answered);
  // These values come from rows 5, 11, 15 and 16, read back from the simulated motors' own state.
  EXPECT_EQ(bus.motor(2).max_current, 1000);
  EXPECT_EQ(bus.motor(1).cold_time, 40);
  EXPECT_EQ(bus.motor(1).baud_level, 2);
  EXPECT_EQ(bus.motor(6).pos_lpf_level, 5);
}

// Every case here must be refused when it is called, before it is given an id or put in the queue.
TEST_F(OverBus, ConfigurationCommandsRefuseBadValues) {
  struct Case {
    std::function<std::string()> call;
    std::string message;
  };
  ProbeMotor& m = *motor;
  // Calls without a value rely on defaults that leave the value empty, so each row tests only the
  // empty-parameter check. The set_id, baud, filter-level and mode rows also test both ends of
  // their allowed ranges.
  const std::vector<Case> cases{
      {[&] { return m.config_set_id(1, std::nullopt); }, "new_id参数不能为空"},
      {[&] { return m.config_set_id(1, 0); }, "设备ID必须在1-254范围内"},
      {[&] { return m.config_set_id(1, 255); }, "设备ID必须在1-254范围内"},
      {[&] { return m.config_baud_rate(1, std::nullopt); }, "baud_level参数不能为空"},
      {[&] { return m.config_baud_rate(1, 5); }, "波特率等级必须在0-4范围内"},
      {[&] { return m.config_baud_rate(1, -1); }, "波特率等级必须在0-4范围内"},
      {[&] { return m.config_pos_lpf_lv(1, std::nullopt); }, "level参数不能为空"},
      {[&] { return m.config_pos_lpf_lv(1, -1); }, "位置平滑等级必须在0-5范围内"},
      {[&] { return m.config_pos_lpf_lv(1, 6); }, "位置平滑等级必须在0-5范围内"},
      {[&] { return m.config_ctrl_mode_sw(1, std::nullopt); }, "mode参数不能为空"},
      {[&] { return m.config_ctrl_mode_sw(1, 3); }, "无效的控制模式"},
      {[&] { return m.config_ctrl_mode_sw(1, -1); }, "无效的控制模式"},
      {[&] { return m.config_set_pos_kp(); }, "kp参数不能为空"},
      {[&] { return m.config_set_pos_kd(); }, "kd参数不能为空"},
      {[&] { return m.config_set_spd_kp(); }, "kp参数不能为空"},
      {[&] { return m.config_set_spd_ki(); }, "ki参数不能为空"},
      {[&] { return m.config_max_cur(); }, "max_cur参数不能为空"},
      {[&] { return m.config_protect_cur_limit(); }, "limit_cur参数不能为空"},
      {[&] { return m.config_protect_cur_lv1(); }, "lv1_cur参数不能为空"},
      {[&] { return m.config_cur_lv1_delay(); }, "delay参数不能为空"},
      {[&] { return m.config_recv_cur(); }, "recv_cur参数不能为空"},
      {[&] { return m.config_cur_recv_win(); }, "window参数不能为空"},
      {[&] { return m.config_cold_time(); }, "cold_time参数不能为空"},
      {[&] { return m.config_plus_time(); }, "plus_time参数不能为空"},
  };
  for (const Case& c : cases) {
    // A call that returns normally means the value was accepted, which counts as a failure; the
    // exact exception text is compared otherwise.
    try {
      c.call();
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // The counter and queue are untouched, which shows that refusal happens before either is
  // changed.
  EXPECT_EQ(m.command_counter(), 0u);
  EXPECT_TRUE(m.command_queue().empty());
  // Values beyond what the payload field carries are refused on the send thread: the id is
  // returned, an error response carrying it arrives, and nothing reaches the wire.
  std::atomic<int> called{0};
  // Counts any invocation of the callback passed with each late-refused command.
  const auto mark = [&](const Response&) { ++called; };
  // Each call returns its id right away, even though the value cannot fit its payload field. The
  // limits are 0..255 for single-byte fields such as cold_time, plus_time and device_id,
  // -32768..32767 for the gains, and 0..65535 for max_cur.
  const std::vector<std::pair<std::string, std::string>> late{
      {m.config_cold_time(std::nullopt, 256, mark), "cold_time: value too large to convert to unsigned char"},
      {m.config_cold_time(std::nullopt, -1, mark), "cold_time: can't convert negative value to unsigned char"},
      {m.config_plus_time(std::nullopt, -1, mark), "plus_time: can't convert negative value to unsigned char"},
      {m.config_plus_time(std::nullopt, 256, mark), "plus_time: value too large to convert to unsigned char"},
      {m.config_set_pos_kp(std::nullopt, 40000, mark), "pos_kp out of range (-32768..32767): 40000"},
      {m.config_set_spd_kp(std::nullopt, -40000, mark), "spd_kp out of range (-32768..32767): -40000"},
      {m.config_set_spd_ki(std::nullopt, 70000, mark), "ki out of range (-32768..32767): 70000"},
      {m.config_max_cur(std::nullopt, -32769, mark), "max_cur out of range (0..65535): -32769"},
      {m.config_get_info_01(300, mark), "device_id: value too large to convert to unsigned char"},
      {m.config_ctrl_mode_sw(300, 1, mark), "device_id: value too large to convert to unsigned char"},
  };
  // The refusals come back as responses from the send thread, so the test waits for exactly one
  // per late call.
  ASSERT_TRUE(wait_responses(late.size()));
  const auto errors = drain(*motor);
  ASSERT_EQ(errors.size(), late.size());
  // Responses are checked by index, which requires them to arrive in the order the calls were
  // made.
  for (std::size_t i = 0; i < late.size(); ++i) {
    EXPECT_EQ(errors[i].type, ResponseType::ERROR_RESPONSE);
    // The error response carries the id that the refused call returned, so a caller can match them
    // up.
    EXPECT_EQ(errors[i].data.at("command_id"), late[i].first);
    EXPECT_EQ(errors[i].data.at("error"), late[i].second);
  }
  // A frame sent after them is the first (and only) one on the wire.
  m.config_set_id(1, 1);
  // Exactly one frame is seen, which shows that none of the ten refused commands reached the wire.
  EXPECT_EQ(frames(1).size(), 1u);
  // new_id 1 shifted left by seven is 128 = 0x0080, hence 0x80 0x00 in the value bytes.
  EXPECT_EQ(payload_of(frames(1)[0]), (Bytes{0x01, 0x04, 0, 0, 0x80, 0, 0, 0}));
  EXPECT_EQ(called.load(), 0);  // a command's callback is stored, never called
}

// -- one-motor readers ---------------------------------------------------------------------------

}  // namespace
