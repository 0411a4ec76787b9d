// Stand-in for ZLG's USB-CAN interface libraries, for machines without the vendor's
// binaries and boxes. Built twice: as libusbcan.so (VCI function set, ZLG_SIM_VCI) and
// as libcontrolcanfd.so (ZCAN function set with the CAN FD additions and ZCAN_SetValue,
// ZLG_SIM_ZCAN). Both keep an in-memory bus: frames injected by a test wait there until
// a receive call takes them. Every vendor call is written to a journal, and the result of
// any call can be scripted, so tests can drive a vendor box through dlopen exactly as the
// CAN controller drives the real library.
//
// Control functions (C linkage, exported next to the vendor functions):
//   zlg_sim_reset()                      forget journal, scripts and waiting frames
//   zlg_sim_script(name, result)         the next call of `name` returns `result`
//                                        (for handle results: 0 gives the invalid handle)
//   zlg_sim_inject(id, eff, rtr, dlc, data, len, timestamp, is_fd)
//                                        one frame arrives on the bus
//   zlg_sim_journal()                    the journal, one call per line
//   zlg_sim_pending()                    frames still waiting on the bus
//   zlg_sim_open_devices()               device opens not yet matched by a device close

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "hand/can_utils/utils.hpp"

using namespace hand::can_utils::utils;

namespace {

// One frame waiting on the in-memory bus. The data always has eight bytes, and bytes past the
// injected length stay zero. `fd` decides which receive and count calls see the frame. The 64-bit
// time stamp reaches VCI callers as only its low 32 bits.
struct SimFrame {
  std::uint32_t id = 0;
  int eff = 0;
  int rtr = 0;
  int dlc = 0;
  std::uint8_t data[8] = {};
  std::uint64_t timestamp = 0;
  bool fd = false;
};

// All simulator state, every part of it guarded by `mutex`. `scripts` holds one queue of results
// per function name, used oldest first. `bus` keeps classic and FD frames together in arrival
// order. `journal_text` is the buffer whose text `zlg_sim_journal` hands out.
struct Sim {
  std::mutex mutex;
  std::vector<std::string> journal;
  std::map<std::string, std::deque<long long>> scripts;
  std::deque<SimFrame> bus;
  std::string journal_text;
  int open_devices = 0;  // successful opens minus closes (a close of nothing counts none)
};

// A function-local static, built on the first call from any control or library function; C++ makes
// that first construction thread-safe.
Sim& sim() {
  static Sim instance;
  return instance;
}

// Handles the ZCAN stand-in hands out: one device, one handle per channel.
char g_device = 0;
// Only the addresses of these bytes matter: `&g_channels[i]` is the handle of channel i, and
// `handle_text` turns an address back into "ch" plus its index. The contents are never read.
char g_channels[8] = {};

// Gives the journal a label for a handle: "null", "dev", "ch0".."ch7", or "bad" for any other
// pointer. It is marked maybe_unused because only the ZCAN build calls it.
[[maybe_unused]] std::string handle_text(const void* handle) {
  if (handle == nullptr) return "null";
  if (handle == &g_device) return "dev";
  for (int i = 0; i < 8; ++i) {
    if (handle == &g_channels[i]) return fmt::format("ch{}", i);
  }
  return "bad";
}

// Must be called with the mutex held: the scripted result for `name`, or `fallback`.
long long result_for(Sim& s, const std::string& name, long long fallback) {
  // Takes the front of the queue for `name`. For example, after scripting "VCI_StartCAN" with 0
  // and then 1, the first call returns 0, the second 1, and the third the fallback. An emptied
  // queue stays in the map and simply yields the fallback.
  auto it = s.scripts.find(name);
  if (it == s.scripts.end() || it->second.empty()) return fallback;
  long long value = it->second.front();
  it->second.pop_front();
  return value;
}

// Writes each byte as two uppercase hex digits with single spaces between them, so {0x01, 0xAB}
// gives "01 AB" and n = 0 gives "".
std::string bytes_text(const std::uint8_t* data, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += fmt::format("{:02X}", data[i]);
  }
  return out;
}

// Counts the waiting frames whose FD flag equals `fd` with a linear scan; it takes nothing off the
// bus.
std::size_t waiting(const Sim& s, bool fd) {
  return static_cast<std::size_t>(
      std::count_if(s.bus.begin(), s.bus.end(), [fd](const SimFrame& f) { return f.fd == fd; }));
}

// Takes up to `n` waiting classic frames, oldest first.
std::vector<SimFrame> take_classic(Sim& s, std::size_t n) {
  // FD frames are skipped and stay in place, and `erase` returns the next iterator, so order is
  // kept. For example, bus [c1, fd1, c2, c3] with n = 2 returns c1 and c2 and leaves [fd1, c3].
  // With n = 0 nothing is taken.
  std::vector<SimFrame> out;
  for (auto it = s.bus.begin(); it != s.bus.end() && out.size() < n;) {
    if (!it->fd) {
      out.push_back(*it);
      it = s.bus.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

}  // namespace

// C linkage and default visibility keep the names unmangled and exported, so dlsym finds them
// under the plain function names.
#define ZLG_EXPORT extern "C" __attribute__((visibility("default")))

// ---- Control functions ---------------------------------------------------------------

ZLG_EXPORT void zlg_sim_reset() {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  s.journal.clear();
  s.scripts.clear();
  s.bus.clear();
  s.open_devices = 0;
}

ZLG_EXPORT void zlg_sim_script(const char* name, long long result) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // `operator[]` creates the queue on the first script for a name. Several scripts for one name
  // are returned in the order they were given.
  s.scripts[name].push_back(result);
}

ZLG_EXPORT void zlg_sim_inject(std::uint32_t id, int eff, int rtr, int dlc, const std::uint8_t* data, int len,
                               std::uint64_t timestamp, int is_fd) {
  SimFrame f;
  f.id = id;
  f.eff = eff;
  f.rtr = rtr;
  f.dlc = dlc;
  // At most eight bytes are copied, and `dlc` is stored as given and is not checked against `len`.
  // So a frame can report a DLC larger than the data it carries.
  if (data != nullptr && len > 0) {
    std::memcpy(f.data, data, static_cast<std::size_t>(std::min(len, 8)));
  }
  f.timestamp = timestamp;
  f.fd = is_fd != 0;
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  s.bus.push_back(f);
}

ZLG_EXPORT const char* zlg_sim_journal() {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // The text is rebuilt on every call. The returned pointer points into `journal_text`, so it is
  // valid only until the next `zlg_sim_journal` call.
  s.journal_text.clear();
  for (const auto& line : s.journal) {
    s.journal_text += line;
    s.journal_text += '\n';
  }
  return s.journal_text.c_str();
}

ZLG_EXPORT int zlg_sim_pending() {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // Counts classic and FD frames together.
  return static_cast<int>(s.bus.size());
}

ZLG_EXPORT int zlg_sim_open_devices() {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  return s.open_devices;
}

#ifdef ZLG_SIM_VCI
// ---- VCI function set ------------------------------------------------------------------

ZLG_EXPORT std::int32_t VCI_OpenDevice(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t reserved) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // The default is 1. Only a positive result counts as an open, so a scripted 0 or negative result
  // leaves `open_devices` unchanged.
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_OpenDevice", 1));
  if (r > 0) ++s.open_devices;
  s.journal.push_back(fmt::format("VCI_OpenDevice({}, {}, {}) -> {}", dev_type, dev_index, reserved, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_InitCAN(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel,
                                    VCI_INIT_CONFIG* c) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_InitCAN", 1));
  // `c` is dereferenced without a check, and every field of the configuration is written to the
  // journal line.
  s.journal.push_back(
      fmt::format("VCI_InitCAN({}, {}, {}, {{AccCode=0x{:X} AccMask=0x{:X} Reserved={} Filter={} "
                  "Timing0=0x{:02X} Timing1=0x{:02X} Mode={}}}) -> {}",
                  dev_type, dev_index, channel, c->AccCode, c->AccMask, c->Reserved, c->Filter, c->Timing0, c->Timing1,
                  c->Mode, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_StartCAN(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_StartCAN", 1));
  s.journal.push_back(fmt::format("VCI_StartCAN({}, {}, {}) -> {}", dev_type, dev_index, channel, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_Transmit(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel,
                                     VCI_CAN_OBJ* frames, std::uint32_t count) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // By default the result is `count`, meaning every frame was sent. Sent frames are only journaled
  // and never reach the bus.
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_Transmit", count));
  std::string records;
  for (std::uint32_t i = 0; i < count; ++i) {
    const VCI_CAN_OBJ& f = frames[i];
    if (i != 0) records += ", ";
    records += fmt::format(
        "{{ID=0x{:X} SendType={} RemoteFlag={} ExternFlag={} DataLen={} Data={} TimeFlag={} "
        "TimeStamp={} Reserved={}}}",
        f.ID, f.SendType, f.RemoteFlag, f.ExternFlag, f.DataLen, bytes_text(f.Data, 8), f.TimeFlag, f.TimeStamp,
        bytes_text(f.Reserved, 3));
  }
  s.journal.push_back(
      fmt::format("VCI_Transmit({}, {}, {}, [{}], {}) -> {}", dev_type, dev_index, channel, records, count, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_GetReceiveNum(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // By default the result is the number of classic frames waiting; FD frames are not counted.
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_GetReceiveNum", static_cast<long long>(waiting(s, false))));
  s.journal.push_back(fmt::format("VCI_GetReceiveNum({}, {}, {}) -> {}", dev_type, dev_index, channel, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_Receive(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel,
                                    VCI_CAN_OBJ* frames, std::uint32_t capacity, std::int32_t wait_time) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // The frames are taken off the bus and written before the result is chosen. A scripted result
  // can therefore differ from the number of frames written, and the frames are gone either way.
  // `wait_time` is only journaled, and the call never blocks.
  std::vector<SimFrame> got = take_classic(s, capacity);
  for (std::size_t i = 0; i < got.size(); ++i) {
    VCI_CAN_OBJ& o = frames[i];
    std::memset(&o, 0, sizeof o);
    o.ID = got[i].id;
    // Keeps only the low 32 bits of the injected time stamp.
    o.TimeStamp = static_cast<std::uint32_t>(got[i].timestamp);
    o.TimeFlag = 1;
    o.RemoteFlag = static_cast<std::uint8_t>(got[i].rtr);
    o.ExternFlag = static_cast<std::uint8_t>(got[i].eff);
    o.DataLen = static_cast<std::uint8_t>(got[i].dlc);
    std::memcpy(o.Data, got[i].data, 8);
  }
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_Receive", static_cast<long long>(got.size())));
  s.journal.push_back(fmt::format("VCI_Receive({}, {}, {}, capacity={}, wait={}) -> {}", dev_type, dev_index, channel,
                                  capacity, wait_time, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_ResetCAN(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t channel) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_ResetCAN", 1));
  s.journal.push_back(fmt::format("VCI_ResetCAN({}, {}, {}) -> {}", dev_type, dev_index, channel, r));
  return r;
}

ZLG_EXPORT std::int32_t VCI_CloseDevice(std::uint32_t dev_type, std::uint32_t dev_index) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  auto r = static_cast<std::int32_t>(result_for(s, "VCI_CloseDevice", 1));
  // The count drops whatever the scripted result and device index are, and it never goes below
  // zero.
  if (s.open_devices > 0) --s.open_devices;
  s.journal.push_back(fmt::format("VCI_CloseDevice({}, {}) -> {}", dev_type, dev_index, r));
  return r;
}
#endif  // ZLG_SIM_VCI

#ifdef ZLG_SIM_ZCAN
// ---- ZCAN function set -----------------------------------------------------------------

namespace {

// A simple call on a handle with a status result.
std::uint32_t status_call(const char* name, const std::string& args) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // The default result is STATUS_OK. This function takes the mutex itself, so a caller must not
  // hold it, because std::mutex is not recursive.
  auto r = static_cast<std::uint32_t>(result_for(s, name, STATUS_OK));
  s.journal.push_back(fmt::format("{}({}) -> {}", name, args, r));
  return r;
}

std::string frame_text(const ZCAN_CAN_FRAME& f) {
  return fmt::format("eff={} rtr={} can_id=0x{:X} can_dlc={} data={}", f.eff, f.rtr, f.can_id, f.can_dlc,
                     bytes_text(f.data, 8));
}

}  // namespace

ZLG_EXPORT DEVICE_HANDLE ZCAN_OpenDevice(std::uint32_t dev_type, std::uint32_t dev_index, std::uint32_t reserved) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // Any nonzero scripted result returns the single device address, so every open gets the same
  // handle. A 0 result returns the null handle and counts no open.
  DEVICE_HANDLE h = result_for(s, "ZCAN_OpenDevice", 1) != 0 ? &g_device : nullptr;
  if (h != nullptr) ++s.open_devices;
  s.journal.push_back(fmt::format("ZCAN_OpenDevice({}, {}, {}) -> {}", dev_type, dev_index, reserved, handle_text(h)));
  return h;
}

ZLG_EXPORT CHANNEL_HANDLE ZCAN_InitCAN(DEVICE_HANDLE device, std::uint32_t channel, ZCAN_CHANNEL_INIT_CONFIG* c) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  CHANNEL_HANDLE h = nullptr;
  // A channel handle is returned only when three things hold: the scripted result is nonzero, the
  // device is the simulated device, and the channel is below 8, since that is the index into
  // `g_channels`. Otherwise the result is null, and the call is still journaled.
  if (result_for(s, "ZCAN_InitCAN", 1) != 0 && device == &g_device && channel < 8) {
    h = &g_channels[channel];
  }
  std::string config;
  // `c` is dereferenced without a check. For TYPE_CANFD the `canfd` member of the configuration
  // union is printed; for any other type the `can` member is printed.
  if (c->can_type == TYPE_CANFD) {
    const auto& fd = c->config.canfd;
    config = fmt::format(
        "can_type=1 canfd.mode={} acc_code=0x{:X} acc_mask=0x{:X} abit_timing={} "
        "dbit_timing={} brp={} filter={}",
        fd.mode, fd.acc_code, fd.acc_mask, fd.abit_timing, fd.dbit_timing, fd.brp, fd.filter);
  } else {
    const auto& cl = c->config.can;
    config = fmt::format(
        "can_type={} can.mode={} acc_code=0x{:X} acc_mask=0x{:X} reserved={} filter={} "
        "timing0={} timing1={}",
        c->can_type, cl.mode, cl.acc_code, cl.acc_mask, cl.reserved, cl.filter, cl.timing0, cl.timing1);
  }
  s.journal.push_back(
      fmt::format("ZCAN_InitCAN({}, {}, {{{}}}) -> {}", handle_text(device), channel, config, handle_text(h)));
  return h;
}

ZLG_EXPORT std::uint32_t ZCAN_StartCAN(CHANNEL_HANDLE channel) {
  return status_call("ZCAN_StartCAN", handle_text(channel));
}

ZLG_EXPORT std::uint32_t ZCAN_Transmit(CHANNEL_HANDLE channel, ZCAN_Transmit_Data* frames, std::uint32_t count) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  auto r = static_cast<std::uint32_t>(result_for(s, "ZCAN_Transmit", count));
  std::string records;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (i != 0) records += ", ";
    records += fmt::format("{{transmit_type={} {}}}", frames[i].transmit_type, frame_text(frames[i].frame));
  }
  s.journal.push_back(fmt::format("ZCAN_Transmit({}, [{}], {}) -> {}", handle_text(channel), records, count, r));
  return r;
}

ZLG_EXPORT std::uint32_t ZCAN_GetReceiveNum(CHANNEL_HANDLE channel, std::uint32_t type) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // For TYPE_CANFD the count covers FD frames; every other type value counts classic frames.
  auto r = static_cast<std::uint32_t>(
      result_for(s, "ZCAN_GetReceiveNum", static_cast<long long>(waiting(s, type == TYPE_CANFD))));
  s.journal.push_back(fmt::format("ZCAN_GetReceiveNum({}, {}) -> {}", handle_text(channel), type, r));
  return r;
}

ZLG_EXPORT std::uint32_t ZCAN_Receive(CHANNEL_HANDLE channel, ZCAN_Receive_Data* frames, std::uint32_t capacity,
                                      std::int32_t wait_time) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // Works like VCI_Receive. The ID is masked to its 29 identifier bits and `eff` and `rtr` to
  // their low bit, and the full 64-bit time stamp is kept.
  std::vector<SimFrame> got = take_classic(s, capacity);
  for (std::size_t i = 0; i < got.size(); ++i) {
    ZCAN_Receive_Data& o = frames[i];
    std::memset(&o, 0, sizeof o);
    o.frame.can_id = got[i].id & 0x1FFFFFFFu;
    o.frame.eff = got[i].eff & 1;
    o.frame.rtr = got[i].rtr & 1;
    o.frame.can_dlc = static_cast<std::uint8_t>(got[i].dlc);
    std::memcpy(o.frame.data, got[i].data, 8);
    o.timestamp = got[i].timestamp;
  }
  auto r = static_cast<std::uint32_t>(result_for(s, "ZCAN_Receive", static_cast<long long>(got.size())));
  s.journal.push_back(
      fmt::format("ZCAN_Receive({}, capacity={}, wait={}) -> {}", handle_text(channel), capacity, wait_time, r));
  return r;
}

ZLG_EXPORT std::uint32_t ZCAN_ResetCAN(CHANNEL_HANDLE channel) {
  return status_call("ZCAN_ResetCAN", handle_text(channel));
}

ZLG_EXPORT std::uint32_t ZCAN_CloseDevice(DEVICE_HANDLE device) {
  {
    Sim& s = sim();
    std::lock_guard lock(s.mutex);
    if (device == &g_device && s.open_devices > 0) --s.open_devices;
  }
  return status_call("ZCAN_CloseDevice", handle_text(device));
}

ZLG_EXPORT std::uint32_t ZCAN_SetAbitBaud(DEVICE_HANDLE device, std::uint32_t channel, std::uint32_t bitrate) {
  return status_call("ZCAN_SetAbitBaud", fmt::format("{}, {}, {}", handle_text(device), channel, bitrate));
}

ZLG_EXPORT std::uint32_t ZCAN_SetDbitBaud(DEVICE_HANDLE device, std::uint32_t channel, std::uint32_t bitrate) {
  return status_call("ZCAN_SetDbitBaud", fmt::format("{}, {}, {}", handle_text(device), channel, bitrate));
}

ZLG_EXPORT std::uint32_t ZCAN_SetCANFDStandard(DEVICE_HANDLE device, std::uint32_t channel, std::uint32_t standard) {
  return status_call("ZCAN_SetCANFDStandard", fmt::format("{}, {}, {}", handle_text(device), channel, standard));
}

// The frame array is ignored, and only the handle and the count reach the journal.
ZLG_EXPORT std::uint32_t ZCAN_TransmitFD(CHANNEL_HANDLE channel, ZCAN_TransmitFD_Data*, std::uint32_t count) {
  return status_call("ZCAN_TransmitFD", fmt::format("{}, {}", handle_text(channel), count));
}

ZLG_EXPORT std::uint32_t ZCAN_ReceiveFD(CHANNEL_HANDLE channel, ZCAN_ReceiveFD_Data*, std::uint32_t capacity,
                                        std::int32_t wait_time) {
  Sim& s = sim();
  std::lock_guard lock(s.mutex);
  // The default result is 0, and no frames are written. Injected FD frames are seen only by
  // `zlg_sim_pending` and by ZCAN_GetReceiveNum with TYPE_CANFD.
  auto r = static_cast<std::uint32_t>(result_for(s, "ZCAN_ReceiveFD", 0));
  s.journal.push_back(
      fmt::format("ZCAN_ReceiveFD({}, capacity={}, wait={}) -> {}", handle_text(channel), capacity, wait_time, r));
  return r;
}

ZLG_EXPORT std::uint32_t ZCAN_ClearFilter(CHANNEL_HANDLE channel) {
  return status_call("ZCAN_ClearFilter", handle_text(channel));
}

ZLG_EXPORT std::uint32_t ZCAN_AckFilter(CHANNEL_HANDLE channel) {
  return status_call("ZCAN_AckFilter", handle_text(channel));
}

ZLG_EXPORT std::uint32_t ZCAN_SetFilterMode(CHANNEL_HANDLE channel, std::uint32_t mode) {
  return status_call("ZCAN_SetFilterMode", fmt::format("{}, {}", handle_text(channel), mode));
}

ZLG_EXPORT std::uint32_t ZCAN_SetFilterStartID(CHANNEL_HANDLE channel, std::uint32_t id) {
  return status_call("ZCAN_SetFilterStartID", fmt::format("{}, 0x{:X}", handle_text(channel), id));
}

ZLG_EXPORT std::uint32_t ZCAN_SetFilterEndID(CHANNEL_HANDLE channel, std::uint32_t id) {
  return status_call("ZCAN_SetFilterEndID", fmt::format("{}, 0x{:X}", handle_text(channel), id));
}

// `value` is formatted as a null-terminated C string, so the call reads it as text.
ZLG_EXPORT std::uint32_t ZCAN_SetValue(DEVICE_HANDLE device, const char* path, const void* value) {
  return status_call("ZCAN_SetValue",
                     fmt::format("{}, \"{}\", \"{}\"", handle_text(device), path, static_cast<const char*>(value)));
}
#endif  // ZLG_SIM_ZCAN
