// The vendor box: the CAN controller's box for ZLG USB-CAN boxes, driven through the
// vendor's interface library, which is found beside this module's library and loaded at
// run time.

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <exception>
#include <map>

#include <fmt/format.h>

#include "hand/can_utils/internal/can_box.hpp"
#include "hand/can_utils/tavisk.hpp"
#include "hand/core/errors.hpp"
#include "hand/core/internal/duration.hpp"
#include "hand/platform/dynlib.hpp"

namespace hand::can_utils::tavisk::detail {

namespace {

using utils::STATUS_OK;

// Anchor whose address tells which shared object holds this module.
const char kModuleAnchor = 0;

// Non-null marker that the VCI function set keeps in the handle fields (the VCI calls
// address device and channel by type, index and channel number, not by handle).
void* const kVciMarker = reinterpret_cast<void*>(std::uintptr_t{1});

// `mutex` guards all other fields. `current` and `mode_type` record the last library that
// `load_can_dll` loaded, and `can_dll` and `can_mode_type` read them back.
struct LibraryState {
  std::mutex mutex;
  // Loaded libraries by path; never unloaded (deliberately leaked at exit).
  std::map<std::string, platform::DynamicLibrary*> loaded;
  std::shared_ptr<const VendorLibrary> current;
  std::optional<std::string> mode_type;
};

LibraryState& library_state() {
  // Allocated once and never deleted, so the state outlives static destruction and the libraries
  // in `loaded` are never unloaded.
  static auto* state = new LibraryState();
  return *state;
}

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to `unsigned char` keeps `std::toupper` defined for bytes above 0x7F.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

template <typename Signature>
void bind(Signature*& slot, const platform::DynamicLibrary& lib, const char* name) {
  slot = lib.function<Signature>(name);
}

// Binds the function set that `mode` needs on `os_name`, in the vendor's table order.
void bind_functions(VendorLibrary& v, const platform::DynamicLibrary& lib, std::string_view mode,
                    std::string_view os_name) {
  // Classic CAN off Windows uses the VCI set, and every other case uses ZCAN. CAN FD adds the
  // baud, standard, FD transfer and filter functions, while classic ZCAN adds only
  // `ZCAN_SetValue`. Functions outside the chosen set stay unbound.
  if (uses_vci_api(mode, os_name)) {
    v.api = VendorApi::VCI;
    bind(v.VCI_OpenDevice, lib, "VCI_OpenDevice");
    bind(v.VCI_InitCAN, lib, "VCI_InitCAN");
    bind(v.VCI_StartCAN, lib, "VCI_StartCAN");
    bind(v.VCI_Transmit, lib, "VCI_Transmit");
    bind(v.VCI_GetReceiveNum, lib, "VCI_GetReceiveNum");
    bind(v.VCI_Receive, lib, "VCI_Receive");
    bind(v.VCI_ResetCAN, lib, "VCI_ResetCAN");
    bind(v.VCI_CloseDevice, lib, "VCI_CloseDevice");
    return;
  }
  v.api = VendorApi::ZCAN;
  bind(v.ZCAN_OpenDevice, lib, "ZCAN_OpenDevice");
  bind(v.ZCAN_InitCAN, lib, "ZCAN_InitCAN");
  bind(v.ZCAN_StartCAN, lib, "ZCAN_StartCAN");
  bind(v.ZCAN_Transmit, lib, "ZCAN_Transmit");
  bind(v.ZCAN_GetReceiveNum, lib, "ZCAN_GetReceiveNum");
  bind(v.ZCAN_Receive, lib, "ZCAN_Receive");
  bind(v.ZCAN_ResetCAN, lib, "ZCAN_ResetCAN");
  bind(v.ZCAN_CloseDevice, lib, "ZCAN_CloseDevice");
  if (mode == "CANFD") {
    bind(v.ZCAN_SetAbitBaud, lib, "ZCAN_SetAbitBaud");
    bind(v.ZCAN_SetDbitBaud, lib, "ZCAN_SetDbitBaud");
    bind(v.ZCAN_SetCANFDStandard, lib, "ZCAN_SetCANFDStandard");
    bind(v.ZCAN_TransmitFD, lib, "ZCAN_TransmitFD");
    bind(v.ZCAN_ReceiveFD, lib, "ZCAN_ReceiveFD");
    bind(v.ZCAN_ClearFilter, lib, "ZCAN_ClearFilter");
    bind(v.ZCAN_AckFilter, lib, "ZCAN_AckFilter");
    bind(v.ZCAN_SetFilterMode, lib, "ZCAN_SetFilterMode");
    bind(v.ZCAN_SetFilterStartID, lib, "ZCAN_SetFilterStartID");
    bind(v.ZCAN_SetFilterEndID, lib, "ZCAN_SetFilterEndID");
  } else {
    bind(v.ZCAN_SetValue, lib, "ZCAN_SetValue");
  }
}

}  // namespace

// ---- Library loading ---------------------------------------------------------------------

std::string current_os_name() {
  struct utsname info {};
  // If `uname` fails, the code falls back to "Linux", which selects the non-Windows library and,
  // for classic CAN, the VCI set.
  if (::uname(&info) != 0) return "Linux";
  return info.sysname;
}

std::filesystem::path module_dir() {
  // The libraries are looked up relative to the directory of the shared object that contains
  // `kModuleAnchor`, resolved to a canonical path.
  return std::filesystem::canonical(platform::module_path_of(&kModuleAnchor)).parent_path();
}

bool uses_vci_api(std::string_view mode, std::string_view os_name) noexcept {
  // The comparison is case-sensitive: ("CAN", "Linux") is true, while ("CAN", "Windows") and
  // ("CANFD", "Linux") are false. `ZLGCanBox` upper-cases the mode before asking.
  return mode == "CAN" && os_name != "Windows";
}

VendorLibraryLocation vendor_library_location(std::string_view mode, std::string_view os_name,
                                              const std::filesystem::path& base_folder) {
  // Any mode other than "CAN" is treated as CAN FD when choosing folder and file.
  const bool classic = mode == "CAN";
  const bool windows = os_name == "Windows";
  VendorLibraryLocation where;
  where.windows_loader = windows;
  where.mode_text = classic ? "CAN" : "CANFD";
  if (classic) {
    where.path = windows ? base_folder / "zlgcan_win" / "zlgcan.dll" : base_folder / "zlgcan_linux" / "libusbcan.so";
  } else {
    where.path = windows ? base_folder / "zlgcanfd_win" / "ControlCANFD.dll"
                         : base_folder / "zlgcanfd_linux" / "libcontrolcanfd.so";
  }
  return where;
}

std::shared_ptr<const VendorLibrary> load_can_dll(std::string_view mode, const VendorPlatform& platform) {
  // A `VendorPlatform` can override both the search folder and the OS name. Otherwise the module's
  // folder and `uname` are used.
  const std::filesystem::path base = platform.base_folder ? *platform.base_folder : module_dir();
  const std::string os_name = platform.os_name ? *platform.os_name : current_os_name();
  const VendorLibraryLocation where = vendor_library_location(mode, os_name, base);
  std::error_code ec;
  // The error-code overload keeps `exists` from throwing on a filesystem error. Such an error
  // counts as a missing file and becomes `FileNotFoundError`.
  if (!std::filesystem::exists(where.path, ec)) {
    throw core::FileNotFoundError("Cannot find " + where.path.string());
  }
  logger()->info("Using {} for {} mode", where.path.string(), where.mode_text);

  LibraryState& state = library_state();
  std::lock_guard lock(state.mutex);
  // `operator[]` inserts a null slot for a new path. If loading then fails, the slot is erased
  // again, so a later call retries instead of finding a null entry.
  platform::DynamicLibrary*& lib = state.loaded[where.path.string()];
  if (lib == nullptr) {
    try {
      lib = new platform::DynamicLibrary(where.path);
    } catch (...) {
      state.loaded.erase(where.path.string());
      throw;
    }
  }
  // Binding works on a local copy, and callers only ever receive it as a shared const object.
  // Boxes that already hold an earlier result keep it unchanged when a later load replaces
  // `current`.
  VendorLibrary bound;
  bound.path = where.path;
  bound.mode = std::string(mode);
  try {
    bind_functions(bound, *lib, mode, os_name);
  } catch (...) {
    // The library is loaded: it becomes the current one even though a function is missing.
    state.current = std::make_shared<const VendorLibrary>(bound);
    // Even when binding fails, `can_dll` and `can_mode_type` report this library and mode before
    // the error propagates.
    state.mode_type = std::string(mode);
    throw;
  }
  auto result = std::make_shared<const VendorLibrary>(bound);
  state.current = result;
  state.mode_type = std::string(mode);
  return result;
}

std::shared_ptr<const VendorLibrary> can_dll() {
  LibraryState& state = library_state();
  std::lock_guard lock(state.mutex);
  return state.current;
}

std::optional<std::string> can_mode_type() {
  LibraryState& state = library_state();
  std::lock_guard lock(state.mutex);
  return state.mode_type;
}

std::pair<std::uint8_t, std::uint8_t> baudrate_to_timing(std::int64_t baudrate) {
  // The 16-bit code is split into (low byte, high byte), which `connect` uses as (`Timing0`,
  // `Timing1`). For example, 500000 gives 0x1C00, that is (0x00, 0x1C). An unknown rate falls back
  // to the 1 Mbps code with a warning.
  std::uint16_t code = 0x1400;
  switch (baudrate) {
    case 1000000:
      code = 0x1400;
      break;
    case 500000:
      code = 0x1C00;
      break;
    case 250000:
      code = 0x1C01;
      break;
    case 125000:
      code = 0x1C03;
      break;
    default:
      logger()->warn("Unsupported baudrate {}, using 1Mbps (0x1400) as default", baudrate);
      break;
  }
  return {static_cast<std::uint8_t>(code & 0xFF), static_cast<std::uint8_t>((code >> 8) & 0xFF)};
}

// ---- Vendor box: set-up ------------------------------------------------------------------

ZLGCanBox::ZLGCanBox(const ZLGCanBoxOptions& options, const VendorPlatform& platform)
    : mode_(upper(options.mode)),
      use_vci_api_(uses_vci_api(mode_, platform.os_name ? *platform.os_name : current_os_name())),
      dev_type_(use_vci_api_ || mode_ != "CAN" || options.dev_type != utils::VCI_USBCAN2 ? options.dev_type : 4),
      dev_idx_(use_vci_api_ ? std::optional<int>(0) : std::nullopt),
      channel_(options.channel),
      arbitration_bitrate_(options.arbitration_bitrate),
      data_bitrate_(options.data_bitrate),
      canfd_mode_(options.canfd_mode),
      dll_(load_can_dll(mode_, platform)) {}

// Destruction releases any held channel and device through `close`, which also wakes a waiting
// `receive`.
ZLGCanBox::~ZLGCanBox() { close(); }

// On the VCI path, a positive return means success, and only `kVciMarker` is stored because later
// VCI calls address the device by type and index. On the ZCAN path, the returned handle is kept
// for later calls.
void ZLGCanBox::set_dev() {
  if (use_vci_api_) {
    const std::int32_t r =
        dll_->VCI_OpenDevice(static_cast<std::uint32_t>(dev_type_), static_cast<std::uint32_t>(*dev_idx_), 0);
    if (r <= 0) throw CANConnectionError("Open Device failed!");
    m_dev_ = kVciMarker;
    return;
  }
  utils::DEVICE_HANDLE handle = dll_->ZCAN_OpenDevice(static_cast<std::uint32_t>(dev_type_), 0, 0);
  // An invalid handle is not kept: nothing may later be closed through it.
  if (handle == utils::INVALID_DEVICE_HANDLE) throw CANConnectionError("Open Device failed!");
  m_dev_ = handle;
}

void ZLGCanBox::set_bitrate() {
  // `n` is the 1-based channel number used in messages, so channel 0 is reported as CAN1.
  const int n = channel_ + 1;
  // CAN FD needs both an arbitration and a data rate. Classic VCI sets its rate later through the
  // timing bytes in `VCI_InitCAN`. Classic ZCAN writes a text setting instead: channel 0 at 500000
  // writes "500000" to "0/baud_rate".
  if (mode_ == "CANFD") {
    if (!m_dev_) throw CANConnectionError(std::string(kNotConnectedText));
    const auto ch = static_cast<std::uint32_t>(channel_);
    if (dll_->ZCAN_SetAbitBaud(*m_dev_, ch, static_cast<std::uint32_t>(arbitration_bitrate_)) != STATUS_OK) {
      throw CANConnectionError(fmt::format("Set CAN{} abit:{} failed!", n, arbitration_bitrate_));
    }
    if (dll_->ZCAN_SetDbitBaud(*m_dev_, ch, static_cast<std::uint32_t>(data_bitrate_)) != STATUS_OK) {
      throw CANConnectionError(fmt::format("Set CAN{} dbit:{} failed!", n, data_bitrate_));
    }
    return;
  }
  if (use_vci_api_) {
    logger()->info("Linux VCI API: baudrate {} will be set in InitCAN", arbitration_bitrate_);
    return;
  }
  if (!m_dev_) throw CANConnectionError(std::string(kNotConnectedText));
  const std::string path = fmt::format("{}/baud_rate", channel_);
  const std::string value = fmt::format("{}", arbitration_bitrate_);
  if (dll_->ZCAN_SetValue(*m_dev_, path.c_str(), value.c_str()) != STATUS_OK) {
    throw CANConnectionError(fmt::format("Set CAN{} baud_rate:{} failed!", n, arbitration_bitrate_));
  }
}

void ZLGCanBox::set_fdmode() {
  // Only CAN FD mode sets the standard. Other modes return without touching the device, so
  // `connect` may call this unconditionally.
  if (mode_ != "CANFD") return;
  if (!m_dev_) throw CANConnectionError(std::string(kNotConnectedText));
  if (dll_->ZCAN_SetCANFDStandard(*m_dev_, static_cast<std::uint32_t>(channel_), 0) != STATUS_OK) {
    throw CANConnectionError(fmt::format("Set CAN{} ISO mode failed!", channel_ + 1));
  }
}

void ZLGCanBox::set_filter(std::uint32_t start_id, std::uint32_t end_id) {
  // Filters exist only in CAN FD mode and need an initialised channel handle, which is why
  // `connect` calls this after `ZCAN_InitCAN`. The filter is cleared first, then configured with
  // the identifier range, and takes effect with `ZCAN_AckFilter`.
  if (mode_ != "CANFD") return;
  if (!dev_ch_) throw CANConnectionError(std::string(kNotConnectedText));
  void* ch = *dev_ch_;
  dll_->ZCAN_ClearFilter(ch);
  dll_->ZCAN_SetFilterMode(ch, 0);
  dll_->ZCAN_SetFilterStartID(ch, start_id);
  dll_->ZCAN_SetFilterEndID(ch, end_id);
  dll_->ZCAN_AckFilter(ch);
}

bool ZLGCanBox::is_open() const {
  // Takes the shared side of `io_mutex_`, so the state query can run alongside `transmit` and the
  // polling in `receive`.
  std::shared_lock lock(io_mutex_);
  return m_dev_.has_value() && dev_ch_.has_value();
}

bool ZLGCanBox::device_held() const {
  std::shared_lock lock(io_mutex_);
  return m_dev_.has_value();
}

bool ZLGCanBox::channel_held() const {
  std::shared_lock lock(io_mutex_);
  return dev_ch_.has_value();
}

// ---- Vendor box: connection --------------------------------------------------------------

void ZLGCanBox::connect() {
  // The exclusive lock keeps `transmit` and `receive` away from the handles while they are
  // replaced.
  std::unique_lock lock(io_mutex_);
  // Whatever an earlier connection left held is closed first: a started channel, and also
  // a device opened by a connect that stopped before its channel was initialised, which
  // would otherwise stay open in the vendor library when the device is opened again.
  close_locked();
  set_dev();
  set_bitrate();
  // The sequence must be open device, set rates, then set the CAN FD standard, because each step
  // reads `m_dev_`, which is stored by `set_dev`.
  if (mode_ == "CANFD") set_fdmode();
  const int n = channel_ + 1;
  const auto ch = static_cast<std::uint32_t>(channel_);
  if (use_vci_api_) {
    const auto [timing0, timing1] = baudrate_to_timing(arbitration_bitrate_);
    utils::VCI_INIT_CONFIG config{};
    config.AccCode = 0;
    config.AccMask = 0xFFFFFFFFu;
    config.Reserved = 0;
    config.Filter = 1;
    config.Timing0 = timing0;
    config.Timing1 = timing1;
    config.Mode = 0;
    const auto type = static_cast<std::uint32_t>(dev_type_);
    const auto idx = static_cast<std::uint32_t>(*dev_idx_);
    if (dll_->VCI_InitCAN(type, idx, ch, &config) <= 0) {
      throw CANConnectionError(fmt::format("Init CAN{} failed!", n));
    }
    // The channel marker is stored before starting. If `VCI_StartCAN` fails, the next close still
    // resets the channel before closing the device.
    dev_ch_ = kVciMarker;
    if (dll_->VCI_StartCAN(type, idx, ch) <= 0) {
      throw CANConnectionError(fmt::format("Start CAN{} failed!", n));
    }
    return;
  }
  utils::ZCAN_CHANNEL_INIT_CONFIG config{};
  if (mode_ == "CANFD") {
    config.can_type = utils::TYPE_CANFD;
    config.config.canfd.mode = static_cast<std::uint8_t>(canfd_mode_);
    config.config.canfd.acc_code = 0;
    config.config.canfd.acc_mask = 0xFFFFFFFFu;
  } else {
    config.can_type = utils::TYPE_CAN;
    config.config.can.mode = 0;
    config.config.can.acc_code = 0;
    config.config.can.acc_mask = 0xFFFFFFFFu;
    config.config.can.filter = 0;
    config.config.can.timing0 = 0;
    config.config.can.timing1 = 0;
  }
  utils::CHANNEL_HANDLE handle = dll_->ZCAN_InitCAN(*m_dev_, ch, &config);
  if (handle == utils::INVALID_CHANNEL_HANDLE) {
    throw CANConnectionError(fmt::format("Init CAN{} failed!", n));
  }
  // Storing the handle before `ZCAN_StartCAN` lets a later close reset a channel that was
  // initialised but failed to start.
  dev_ch_ = handle;
  if (mode_ == "CANFD") set_filter();
  if (dll_->ZCAN_StartCAN(handle) != STATUS_OK) {
    throw CANConnectionError(fmt::format("Start CAN{} failed!", n));
  }
}

void ZLGCanBox::close() noexcept {
  {
    // Release a receive that waits for frames.
    std::lock_guard wait_lock(wait_mutex_);
    // The counter is bumped under `wait_mutex_`, so a `receive` sleeping on `wait_cv_` sees the
    // change, leaves, and releases its shared hold before the exclusive lock below is taken.
    ++close_count_;
  }
  wait_cv_.notify_all();
  std::unique_lock lock(io_mutex_);
  close_locked();
}

// The caller must hold `io_mutex_` exclusively. The channel is reset before the device is closed.
// Both optionals are cleared at the end even if a vendor call throws, so the box always ends up
// closed.
void ZLGCanBox::close_locked() noexcept {
  try {
    if (use_vci_api_) {
      const auto type = static_cast<std::uint32_t>(dev_type_);
      // `dev_idx_` is always set when `use_vci_api_` is true, and `value_or` only avoids
      // dereferencing an empty optional.
      const auto idx = static_cast<std::uint32_t>(dev_idx_.value_or(0));
      if (dev_ch_) {
        dll_->VCI_ResetCAN(type, idx, static_cast<std::uint32_t>(channel_));
        dev_ch_.reset();
      }
      if (m_dev_) {
        dll_->VCI_CloseDevice(type, idx);
        m_dev_.reset();
      }
    } else {
      if (dev_ch_) {
        dll_->ZCAN_ResetCAN(*dev_ch_);
        dev_ch_.reset();
      }
      if (m_dev_) {
        dll_->ZCAN_CloseDevice(*m_dev_);
        m_dev_.reset();
      }
    }
  } catch (const std::exception& e) {
    try {
      logger()->warn("Error during close: {}", e.what());
    } catch (...) {
    }
  }
  dev_ch_.reset();
  m_dev_.reset();
}

// ---- Vendor box: traffic -----------------------------------------------------------------

void ZLGCanBox::send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                     std::vector<std::uint32_t> ids) {
  // Identifier 1 is the default when none is given. Unlike the SLCAN box, `transmit` does not
  // reuse identifiers, so `ids` must cover every frame.
  if (ids.empty()) ids = {1};
  transmit(&datas, transmit_can_num, ext_flag, ids);
}

void ZLGCanBox::test_send(const std::vector<core::Bytes>& /*datas*/, int transmit_can_num, int ext_flag,
                          std::vector<std::uint32_t> ids) {
  if (ids.empty()) ids = {20};
  // A null `datas` tells `transmit` to build test frames whose first two data bytes are 1.
  // Identifier 20 is the default.
  transmit(nullptr, transmit_can_num, ext_flag, ids);
}

void ZLGCanBox::transmit(const std::vector<core::Bytes>* datas, int transmit_can_num, int ext_flag,
                         const std::vector<std::uint32_t>& ids) {
  // Sending needs only the shared lock, so it can run concurrently with `receive`, while `connect`
  // and `close` are excluded.
  std::shared_lock lock(io_mutex_);
  if (!m_dev_ || !dev_ch_) throw CANConnectionError(std::string(kNotConnectedText));
  if (transmit_can_num < 0) {
    throw std::invalid_argument(fmt::format("transmit_can_num must not be negative, got {}", transmit_can_num));
  }
  if (ext_flag != 0 && ext_flag != 1) {
    throw std::invalid_argument(fmt::format("ext_flag must be 0 or 1, got {}", ext_flag));
  }
  const auto count = static_cast<std::size_t>(transmit_can_num);
  // Every record is checked and filled before the one transmit call, so a refused frame
  // means that nothing of the batch is sent.
  auto payload_for = [&](std::size_t i) -> const core::Bytes& {
    if (i >= datas->size()) {
      throw std::out_of_range(fmt::format("no payload for frame {} ({} payloads given)", i, datas->size()));
    }
    return (*datas)[i];
  };
  // Identifiers are checked before any record is built. For example, three frames with ids {1}
  // raise `out_of_range` at frame 1.
  for (std::size_t i = 0; i < count; ++i) {
    if (i >= ids.size()) {
      throw std::out_of_range(fmt::format("no identifier for frame {} ({} identifiers given)", i, ids.size()));
    }
    check_can_id(ids[i], ext_flag == 1);
  }

  if (use_vci_api_) {
    // Classic VCI frames carry up to 8 bytes, and `DataLen` follows each payload's size.
    std::vector<utils::VCI_CAN_OBJ> records(count);
    for (std::size_t i = 0; i < count; ++i) {
      utils::VCI_CAN_OBJ& r = records[i];
      r.ID = ids[i];
      r.SendType = 0;
      r.RemoteFlag = 0;
      r.ExternFlag = static_cast<std::uint8_t>(ext_flag);
      if (datas == nullptr) {
        r.DataLen = 8;
        r.Data[0] = 1;
        r.Data[1] = 1;
      } else {
        const core::Bytes& payload = payload_for(i);
        if (payload.size() > 8) {
          throw std::invalid_argument(
              fmt::format("CAN mode only supports up to 8 bytes, got {} bytes", payload.size()));
        }
        r.DataLen = static_cast<std::uint8_t>(payload.size());
        std::copy(payload.begin(), payload.end(), r.Data);
      }
      r.TimeFlag = 0;
      r.TimeStamp = 0;
    }
    const std::int32_t sent =
        dll_->VCI_Transmit(static_cast<std::uint32_t>(dev_type_), static_cast<std::uint32_t>(*dev_idx_),
                           static_cast<std::uint32_t>(channel_), records.data(), static_cast<std::uint32_t>(count));
    // A short or negative count throws. A negative count is reported as 0 sent.
    if (sent < static_cast<std::int64_t>(count)) {
      throw std::runtime_error(
          fmt::format("VCI_Transmit failed: {} of {} frames sent", std::max<std::int32_t>(sent, 0), count));
    }
    return;
  }
  std::vector<utils::ZCAN_Transmit_Data> records(count);
  for (std::size_t i = 0; i < count; ++i) {
    utils::ZCAN_Transmit_Data& r = records[i];
    r.transmit_type = 0;
    r.frame.eff = static_cast<std::uint32_t>(ext_flag) & 1u;
    r.frame.rtr = 0;
    // The mask changes nothing after `check_can_id`. The ZCAN path always sends a length of 8, so
    // payloads must be exactly 8 bytes rather than at most 8.
    r.frame.can_id = ids[i] & 0x1FFFFFFFu;
    r.frame.can_dlc = 8;
    if (datas == nullptr) {
      r.frame.data[0] = 1;
      r.frame.data[1] = 1;
    } else {
      const core::Bytes& payload = payload_for(i);
      if (payload.size() != 8) {
        throw std::invalid_argument(
            fmt::format("ZCAN frame data must be exactly 8 bytes, got {} bytes", payload.size()));
      }
      std::copy(payload.begin(), payload.end(), r.frame.data);
    }
  }
  const auto sent =
      static_cast<std::int32_t>(dll_->ZCAN_Transmit(*dev_ch_, records.data(), static_cast<std::uint32_t>(count)));
  if (sent < static_cast<std::int64_t>(count)) {
    throw std::runtime_error(
        fmt::format("ZCAN_Transmit failed: {} of {} frames sent", std::max<std::int32_t>(sent, 0), count));
  }
}

// Must be called with `io_mutex_` held and both handles present. It returns nullopt when nothing
// is waiting, so `receive` keeps polling, and an empty vector when a receive call delivered
// nothing, which `receive` returns at once.
std::optional<std::vector<RecvCanFrame>> ZLGCanBox::fetch_waiting() {
  std::vector<RecvCanFrame> frames;
  if (use_vci_api_) {
    const auto type = static_cast<std::uint32_t>(dev_type_);
    const auto idx = static_cast<std::uint32_t>(*dev_idx_);
    const auto ch = static_cast<std::uint32_t>(channel_);
    const std::int32_t count = dll_->VCI_GetReceiveNum(type, idx, ch);
    if (count <= 0) return std::nullopt;
    std::vector<utils::VCI_CAN_OBJ> records(static_cast<std::size_t>(count));
    const std::int32_t got = dll_->VCI_Receive(type, idx, ch, records.data(), static_cast<std::uint32_t>(count), -1);
    if (got <= 0) return frames;
    if (got > count) {
      throw std::out_of_range(fmt::format("VCI_Receive reported {} frames for a buffer of {}", got, count));
    }
    for (std::int32_t i = 0; i < got; ++i) {
      const utils::VCI_CAN_OBJ& r = records[static_cast<std::size_t>(i)];
      // At most 8 data bytes are copied, but the frame reports the record's length field
      // unchanged.
      const std::size_t n = std::min<std::size_t>(r.DataLen, 8);
      frames.push_back(
          RecvCanFrame{r.TimeStamp, r.ID, r.DataLen, r.ExternFlag, r.RemoteFlag, core::Bytes(r.Data, r.Data + n)});
    }
    return frames;
  }
  // The ZCAN counts are read as signed 32-bit values: the vendor reports -1 for a missing
  // device or a lost link, which is a failure, not four thousand million frames.
  const auto count = static_cast<std::int32_t>(dll_->ZCAN_GetReceiveNum(*dev_ch_, utils::TYPE_CAN));
  if (count <= 0) return std::nullopt;
  std::vector<utils::ZCAN_Receive_Data> records(static_cast<std::size_t>(count));
  const auto got =
      static_cast<std::int32_t>(dll_->ZCAN_Receive(*dev_ch_, records.data(), static_cast<std::uint32_t>(count), -1));
  if (got <= 0) return frames;
  if (got > count) {
    throw std::out_of_range(fmt::format("ZCAN_Receive reported {} frames for a buffer of {}", got, count));
  }
  for (std::int32_t i = 0; i < got; ++i) {
    const utils::ZCAN_Receive_Data& r = records[static_cast<std::size_t>(i)];
    const std::size_t n = std::min<std::size_t>(r.frame.can_dlc, 8);
    frames.push_back(RecvCanFrame{static_cast<std::int64_t>(r.timestamp), r.frame.can_id, r.frame.can_dlc, r.frame.eff,
                                  r.frame.rtr, core::Bytes(r.frame.data, r.frame.data + n)});
  }
  return frames;
}

// Polls about every millisecond until frames arrive, the deadline passes or `close` runs. For
// example, a timeout of 0.0025 s polls roughly four times, with pauses of 1, 1 and 0.5 ms, before
// returning empty.
std::vector<RecvCanFrame> ZLGCanBox::receive(std::optional<double> timeout) {
  using clock = std::chrono::steady_clock;
  // A time-out that is not a number or not positive asks once; an endless one (beyond about
  // 31 years, infinity included) waits like none.
  const std::optional<clock::time_point> deadline = core::deadline_after(timeout);
  std::uint64_t closes_seen = 0;
  {
    std::lock_guard wait_lock(wait_mutex_);
    // The close counter is read before the first poll, so a `close` that lands between a poll and
    // the wait still ends the loop.
    closes_seen = close_count_;
  }
  for (bool first = true;; first = false) {
    {
      std::shared_lock lock(io_mutex_);
      if (!m_dev_ || !dev_ch_) {
        // Being unconnected is an error only on the first pass. Later, it means a `close` ran
        // meanwhile, and the call returns empty.
        if (first) throw CANConnectionError(std::string(kNotConnectedText));
        return {};
      }
      if (auto frames = fetch_waiting()) return std::move(*frames);
    }
    auto pause = std::chrono::duration_cast<clock::duration>(std::chrono::milliseconds(1));
    if (deadline) {
      const auto now = clock::now();
      if (now >= *deadline) return {};
      // The last pause is shortened to the time left, so the deadline is not overshot by up to a
      // millisecond.
      pause = std::min(pause, *deadline - now);
    }
    std::unique_lock wait_lock(wait_mutex_);
    // The predicate makes a `close` end the wait at once, whether it arrived before or during the
    // sleep.
    if (wait_cv_.wait_for(wait_lock, pause, [&] { return close_count_ != closes_seen; })) {
      return {};
    }
  }
}

// ---- The vendor box as the controller's box ----------------------------------------------

namespace {

// Adapts `ZLGCanBox` to `CanBox`. Connection status maps to having both device and channel held,
// and `brs` is dropped.
class VendorTransport final : public CanBox {
 public:
  VendorTransport(const ZLGCanBoxOptions& options, const VendorPlatform& platform) : box_(options, platform) {}

  void connect() override { box_.connect(); }
  void close() noexcept override { box_.close(); }
  [[nodiscard]] bool is_connected() const override { return box_.is_open(); }
  // The vendor box has no bit-rate switch: `brs` stops here.
  void send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag, std::vector<std::uint32_t> ids,
            bool /*brs*/) override {
    box_.send(datas, transmit_can_num, ext_flag, std::move(ids));
  }
  std::vector<RecvCanFrame> receive(std::optional<double> timeout) override { return box_.receive(timeout); }
  void test_send(const std::vector<core::Bytes>& datas, int transmit_can_num, int ext_flag,
                 std::vector<std::uint32_t> ids, bool /*brs*/) override {
    box_.test_send(datas, transmit_can_num, ext_flag, std::move(ids));
  }
  // Gives callers direct access to the wrapped box for vendor-specific operations.
  [[nodiscard]] ZLGCanBox* vendor_box() noexcept override { return &box_; }

 private:
  ZLGCanBox box_;
};

}  // namespace

std::unique_ptr<CanBox> make_vendor_can_box(const ZLGCanBoxOptions& options, const VendorPlatform& platform) {
  // The vendor library is loaded during construction here, so a missing library or function makes
  // this call throw.
  return std::make_unique<VendorTransport>(options, platform);
}

}  // namespace hand::can_utils::tavisk::detail
