/// @file
/// Simulated first-family motor bus (see motor_bus.hpp for what the motors do).

#include "sim/motor_bus.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "hand/platform/internal/pty.hpp"
#include "hand/platform/serial_port.hpp"
#include "hand/veltrahand/motor_codec.hpp"
#include "sim/slcan_adapter.hpp"

namespace hand::sim {

namespace {

using Protocol = hand::veltrahand::motor::MotorProtocol;
using Clock = std::chrono::steady_clock;

// Every host frame, standard or group, is this many bytes long; the parser waits until this many
// bytes follow a valid head before it checks the checksum.
constexpr std::size_t kFrameLen = 20;
// Heads from kFirstGroupHead up to but not including kLastGroupHead carry eight 16-bit values
// each, and handle_group derives their kind and motor half from the offset: AB gives angles of
// motors 1 to 8, AC angles of 9 to 16, AD speeds of 1 to 8, up to B0 for currents of 9 to 16.
constexpr std::uint8_t kFirstGroupHead = 0xAB;
constexpr std::uint8_t kLastGroupHead = 0xB1;  // the host writes enable states with 55 B1
// Payload lengths one CAN FD frame can carry. write_now sends a reply as one frame only when its
// length is in this list; otherwise it sends 8-byte pieces. A plain 20-byte reply goes whole,
// while a 22-byte one (say, with a 2-byte prefix) goes as 8, 8 and 6.
constexpr std::array<std::size_t, 16> kCanFdLengths{0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
// How long a write waits for a host that reads nothing while the pseudo-terminal is full.
constexpr auto kHostReadWait = std::chrono::seconds(1);
// The wait goes in slices, so that the bus's destruction ends it soon.
constexpr int kHostReadSliceMs = 10;

std::uint16_t crc(std::span<const std::uint8_t> data) { return Protocol::_calculate_crc16_ccitt_false(data); }

// Little-endian signed 16-bit value at pos; the caller keeps pos + 1 inside data. For example,
// bytes 0x00, 0xFF give 0xFF00, which is -256.
std::int16_t i16_at(std::span<const std::uint8_t> data, std::size_t pos) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(data[pos] | (data[pos + 1] << 8)));
}

std::uint16_t u16_at(std::span<const std::uint8_t> data, std::size_t pos) {
  return static_cast<std::uint16_t>(data[pos] | (data[pos + 1] << 8));
}

// Low byte first; out must already hold pos + 1.
void put16(std::vector<std::uint8_t>& out, std::size_t pos, std::uint16_t value) {
  out[pos] = static_cast<std::uint8_t>(value & 0xFF);
  out[pos + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Worked values: 1.5 deg gives 192; -0.01 truncates -1.28 to -1 (0xFFFF); 300 deg gives 38400,
// which is clamped to 32767.
std::uint16_t scaled(double value) {
  // 1/128 units, truncated toward zero and clamped to the signed 16-bit range.
  const double raw = std::clamp(std::trunc(value * 128.0), -32768.0, 32767.0);
  return static_cast<std::uint16_t>(static_cast<std::int16_t>(raw));
}

bool valid_fd_length(std::size_t n) {
  return std::find(kCanFdLengths.begin(), kCanFdLengths.end(), n) != kCanFdLengths.end();
}

}  // namespace

// Shared by the bus and the adapter's frame handler. The handler holds only a weak pointer and
// checks bus under mutex. Because the destructor clears bus under that same mutex, a handler call
// under way finishes first, and any later call does nothing.
struct MotorBus::HandlerGate {
  std::mutex mutex;
  MotorBus* bus = nullptr;
};

// Serial transport: motors 1 to motor_count (none when the count is below 1), a pseudo-terminal
// whose slave name is what the host opens, and a worker that reads the master side.
MotorBus::MotorBus(MotorBusOptions options) : options_(options) {
  for (int id = 1; id <= options_.motor_count; ++id) motors_[id] = SimMotorState{};
  pty_ = std::make_unique<hand::platform::PtyPair>();
  device_path_ = pty_->slave_name();
  worker_.start([this](core::WorkerContext& context) { run(context); }, "sim-motor-bus");
}

// SLCAN transport: no pseudo-terminal and no reader thread, because frames arrive through the
// adapter's handler. pty_ stays null, and write_now takes the CAN path because of that.
MotorBus::MotorBus(SlcanAdapter& adapter, MotorBusOptions options) : options_(options), adapter_(&adapter) {
  for (int id = 1; id <= options_.motor_count; ++id) motors_[id] = SimMotorState{};
  gate_ = std::make_shared<HandlerGate>();
  gate_->bus = this;
  std::weak_ptr<HandlerGate> weak = gate_;
  adapter.set_frame_handler([weak](const SimCanFrame& frame) {
    auto gate = weak.lock();
    if (!gate) return;
    std::lock_guard lock(gate->mutex);
    if (gate->bus == nullptr) return;
    // Only data frames with a standard id equal to the host's transmit id reach feed; the rest are
    // dropped.
    if (frame.can_id != Protocol::SLCAN_TX_ID || frame.extended || frame.remote) return;
    gate->bus->feed(frame.data, Clock::now());
  });
}

// The order matters. closing_ comes first so that a write waiting in write_to_host gives up within
// one poll slice and worker_.stop() can return. Then both threads stop, and only then is the
// handler detached.
MotorBus::~MotorBus() {
  closing_ = true;  // a write that waits for the host gives up
  worker_.stop();
  delayed_worker_.stop();
  if (gate_) {
    // Unhooking first stops new calls from the adapter; taking the gate's lock then waits out a
    // call already running before bus is cleared.
    adapter_->set_frame_handler({});
    std::lock_guard lock(gate_->mutex);  // waits for a handler call under way
    gate_->bus = nullptr;
  }
}

const std::string& MotorBus::device_path() const { return device_path_; }

// ---- serial transport ---------------------------------------------------------------------

void MotorBus::run(core::WorkerContext& context) {
  // Reads in 20 ms slices, so a stop request is seen within about one slice.
  while (!context.stop_requested()) {
    // After vanish() this thread, the only reader, closes the master. It does so under write_mx_
    // so that no write is in flight, then flags master_closed_ under mx_ and wakes the wait in
    // vanish().
    if (vanished_) {
      {
        std::lock_guard lock(write_mx_);
        pty_->close_master();
      }
      {
        std::lock_guard lock(mx_);
        master_closed_ = true;
      }
      cv_.notify_all();
      return;
    }
    hand::core::Bytes bytes;
    try {
      bytes = pty_->read_master(std::chrono::milliseconds(20));
    } catch (const hand::platform::SerialError&) {
      context.pause_for(std::chrono::milliseconds(5));
      continue;
    }
    // Every frame cut from this chunk gets the same receive time.
    if (!bytes.empty()) feed(bytes, Clock::now());
  }
}

// ---- frame check and dispatch ---------------------------------------------------------------

void MotorBus::feed(std::span<const std::uint8_t> bytes, Clock::time_point when) {
  std::vector<std::vector<std::uint8_t>> frames;
  {
    std::lock_guard lock(mx_);
    // stream_ keeps an incomplete tail between calls. The loop consumes from pos, and everything
    // before pos is erased at the end.
    stream_.insert(stream_.end(), bytes.begin(), bytes.end());
    std::size_t pos = 0;
    bool in_bad_run = false;
    // skipped_bytes_ counts bytes, while bad_frames_ counts runs of consecutive skipped bytes.
    // Three junk bytes, a valid frame, then two junk bytes give 5 skipped bytes and 2 bad frames.
    auto skip = [&] {
      ++pos;
      ++skipped_bytes_;
      if (!in_bad_run) {
        ++bad_frames_;
        in_bad_run = true;
      }
    };
    while (pos < stream_.size()) {
      const std::size_t left = stream_.size() - pos;
      const std::uint8_t* p = stream_.data() + pos;
      if (p[0] != 0x55) {
        skip();
        continue;
      }
      // Too few bytes to decide, so the tail is kept from pos and the loop waits for the next
      // call.
      if (left < 2) break;
      const bool standard = p[1] == 0xAA;
      const bool group = p[1] >= kFirstGroupHead && p[1] <= kLastGroupHead;
      if (!standard && !group) {
        skip();
        continue;
      }
      // The two fixed header bytes are checked as soon as four bytes exist, so a wrong header is
      // skipped at once instead of after 20 bytes arrive.
      if (standard) {
        if (left < 4) break;
        if (p[2] != 0x00 || p[3] != 0x14) {
          skip();
          continue;
        }
      }
      if (left < kFrameLen) break;
      bool ok = false;
      // Standard frame: the checksum covers bytes 4 to 15 (id and data), is stored low byte first
      // at 16 and 17, and bytes 18 and 19 must be zero. Group frame: the checksum covers the
      // 16-byte payload at 2 to 17 and sits at 18 and 19.
      if (standard) {
        const std::uint16_t c = crc(std::span(p + 4, 12));
        ok = p[16] == (c & 0xFF) && p[17] == (c >> 8) && p[18] == 0 && p[19] == 0;
      } else {
        const std::uint16_t c = crc(std::span(p + 2, 16));
        ok = p[18] == (c & 0xFF) && p[19] == (c >> 8);
      }
      // A failed check drops only the first byte, so a real frame that starts inside the rejected
      // 20 bytes is still found.
      if (!ok) {
        skip();
        continue;
      }
      frames.emplace_back(p, p + kFrameLen);
      pos += kFrameLen;
      in_bad_run = false;
    }
    stream_.erase(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(pos));
  }
  // A frame counts as received once the motors have acted on it, so a test that waits for
  // it sees the new state, and before it is answered: a host that got the answer finds the
  // frame recorded.
  for (auto& frame : frames) {
    // handle_frame runs without feed's lock because it takes mx_ itself. Besides the replies, it
    // fills pending_fates_ and pending_records_ in reply order, so index i of each belongs to
    // replies[i].
    auto replies = handle_frame(frame);
    std::vector<SimReplyFate> fates;
    std::vector<std::size_t> records;
    std::function<void(const SimHostFrame&)> hook;
    std::optional<SimHostFrame> received;
    {
      std::lock_guard lock(mx_);
      fates = std::move(pending_fates_);
      pending_fates_.clear();
      records = std::move(pending_records_);
      pending_records_.clear();
      // The frame is moved into the record only here, after handle_frame has used it.
      frames_.push_back(SimHostFrame{when, std::move(frame)});
      // The hook is copied under the lock and called without it, on a copy of the record, so it
      // may call the bus's own locking methods.
      hook = frame_hook_;
      if (hook) received = frames_.back();
    }
    cv_.notify_all();
    if (hook) hook(*received);
    send_replies(std::move(replies), std::move(fates), std::move(records), when);
  }
}

// A lost fate drops the reply, and a duplicated one sends two copies. When fates or records are
// shorter than replies, the missing entries mean no fate and no record.
void MotorBus::send_replies(std::vector<std::vector<std::uint8_t>> replies, std::vector<SimReplyFate> fates,
                            std::vector<std::size_t> records, Clock::time_point when) {
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const SimReplyFate fate = i < fates.size() ? fates[i] : SimReplyFate{};
    const std::size_t record = i < records.size() ? records[i] : std::string::npos;
    if (fate.lost) continue;
    const int copies = fate.duplicated ? 2 : 1;
    bool queued = false;
    {
      std::lock_guard lock(mx_);
      // With fates, every reply goes through the one writer of the delayed replies, so that a
      // reply never overtakes one delayed before it.
      if (fate_ || fate.delay.count() > 0 || !delayed_.empty()) {
        // The due time counts from the frame's receive time, not from now. While anything waits in
        // delayed_, later replies queue behind it too, even with no delay.
        delayed_.push_back(Delayed{when + fate.delay, replies[i], record, copies});
        queued = true;
      }
    }
    if (queued) {
      // The writer of delayed replies starts only when the first reply is queued.
      if (!delayed_started_) {
        delayed_started_ = true;
        delayed_worker_.start([this](core::WorkerContext& context) { run_delayed(context); }, "sim-motor-late");
      }
      continue;
    }
    write_reply(replies[i], record, copies);
  }
}

// Record numbers count every reply made since construction, and replies_cleared_ is how many of
// them clear_received has dropped. For example, after 5 records are made and cleared, the next one
// gets number 5 and sits at index 0.
void MotorBus::write_reply(std::span<const std::uint8_t> bytes, std::size_t record, int copies) {
  if (record != std::string::npos) {
    std::lock_guard lock(mx_);
    // A record cleared since the reply was made (clear_received while it was on its way) is
    // gone; the reply still goes out.
    if (record >= replies_cleared_ && record - replies_cleared_ < replies_made_.size()) {
      SimReply& made = replies_made_[record - replies_cleared_];
      made.sent = Clock::now();
      made.copies = copies;
    }
  }
  // On the serial transport the copies go out in one write_out, so they arrive back to back and
  // the one-shot faults apply once to the whole. On SLCAN each copy is a write_out of its own.
  if (copies > 1 && pty_) {
    std::vector<std::uint8_t> all;
    for (int c = 0; c < copies; ++c) all.insert(all.end(), bytes.begin(), bytes.end());
    write_out(all);
    return;
  }
  for (int c = 0; c < copies; ++c) write_out(bytes);
}

// Polls every 500 µs and takes only due entries from the front. A later reply with a short delay
// therefore waits behind an earlier one with a longer delay.
void MotorBus::run_delayed(core::WorkerContext& context) {
  while (!context.stop_requested()) {
    std::vector<Delayed> due;
    {
      std::lock_guard lock(mx_);
      const auto now = Clock::now();
      // The due replies at the head go out back to back (each a frame of its own on CAN FD).
      while (!delayed_.empty() && delayed_.front().due <= now) {
        due.push_back(std::move(delayed_.front()));
        delayed_.pop_front();
      }
    }
    for (const auto& reply : due) {
      // Checking between writes lets shutdown skip the rest of the batch.
      if (context.stop_requested()) return;
      try {
        write_reply(reply.bytes, reply.record, reply.copies);
      } catch (const hand::platform::SerialError&) {
        // SLCAN transport: the adapter's write to a host that reads nothing gave up. The reply
        // is lost, as on a bus whose host went away; the late replies behind it still go out.
      }
    }
    // After a batch it loops at once, to pick up entries that came due while writing.
    if (!due.empty()) continue;
    if (context.pause_for(std::chrono::microseconds(500))) return;
  }
}

// Standard frame: CAN id little-endian at bytes 4 to 7, then 8 data bytes. Group frames change
// state but produce no replies.
std::vector<std::vector<std::uint8_t>> MotorBus::handle_frame(const std::vector<std::uint8_t>& frame) {
  if (frame[1] == 0xAA) {
    const std::uint32_t can_id = static_cast<std::uint32_t>(frame[4]) | (static_cast<std::uint32_t>(frame[5]) << 8) |
                                 (static_cast<std::uint32_t>(frame[6]) << 16) |
                                 (static_cast<std::uint32_t>(frame[7]) << 24);
    return handle_standard(can_id, std::span(frame.data() + 8, 8));
  }
  handle_group(frame);
  return {};
}

// Caller holds mx_. The broadcast id addresses every motor in ascending id order, a known id
// addresses itself, and an unknown id addresses nothing.
std::vector<int> MotorBus::addressed(std::uint8_t device) const {
  std::vector<int> ids;
  if (device == Protocol::DEVICE_BOARDCASE_ID) {
    for (const auto& [id, state] : motors_) ids.push_back(id);
  } else if (motors_.count(device) != 0) {
    ids.push_back(device);
  }
  return ids;
}

std::vector<std::vector<std::uint8_t>> MotorBus::handle_standard(std::uint32_t can_id,
                                                                 std::span<const std::uint8_t> data) {
  // The config id is compared with the top bit masked off, while the other ids are compared whole.
  // handle_config locks by itself, so this happens before taking mx_.
  if ((can_id & 0x7FFFFFFFu) == Protocol::CONFIG_FUNC_ID) return handle_config(data[0], data[1], data);
  std::lock_guard lock(mx_);
  // Applies only when data[0] is 0xFF: data[1] == 1 enables every motor, and any other value
  // disables them all.
  if (can_id == Protocol::ENABLE_ALL_MOTORS_ID) {
    if (data[0] == 0xFF) {
      for (auto& [id, state] : motors_) state.enabled = data[1] == 1;
    }
    return {};
  }
  if (can_id == Protocol::JOG_ID) {
    auto it = motors_.find(data[0]);
    if (it != motors_.end()) it->second.jog_direction = data[2];
    return {};
  }
  // Any other id is a motor id, and data[6] picks the action: 1 enable, 2 disable, 3 position and
  // speed (only while enabled). Data bytes 0x80, 0x0C give 3200 / 128 = 25.0 deg.
  auto it = motors_.find(static_cast<int>(can_id));
  if (it == motors_.end()) return {};
  SimMotorState& state = it->second;
  switch (data[6]) {
    case 1:
      state.enabled = true;
      break;
    case 2:
      state.enabled = false;
      break;
    case 3:
      if (state.enabled) {
        state.angle_deg = i16_at(data, 0) / 128.0;
        state.target_speed = i16_at(data, 2);
      }
      break;
    default:
      break;
  }
  return {};
}

// For each addressed motor, a setting code changes state and is acknowledged on the config id. An
// info code changes nothing and gets a data reply with id code << 16 | motor << 8. A silent motor
// still takes the change but sends nothing.
std::vector<std::vector<std::uint8_t>> MotorBus::handle_config(std::uint8_t device, std::uint8_t code,
                                                               std::span<const std::uint8_t> data) {
  static constexpr std::array<std::uint8_t, 6> kInfoCodes{Protocol::CONFIG_INFO_01_R, Protocol::CONFIG_INFO_02_R,
                                                          Protocol::CONFIG_INFO_03_R, Protocol::CONFIG_INFO_04_R,
                                                          Protocol::CONFIG_INFO_05_R, Protocol::CONFIG_INFO_06_R};
  const bool info = std::find(kInfoCodes.begin(), kInfoCodes.end(), code) != kInfoCodes.end();
  std::vector<std::vector<std::uint8_t>> replies;
  {
    std::lock_guard lock(mx_);
    // After vanish(), requests neither change state nor get replies.
    if (vanished_) return {};
    for (int id : addressed(device)) {
      auto it = motors_.find(id);
      if (it == motors_.end()) continue;  // moved away by an earlier set-id of this request
      SimMotorState& state = it->second;
      int reply_id = id;
      if (!info) {
        // Two-byte settings read data 4 and 5 little-endian; one-byte settings use data[4].
        const std::uint16_t value = u16_at(data, 4);
        switch (code) {
          case Protocol::CONFIG_REBOOT:
            ++state.reboots;
            state.enabled = false;
            state.jog_direction = 0;
            break;
          case Protocol::CONFIG_UPDATE_FIN_ZERO:
          case Protocol::CONFIG_UPDATE_ENC_ZERO:
            state.angle_deg = 0.0;
            break;
          case Protocol::CONFIG_SET_ID: {
            // The value carries the id times 128, so 0x0280 = 640 moves the motor to id 5. The
            // move happens only to a free id from 1 to 254; otherwise the motor keeps its id and
            // the ack carries the old one.
            const int new_id = value >> 7;
            if (new_id >= 1 && new_id <= 254 && motors_.count(new_id) == 0) {
              SimMotorState moved = state;
              motors_.erase(it);
              motors_[new_id] = moved;
              reply_id = new_id;
            }
            break;
          }
          case Protocol::CONFIG_CTRL_MODE_SW:
            state.control_mode = data[4];
            break;
          case Protocol::CONFIG_SET_POS_KP:
            state.pos_kp = static_cast<std::int16_t>(value);
            break;
          case Protocol::CONFIG_SET_POS_KD:
            state.pos_kd = static_cast<std::int16_t>(value);
            break;
          case Protocol::CONFIG_SET_SPD_KP:
            state.spd_kp = static_cast<std::int16_t>(value);
            break;
          case Protocol::CONFIG_SET_SPD_KI:
            state.spd_ki = static_cast<std::int16_t>(value);
            break;
          case Protocol::CONFIG_WRITE_FLASH:
            ++state.flash_writes;
            break;
          case Protocol::CONFIG_BUAD_RATE:
            state.baud_level = data[4];
            break;
          case Protocol::CONFIG_POS_LPF_LV:
            state.pos_lpf_level = data[4];
            break;
          case Protocol::CONFIG_MAX_CUR:
            state.max_current = value;
            break;
          case Protocol::CONFIG_PROTECT_CUR_LIMIT:
            state.protect_limit_cur = value;
            break;
          case Protocol::CONFIG_PROTECT_CUR_LV1:
            state.protect_cur_lv1 = value;
            break;
          case Protocol::CONFIG_CUR_LV1_DELAY:
            state.protect_delay_lv1 = value;
            break;
          case Protocol::CONFIG_RECV_CUR:
            state.recv_cur = value;
            break;
          case Protocol::CONFIG_CUR_RECV_WIN:
            state.recover_delay = value;
            break;
          case Protocol::CONFIG_COLD_TIME:
            state.cold_time = data[4];
            break;
          case Protocol::CONFIG_PLUS_TIME:
            state.plus_time = data[4];
            break;
          default:
            break;  // read flash, silent mode and unknown codes change nothing here
        }
      }
      // Looked up under the possibly new id, so a moved motor replies with its new id.
      const SimMotorState& now = motors_.at(reply_id);
      if (info) {
        std::vector<std::uint8_t> reply_data = info_data(code, now);
        // With stamping on (an empty stamped_motors list means every motor), each (code, motor)
        // pair counts 1 to 32767 and then wraps back to 1. For INFO_01 and INFO_02 the count
        // overwrites the angle field at offset 4 or 6.
        if (options_.stamp_replies && (options_.stamped_motors.empty() ||
                                       std::find(options_.stamped_motors.begin(), options_.stamped_motors.end(),
                                                 reply_id) != options_.stamped_motors.end())) {
          std::int16_t& stamp = stamps_[(code << 8) | reply_id];
          stamp = static_cast<std::int16_t>(stamp == 32767 ? 1 : stamp + 1);
          const std::size_t at = code == Protocol::CONFIG_INFO_01_R ? 4 : 6;
          if (code == Protocol::CONFIG_INFO_01_R || code == Protocol::CONFIG_INFO_02_R) {
            put16(reply_data, at, static_cast<std::uint16_t>(stamp));
          }
        }
        // The recorded angle is read back from the built payload, so a stamped reply records its
        // stamp as the angle.
        const std::size_t angle_at = code == Protocol::CONFIG_INFO_01_R ? 4 : 6;
        SimReplyFate fate;
        // The fate is asked only for a motor that will reply; a silent motor's reply is recorded
        // as lost and never built.
        if (!now.silent && fate_) fate = fate_(reply_id, code);
        // The first field is the number of frames recorded so far. That is the index the request
        // itself gets when feed records it afterwards, unless frames are recorded or cleared
        // meanwhile.
        replies_made_.push_back(
            SimReply{frames_.size(), reply_id, code, i16_at(reply_data, angle_at), now.silent || fate.lost, 0, {}});
        if (now.silent) continue;
        const std::uint32_t reply_can_id =
            (static_cast<std::uint32_t>(code) << 16) | (static_cast<std::uint32_t>(reply_id) << 8);
        replies.push_back(Protocol::_build_frame(reply_can_id, reply_data));
        pending_fates_.push_back(fate);
        // An absolute record number, so it survives a clear_received and is matched again in
        // write_reply.
        pending_records_.push_back(replies_cleared_ + replies_made_.size() - 1);
      } else {
        if (now.silent) continue;
        pending_fates_.push_back(SimReplyFate{});
        pending_records_.push_back(std::string::npos);
        // Ack payload: a zero byte, the motor id and the code, then zeros.
        const std::array<std::uint8_t, 8> ack{0, static_cast<std::uint8_t>(reply_id), code, 0, 0, 0, 0, 0};
        replies.push_back(Protocol::_build_frame(Protocol::CONFIG_FUNC_ID, ack));
      }
    }
  }
  return replies;
}

// The enable head carries one byte per motor: payload[i] belongs to motor i + 1, where 1 enables,
// 2 disables and any other value leaves it as is. Ids the bus lacks are skipped.
void MotorBus::handle_group(const std::vector<std::uint8_t>& frame) {
  std::lock_guard lock(mx_);
  const std::uint8_t head = frame[1];
  const std::span<const std::uint8_t> payload(frame.data() + 2, 16);
  if (head == kLastGroupHead) {
    for (int i = 0; i < 16; ++i) {
      auto it = motors_.find(i + 1);
      if (it == motors_.end()) continue;
      if (payload[i] == 1) it->second.enabled = true;
      if (payload[i] == 2) it->second.enabled = false;
    }
    return;
  }
  // Head AD gives offset 2, so kind 1 (speeds) for motors 1 to 8; head AE gives offset 3, so
  // speeds for motors 9 to 16.
  const int kind = (head - kFirstGroupHead) / 2;  // 0 angles, 1 speeds, 2 currents
  const int first_motor = ((head - kFirstGroupHead) % 2) * 8 + 1;
  for (int i = 0; i < 8; ++i) {
    auto it = motors_.find(first_motor + i);
    if (it == motors_.end()) continue;
    SimMotorState& state = it->second;
    const std::int16_t value = i16_at(payload, static_cast<std::size_t>(2 * i));
    if (kind == 0) {
      // As with the standard position command, angles apply only to enabled motors, while speeds
      // and currents apply either way.
      if (state.enabled) state.angle_deg = value / 128.0;
    } else if (kind == 1) {
      // A value of 32767 gives 100 percent, and -16384 gives about -50.
      state.speed_percent = value / 32767.0 * 100.0;
      state.target_speed = value;
    } else {
      state.current_ma = value;
    }
  }
}

// An 8-byte payload for each info code, with angle and bus voltage in 1/128 units; an unknown code
// gives eight zero bytes.
std::vector<std::uint8_t> MotorBus::info_data(std::uint8_t code, const SimMotorState& s) {
  std::vector<std::uint8_t> d(8, 0);
  switch (code) {
    case Protocol::CONFIG_INFO_01_R:
      d[0] = s.enabled ? 1 : 0;
      d[1] = s.error_code;
      d[2] = s.version_byte;
      d[3] = s.temp_byte;
      put16(d, 4, scaled(s.angle_deg));
      put16(d, 6, scaled(s.bus_voltage));
      break;
    case Protocol::CONFIG_INFO_02_R:
      put16(d, 0, s.d_current_raw);
      put16(d, 2, s.q_current_raw);
      put16(d, 4, static_cast<std::uint16_t>(s.speed_raw));
      put16(d, 6, scaled(s.angle_deg));
      break;
    case Protocol::CONFIG_INFO_03_R:
      put16(d, 0, static_cast<std::uint16_t>(s.pos_kp));
      put16(d, 2, static_cast<std::uint16_t>(s.pos_kd));
      put16(d, 4, static_cast<std::uint16_t>(s.spd_kp));
      put16(d, 6, static_cast<std::uint16_t>(s.spd_ki));
      break;
    case Protocol::CONFIG_INFO_04_R:
      d[0] = s.pos_lpf_level;
      d[1] = s.baud_level;
      d[2] = s.param_ver;
      put16(d, 4, s.max_current);
      put16(d, 6, s.protect_limit_cur);
      break;
    case Protocol::CONFIG_INFO_05_R:
      put16(d, 0, s.protect_cur_lv1);
      put16(d, 2, s.protect_delay_lv1);
      put16(d, 4, s.recv_cur);
      put16(d, 6, s.recover_delay);
      break;
    case Protocol::CONFIG_INFO_06_R:
      d[0] = s.cold_time;
      d[1] = s.plus_time;
      break;
    default:
      break;
  }
  return d;
}

// ---- replies and faults ----------------------------------------------------------------------

void MotorBus::send_reply(std::uint32_t can_id, std::span<const std::uint8_t> data) {
  // Goes through write_out, so the delay, the one-shot faults and the reply count apply.
  write_out(Protocol::_build_frame(can_id, data));
}

void MotorBus::write_out(std::span<const std::uint8_t> reply) {
  // The delay is spent on the writing thread before each write_out, so each separately written
  // copy waits again.
  if (options_.reply_delay.count() > 0) std::this_thread::sleep_for(options_.reply_delay);
  std::vector<std::uint8_t> bytes;
  std::optional<std::size_t> split;
  std::chrono::microseconds pause{};
  {
    std::lock_guard lock(mx_);
    // The prefix and the dropped byte are used up by this write; the split stays until
    // set_reply_split changes it. The drop index counts within the reply, not the prefix, and an
    // index past the reply's end is ignored but still cleared.
    bytes = std::move(next_prefix_);
    next_prefix_.clear();
    const std::size_t reply_start = bytes.size();
    bytes.insert(bytes.end(), reply.begin(), reply.end());
    if (drop_index_ && *drop_index_ < reply.size()) {
      bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(reply_start + *drop_index_));
    }
    drop_index_.reset();
    // The split offset counts over the whole output including any prefix; 0 or an offset at or
    // past the end means no split.
    if (split_offset_ && *split_offset_ > 0 && *split_offset_ < bytes.size()) split = *split_offset_;
    pause = split_pause_;
    // Counts write_out calls, so a duplicated reply counts once on the serial transport and twice
    // on SLCAN.
    ++replies_;
  }
  std::lock_guard order(write_mx_);  // the two parts of a split reply stay together
  if (split) {
    write_now(std::span(bytes.data(), *split));
    std::this_thread::sleep_for(pause);
    write_now(std::span(bytes.data() + *split, bytes.size() - *split));
  } else {
    write_now(bytes);
  }
}

// Raw bytes skip the reply delay, the faults and the reply count; write_mx_ keeps them from
// landing inside a split reply.
void MotorBus::send_raw(std::span<const std::uint8_t> bytes) {
  std::lock_guard order(write_mx_);
  write_now(bytes);
}

// Caller holds write_mx_.
void MotorBus::write_now(std::span<const std::uint8_t> bytes) {
  // vanish() sets the flag under write_mx_, which is held here, so no write starts after it and
  // one already in progress finishes first.
  if (vanished_ || bytes.empty()) return;
  if (pty_) {
    write_to_host(bytes);
    return;
  }
  auto send = [&](std::span<const std::uint8_t> part) {
    SimCanFrame frame;
    frame.can_id = Protocol::SLCAN_RX_ID;
    frame.data.assign(part.begin(), part.end());
    frame.is_fd = true;
    frame.brs = true;
    adapter_->send_frame(frame);
  };
  if (bytes.size() <= 64 && valid_fd_length(bytes.size())) {
    send(bytes);
    return;
  }
  // Pieces of 8 bytes with a shorter last one; 21 bytes go as 8, 8 and 5.
  for (std::size_t pos = 0; pos < bytes.size(); pos += 8) {
    send(bytes.subspan(pos, std::min<std::size_t>(8, bytes.size() - pos)));
  }
}

// Caller holds write_mx_. A host that stopped reading (a driver that disconnected, or whose
// receive thread is held up) lets the pseudo-terminal fill; the write then waits for room, at
// most kHostReadWait and not past the start of the bus's destruction, and drops what still does
// not fit: the late replies of a driver that went away neither hold their writer up for good
// nor keep the bus from ending. Until a write goes through whole again (the host reads), later
// writes take what room there is and do not wait.
void MotorBus::write_to_host(std::span<const std::uint8_t> bytes) {
  const int fd = pty_->master_fd();  // non-blocking
  if (fd < 0) return;
  // One deadline for the whole write, not per attempt.
  const auto give_up = Clock::now() + kHostReadWait;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Any other failure: the host side is gone; a real bus would not notice either.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
    // Once the host is marked as not reading, a full pseudo-terminal drops the rest at once, and
    // closing_ ends the wait during destruction.
    if (host_not_reading_ || closing_) return;
    if (Clock::now() >= give_up) {
      host_not_reading_ = true;
      return;
    }
    pollfd pfd{fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, kHostReadSliceMs);
  }
  // Only a write that went through whole clears the mark, so waiting resumes once the host reads
  // again.
  host_not_reading_ = false;
}

// Used by the next write_out only, after which it is empty again.
void MotorBus::set_next_reply_prefix(std::vector<std::uint8_t> bytes) {
  std::lock_guard lock(mx_);
  next_prefix_ = std::move(bytes);
}

void MotorBus::drop_byte_in_next_reply(std::size_t index) {
  std::lock_guard lock(mx_);
  drop_index_ = index;
}

void MotorBus::set_reply_split(std::optional<std::size_t> offset, std::chrono::microseconds pause) {
  std::lock_guard lock(mx_);
  split_offset_ = offset;
  split_pause_ = pause;
}

void MotorBus::set_frame_hook(std::function<void(const SimHostFrame&)> hook) {
  std::lock_guard lock(mx_);
  frame_hook_ = std::move(hook);
}

void MotorBus::set_reply_fate(std::function<SimReplyFate(int motor, std::uint8_t code)> fate) {
  std::lock_guard lock(mx_);
  fate_ = std::move(fate);
}

std::vector<SimReply> MotorBus::replies() const {
  std::lock_guard lock(mx_);
  return replies_made_;
}

// Taking write_mx_ waits for a write in progress. On SLCAN no thread closes anything, so it
// returns at once.
void MotorBus::vanish() {
  {
    std::lock_guard lock(write_mx_);
    vanished_ = true;
  }
  if (pty_) {
    // The bus thread closes the master side at its next turn (it is the only reader).
    std::unique_lock lock(mx_);
    // A minute only as a limit: on a loaded machine the bus thread may get its turn late, and
    // the line must be gone when this returns.
    cv_.wait_for(lock, std::chrono::seconds(60), [&] { return master_closed_; });
  }
}

bool MotorBus::vanished() const { return vanished_; }

// ---- observation -----------------------------------------------------------------------------

std::vector<SimHostFrame> MotorBus::frames_received() const {
  std::lock_guard lock(mx_);
  return frames_;
}

// Counts frames since the last clear_received; false when the count is not reached within timeout.
bool MotorBus::wait_for_frames(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mx_);
  return cv_.wait_for(lock, timeout, [&] { return frames_.size() >= count; });
}

std::size_t MotorBus::bad_frames() const {
  std::lock_guard lock(mx_);
  return bad_frames_;
}

std::size_t MotorBus::skipped_bytes() const {
  std::lock_guard lock(mx_);
  return skipped_bytes_;
}

std::size_t MotorBus::replies_sent() const {
  std::lock_guard lock(mx_);
  return replies_;
}

// Advancing replies_cleared_ makes the record numbers of replies still on their way fall below it,
// so write_reply leaves them unmatched.
void MotorBus::clear_received() {
  std::lock_guard lock(mx_);
  frames_.clear();
  bad_frames_ = 0;
  skipped_bytes_ = 0;
  replies_ = 0;
  replies_cleared_ += replies_made_.size();
  replies_made_.clear();
}

// Returns a copy, so later bus activity does not change it.
SimMotorState MotorBus::motor(int id) const {
  std::lock_guard lock(mx_);
  auto it = motors_.find(id);
  if (it == motors_.end()) throw std::out_of_range("no simulated motor " + std::to_string(id));
  return it->second;
}

// A new id adds a motor, which addressed() and the frame handlers then see.
void MotorBus::set_motor(int id, const SimMotorState& state) {
  std::lock_guard lock(mx_);
  motors_[id] = state;
}

// Unlike set_motor, this throws std::out_of_range for an id the bus lacks; a silent motor still
// takes commands and settings.
void MotorBus::set_silent(int id, bool silent) {
  std::lock_guard lock(mx_);
  motors_.at(id).silent = silent;
}

}  // namespace hand::sim
