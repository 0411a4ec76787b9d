// The simulated SLCAN adapter.

#include "sim/slcan_adapter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "hand/core/text.hpp"
#include "hand/platform/internal/pty.hpp"

namespace hand::sim {

namespace {

// The index is the CAN FD DLC code and the value is the payload length it stands for: code 9 means
// 12 bytes and code F means 64. encode_frame_line looks a length up here, and decode_frame_line
// indexes the table with the digit.
constexpr int kFdLengths[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 12, 16, 20, 24, 32, 48, 64};
constexpr char kHex[] = "0123456789ABCDEF";

// Returns the value of one hex digit in either case, or -1 so that callers can reject the
// character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the whole view as unsigned hex and fails on empty text or on any non-hex character.
// Callers pass at most 8 digits, so the value fits in 32 bits; "7F0" gives 0x7F0.
std::optional<std::uint32_t> hex_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    const int d = hex_digit(c);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// Writes exactly `digits` upper-case hex digits, most significant first, and keeps only the low
// 4*digits bits. Value 0x7F1 gives "7F1" with 3 digits and "000007F1" with 8.
void append_hex(std::string& out, std::uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) out += kHex[(value >> (4 * i)) & 0xF];
}

}  // namespace

// Builds one SLCAN line without its CR, which send_line adds. The line holds the kind letter, the
// id (3 hex digits standard, 8 extended), one DLC digit, two hex digits per data byte, the
// optional marker byte, then 'S' for ESI. A standard BRS FD frame 0x7F1 with 12 bytes gives
// "b7F19" followed by 24 hex digits.
std::string encode_frame_line(const SimCanFrame& frame) {
  const int n = static_cast<int>(frame.data.size());
  char dlc;
  if (frame.is_fd) {
    // A length missing from the table, such as 9 or 13, has no DLC code and throws rather than
    // being padded up.
    const auto* it = std::find(std::begin(kFdLengths), std::end(kFdLengths), n);
    if (it == std::end(kFdLengths)) throw std::invalid_argument("invalid CAN FD length");
    dlc = kHex[it - std::begin(kFdLengths)];
  } else {
    if (n > 8) throw std::invalid_argument("classic frame longer than 8 bytes");
    // Classic frames write the length itself as the digit, 0 to 8.
    dlc = static_cast<char>('0' + n);
  }
  // Lower-case letters mean a standard id; the upper-case form of the same letter marks an
  // extended id. FD frames ignore `remote`.
  char letter = frame.is_fd ? (frame.brs ? 'b' : 'd') : (frame.remote ? 'r' : 't');
  if (frame.extended) letter = static_cast<char>(letter - 'a' + 'A');
  std::string line(1, letter);
  append_hex(line, frame.can_id, frame.extended ? 8 : 3);
  line += dlc;
  for (const std::uint8_t b : frame.data) append_hex(line, b, 2);
  // The marker follows the data with no separator. decode_frame_line tells it apart only because
  // the line is two characters longer than the DLC promises.
  if (frame.marker) append_hex(line, *frame.marker, 2);
  if (frame.esi) line += 'S';
  return line;
}

// Inverse of encode_frame_line for one line without its CR. It returns empty on any malformed
// line, and answer turns that into the "#2" feedback.
std::optional<SimCanFrame> decode_frame_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  SimCanFrame frame;
  const char letter = line[0];
  switch (letter) {
    case 't':
    case 'T':
      break;
    case 'r':
    case 'R':
      frame.remote = true;
      break;
    case 'd':
    case 'D':
      frame.is_fd = true;
      break;
    case 'b':
    case 'B':
      frame.is_fd = frame.brs = true;
      break;
    default:
      return std::nullopt;
  }
  // The case of the letter alone decides standard versus extended, so "T..." reads 8 id digits.
  frame.extended = letter >= 'A' && letter <= 'Z';
  const std::size_t width = frame.extended ? 8 : 3;
  // Needs at least the letter, the id digits and the DLC digit before the indexing below.
  if (line.size() < 1 + width + 1) return std::nullopt;
  const auto id = hex_number(line.substr(1, width));
  if (!id) return std::nullopt;
  frame.can_id = *id;
  const char dlc = line[1 + width];
  const int code = hex_digit(dlc);
  int length;
  if (frame.is_fd) {
    // An FD DLC must be 0-9 or upper-case A-F, and lower-case digits are refused here. Every
    // accepted code stays within the 16 table entries.
    if (code < 0 || (dlc >= 'a' && dlc <= 'f')) return std::nullopt;
    length = kFdLengths[code];
  } else {
    // A classic DLC must be '0'..'8'; anything above 8 is refused.
    if (dlc < '0' || dlc > '8') return std::nullopt;
    length = dlc - '0';
  }
  std::string_view rest = line.substr(2 + width);
  // The trailing 'S' is removed before the data characters are counted. It is not a hex digit, so
  // it cannot be taken for data.
  if (!rest.empty() && rest.back() == 'S') {
    frame.esi = true;
    rest.remove_suffix(1);
  }
  // A classic remote frame may come without data (other encoders write none).
  if (frame.remote && rest.empty()) {
    // The missing data is filled with `length` zero bytes, so the data size still matches the DLC.
    frame.data.assign(static_cast<std::size_t>(length), 0);
    return frame;
  }
  // The rest must be exactly the data, or the data plus one marker byte. DLC 2 needs 4 or 6
  // characters; 5 is refused.
  const std::size_t data_chars = 2 * static_cast<std::size_t>(length);
  if (rest.size() != data_chars && rest.size() != data_chars + 2) return std::nullopt;
  for (std::size_t i = 0; i < rest.size(); i += 2) {
    const auto byte = hex_number(rest.substr(i, 2));
    if (!byte) return std::nullopt;
    // A pair past the data length is the marker.
    if (i < data_chars) {
      frame.data.push_back(static_cast<std::uint8_t>(*byte));
    } else {
      frame.marker = static_cast<std::uint8_t>(*byte);
    }
  }
  return frame;
}

// ---------------------------------------------------------------------------

SlcanAdapter::SlcanAdapter(SlcanAdapterOptions options, std::chrono::milliseconds write_stall_limit)
    : pty_(std::make_unique<hand::platform::PtyPair>(write_stall_limit)), options_(std::move(options)) {
  // The driver opens the slave name; the adapter reads and writes the master side.
  device_path_ = pty_->slave_name();
  // wake_fd_ ends serve when signalled. input_fd_ interrupts serve's poll whenever the input pause
  // state changes.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd: " + hand::core::errno_message(errno));
  input_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The first eventfd is closed here, since no destructor runs for a constructor that throws.
  if (input_fd_ < 0) {
    const int err = errno;
    ::close(wake_fd_);
    throw std::runtime_error("eventfd: " + hand::core::errno_message(err));
  }
  try {
    // wake_reader is the worker's wake callback, so stop() can break serve out of poll.
    worker_.start([this](hand::core::WorkerContext& context) { run(context); }, "slcan-adapter",
                  [this] { wake_reader(); });
  } catch (...) {
    ::close(wake_fd_);
    ::close(input_fd_);
    throw;
  }
}

// The thread stops before the descriptors close, so serve never polls a closed one.
SlcanAdapter::~SlcanAdapter() {
  worker_.stop();
  ::close(wake_fd_);
  ::close(input_fd_);
}

// Adds 1 to the eventfd counter; serve returns as soon as the descriptor is readable. The result
// is ignored because a counter that is already non-zero stays readable.
void SlcanAdapter::wake_reader() const noexcept {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd_, &one, sizeof one);
}

const std::string& SlcanAdapter::device_path() const { return device_path_; }

void SlcanAdapter::set_version_reply(std::optional<std::string> reply) {
  std::lock_guard lock(mx_);
  options_.version_reply = std::move(reply);
}

void SlcanAdapter::set_ack_mode(AckMode mode) {
  std::lock_guard lock(mx_);
  options_.ack_mode = mode;
}

// Prefix replies: answer uses the longest registered prefix matching a line. An empty reply means
// the line gets no answer at all, though it is still recorded in answers_.
void SlcanAdapter::set_reply(std::string prefix, std::optional<std::string> reply) {
  std::lock_guard lock(mx_);
  replies_[std::move(prefix)] = Reply{std::move(reply), false};
}

// Raw bytes are written as they stand, without the CR other replies get and without version
// numbering.
void SlcanAdapter::set_raw_reply(std::string prefix, std::string bytes) {
  std::lock_guard lock(mx_);
  replies_[std::move(prefix)] = Reply{std::move(bytes), true};
}

// An exact-line reply wins over every prefix reply in answer.
void SlcanAdapter::set_line_reply(std::string line, std::optional<std::string> reply) {
  std::lock_guard lock(mx_);
  line_replies_[std::move(line)] = Reply{std::move(reply), false};
}

void SlcanAdapter::clear_replies() {
  std::lock_guard lock(mx_);
  replies_.clear();
  line_replies_.clear();
}

// When on, each '+' version reply gets a tab and a running count, so a test can tell which V
// request it answered.
void SlcanAdapter::set_number_version_replies(bool on) {
  std::lock_guard lock(mx_);
  number_versions_ = on;
}

void SlcanAdapter::set_reply_fault(ReplyFaultHook hook) {
  std::lock_guard lock(mx_);
  // The hook sits in a shared_ptr so write_reply can copy it under mx_ and call it after releasing
  // the lock, while the hook may be replaced concurrently.
  reply_fault_ = hook ? std::make_shared<ReplyFaultHook>(std::move(hook)) : nullptr;
}

std::vector<SimAnswer> SlcanAdapter::answers() const {
  std::lock_guard lock(mx_);
  return answers_;
}

void SlcanAdapter::set_frame_handler(FrameHandler handler) {
  std::lock_guard lock(mx_);
  frame_handler_ = std::move(handler);
}

// The entry is stamped under mx_, and cv_ is notified after the lock is released.
void SlcanAdapter::record(SimLogEntry::Direction direction, std::string text) {
  {
    std::lock_guard lock(mx_);
    log_.push_back({std::chrono::steady_clock::now(), direction, std::move(text)});
  }
  cv_.notify_all();
}

// write_mx_ serialises whole write sequences, so split pieces and released held output from
// different threads never interleave.
void SlcanAdapter::write_out(std::string bytes) {
  std::lock_guard lock(write_mx_);
  write_out_locked(bytes);
}

// The caller holds write_mx_. Output is dropped after vanish and queued in held_ during a hold or
// stall. Otherwise it is written whole, or in split_size_ pieces.
void SlcanAdapter::write_out_locked(const std::string& bytes) {
  if (vanished_) return;
  if (holding_ || stall_until_) {
    held_ += bytes;
    return;
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  if (write_mode_ == WriteMode::Split) {
    // With split_size 4, 10 bytes go as 4, 4 and 2, with a pause between pieces but none after the
    // last.
    for (std::size_t pos = 0; pos < bytes.size(); pos += split_size_) {
      const std::size_t n = std::min(split_size_, bytes.size() - pos);
      pty_->write_master({data + pos, n});
      if (pos + n < bytes.size()) std::this_thread::sleep_for(split_pause_);
    }
  } else {
    pty_->write_master({data, bytes.size()});
  }
}

// Logged without the CR, written with it.
void SlcanAdapter::send_line(std::string_view text) {
  record(SimLogEntry::Direction::ToHost, std::string(text));
  std::string bytes(text);
  bytes += '\r';
  write_out(std::move(bytes));
}

void SlcanAdapter::send_raw(std::span<const std::uint8_t> bytes) {
  send_raw(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Raw bytes are logged and written with no CR added.
void SlcanAdapter::send_raw(std::string_view bytes) {
  record(SimLogEntry::Direction::ToHost, std::string(bytes));
  write_out(std::string(bytes));
}

void SlcanAdapter::send_frame(const SimCanFrame& frame) { send_line(encode_frame_line(frame)); }

void SlcanAdapter::send_error_report(char bus_status, char protocol_error, std::uint8_t firmware_flags,
                                     std::uint8_t tx_errors, std::uint8_t rx_errors) {
  // The two status characters go in as given, then three bytes as two upper-case hex digits each.
  send_line(fmt::format("E{}{}{:02X}{:02X}{:02X}", bus_status, protocol_error, firmware_flags, tx_errors, rx_errors));
}

void SlcanAdapter::send_bus_load(int load) { send_line(fmt::format("L{}", load)); }

// The marker is masked to 12 bits and printed as 3 hex digits: 0x1234 gives "M234".
void SlcanAdapter::send_echo_marker(int marker) { send_line(fmt::format("M{:03X}", marker & 0xFFF)); }

void SlcanAdapter::send_debug(std::string_view text) {
  std::string line;
  line.reserve(1 + text.size());
  line += '>';
  line.append(text);
  send_line(line);
}

void SlcanAdapter::set_write_mode(WriteMode mode, std::size_t split_size, std::chrono::microseconds pause) {
  std::lock_guard lock(write_mx_);
  write_mode_ = mode;
  // A split size of 0 becomes 1 so the split loop always advances.
  split_size_ = std::max<std::size_t>(1, split_size);
  split_pause_ = pause;
}

void SlcanAdapter::hold_output() {
  std::lock_guard lock(write_mx_);
  holding_ = true;
}

void SlcanAdapter::release_output() {
  // The held lines are written under the same lock that ends the hold: a line answered
  // meanwhile on the simulator thread goes out behind them, never ahead of them.
  std::lock_guard lock(write_mx_);
  holding_ = false;
  std::string bytes;
  // The swap empties held_ first. write_out_locked then writes the bytes, or puts them back into
  // held_ if a stall is still running.
  bytes.swap(held_);
  if (!bytes.empty()) write_out_locked(bytes);
}

// A second call returns at once. vanished_ is set under write_mx_ so later writes drop. The thread
// is joined without that lock, because serve takes write_mx_ itself. The master is closed under
// the lock so no write is using it.
void SlcanAdapter::vanish() {
  {
    std::lock_guard lock(write_mx_);
    if (vanished_) return;
    vanished_ = true;
  }
  worker_.stop();
  std::lock_guard lock(write_mx_);
  pty_->close_master();
}

bool SlcanAdapter::vanished() const {
  std::lock_guard lock(write_mx_);
  return vanished_;
}

std::optional<std::string> SlcanAdapter::failure() const {
  std::lock_guard lock(write_mx_);
  return failure_;
}

std::vector<std::string> SlcanAdapter::commands() const {
  std::lock_guard lock(mx_);
  return commands_;
}

std::vector<SimCanFrame> SlcanAdapter::frames_received() const {
  std::lock_guard lock(mx_);
  return frames_;
}

std::vector<SimLogEntry> SlcanAdapter::log() const {
  std::lock_guard lock(mx_);
  return log_;
}

void SlcanAdapter::clear_log() {
  std::lock_guard lock(mx_);
  log_.clear();
  commands_.clear();
  frames_.clear();
  answers_.clear();
}

bool SlcanAdapter::wait_for_commands(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mx_);
  return cv_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
}

bool SlcanAdapter::wait_until(const std::function<bool(const std::vector<std::string>&)>& predicate,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mx_);
  return cv_.wait_for(lock, timeout, [&] { return predicate(commands_); });
}

bool SlcanAdapter::channel_open() const {
  std::lock_guard lock(mx_);
  return channel_open_;
}

bool SlcanAdapter::feedback_mode() const {
  std::lock_guard lock(mx_);
  return feedback_;
}

char SlcanAdapter::channel_mode() const {
  std::lock_guard lock(mx_);
  return mode_;
}

void SlcanAdapter::run(hand::core::WorkerContext& context) {
  // What fails on this thread (a write to a host that reads nothing, a test's hook that throws)
  // ends this thread only, never the program: it is kept for failure(), and the adapter answers
  // nothing more, like a device that hung.
  try {
    serve(context);
  } catch (const std::exception& e) {
    // failure_ is guarded by write_mx_, the same lock failure() takes.
    std::lock_guard lock(write_mx_);
    failure_ = e.what();
  } catch (...) {
    std::lock_guard lock(write_mx_);
    failure_ = "unknown error";
  }
}

// Reads the master in chunks and handles each CR-terminated line. It returns on a stop request, on
// the wake eventfd, or on a poll error other than EINTR.
void SlcanAdapter::serve(hand::core::WorkerContext& context) {
  std::string buffer;
  std::vector<char> chunk(4096);
  while (!context.stop_requested()) {
    bool reading = true;
    {
      std::lock_guard lock(mx_);
      // This is the pause handshake with cut_next_write. input_paused_ is set only once a
      // zero-timeout poll finds nothing left to read, and cv_ wakes the waiting cut_next_write.
      if (input_pause_asked_ && !input_paused_) {
        // Paused once what the host wrote so far has been read (it writes nothing meanwhile).
        pollfd input{pty_->master_fd(), POLLIN, 0};
        if (::poll(&input, 1, 0) == 0) {
          input_paused_ = true;
          cv_.notify_all();
        }
      }
      // While paused, the master is polled for no events, so only the eventfds wake the thread.
      reading = !input_paused_;
    }
    pollfd fds[3] = {{pty_->master_fd(), static_cast<short>(reading ? POLLIN : 0), 0},
                     {wake_fd_, POLLIN, 0},
                     {input_fd_, POLLIN, 0}};
    // With no stall, poll waits without limit. During a stall the timeout is the time left,
    // rounded up so the wakeup is not early: 2.3 ms left gives 3.
    int wait_ms = -1;
    {
      std::lock_guard lock(write_mx_);
      if (stall_until_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*stall_until_ - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
      }
    }
    const int rc = ::poll(fds, 3, wait_ms);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked after every wakeup, timeouts included, so held output leaves once a stall ends even
    // with no host traffic.
    end_stall_when_due();
    // The wake eventfd is never drained, so once signalled serve returns on this pass.
    if (fds[1].revents != 0) return;
    if (fds[2].revents != 0) {
      std::uint64_t count = 0;
      // Drains the counter so the next poll does not fire again at once.
      [[maybe_unused]] const auto n = ::read(input_fd_, &count, sizeof count);
      continue;  // the input was paused or resumed: look again
    }
    if (reading && (fds[0].revents & POLLIN)) {
      const ssize_t n = ::read(pty_->master_fd(), chunk.data(), chunk.size());
      if (n > 0) {
        std::size_t skipped = 0;
        {
          std::lock_guard lock(mx_);
          // skip_input_ counts the filler bytes cut_next_write pushed in. They are dropped from
          // the front of reads, across chunks if needed: skip 5 with a 3-byte read drops all 3 and
          // leaves 2.
          skipped = std::min(skip_input_, static_cast<std::size_t>(n));
          skip_input_ -= skipped;
        }
        // Partial lines wait in buffer across reads. Only complete lines are handled, each without
        // its CR.
        buffer.append(chunk.data() + skipped, static_cast<std::size_t>(n) - skipped);
        std::size_t cr;
        while ((cr = buffer.find('\r')) != std::string::npos) {
          std::string line = buffer.substr(0, cr);
          buffer.erase(0, cr + 1);
          handle_line(line);
        }
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        // EIO while no slave descriptor is open: wait for the driver to (re)open it.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    } else if (fds[0].revents & (POLLHUP | POLLERR)) {
      // poll keeps reporting the hang-up while no slave is open, so the short sleep keeps this
      // loop from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

namespace {

// Bytes waiting to be read on `fd`.
int bytes_waiting(int fd) {
  // Unread byte count via FIONREAD, or -1 on failure. cut_next_write uses it to see whether the
  // kernel is still moving bytes.
  int count = 0;
  return ::ioctl(fd, FIONREAD, &count) == 0 ? count : -1;
}

}  // namespace

// Makes the host's next write stop after `keep` bytes. It fills the pty with zero filler until
// full, reads 1024 bytes out, and refills all but `keep` of that room. The filler is later
// discarded through skip_input_. Input stays paused until resume_input.
void SlcanAdapter::cut_next_write(std::size_t keep) {
  // Taking this many bytes out of a full pseudo-terminal makes room for exactly as many.
  constexpr std::size_t kRoom = 1024;
  if (keep > kRoom) throw std::invalid_argument("cut_next_write: keep at most 1024 bytes");
  const auto fail = [](const std::string& what) { throw std::runtime_error("cut_next_write: " + what); };
  {
    std::unique_lock lock(mx_);
    // The filler it skips must come right after what it has read: one cut per pause.
    if (input_pause_asked_) throw std::logic_error("cut_next_write: the input is paused: resume_input first");
    // The eventfd write makes serve see the pause request even while it is blocked in poll. On
    // timeout the request stays set, so later cuts throw until resume_input.
    input_pause_asked_ = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(input_fd_, &one, sizeof one);
    if (!cv_.wait_for(lock, std::chrono::seconds(10), [this] { return input_paused_; })) {
      fail("the simulator thread did not pause its input");
    }
  }
  // Opens the slave non-blocking as a second writer, so filling never blocks.
  const int fd = ::open(device_path_.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) fail("cannot open " + device_path_ + ": " + hand::core::errno_message(errno));
  // put returns false on a full pty. With `wait`, it first polls up to 1 s for room.
  const auto put = [fd](bool wait) {
    // One filler byte; with `wait`, up to a second for room.
    const char filler = '\0';
    for (;;) {
      const ssize_t n = ::write(fd, &filler, 1);
      if (n == 1) return true;
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) return false;
      pollfd out{fd, POLLOUT, 0};
      if (!wait || ::poll(&out, 1, 1000) <= 0) return false;
    }
  };
  // Full, to the last byte: then room comes only as the adapter reads. The kernel moves what the
  // pseudo-terminal holds to the adapter's side on a thread of its own, which makes room again
  // until that side is full too: filled until neither has changed for a while.
  std::size_t filled = 0;
  // Filling ends after three quiet 20 ms polls in a row, with no room and the master's waiting
  // count unchanged. Any change resets the count.
  for (int quiet = 0; quiet < 3;) {
    while (put(false)) ++filled;
    const int before = bytes_waiting(pty_->master_fd());
    pollfd out{fd, POLLOUT, 0};
    const bool room = ::poll(&out, 1, 20) > 0;
    quiet = room || bytes_waiting(pty_->master_fd()) != before ? 0 : quiet + 1;
  }
  std::size_t taken = 0;
  std::vector<char> chunk(kRoom);
  // Each read asks only for what remains of 1024. The loop stops early if nothing arrives within 1
  // s.
  while (taken < kRoom) {
    pollfd in{pty_->master_fd(), POLLIN, 0};
    if (::poll(&in, 1, 1000) <= 0) break;
    const ssize_t n = ::read(pty_->master_fd(), chunk.data(), kRoom - taken);
    if (n > 0) taken += static_cast<std::size_t>(n);
  }
  std::size_t refilled = 0;
  while (taken == kRoom && refilled < kRoom - keep && put(true)) ++refilled;
  ::close(fd);
  // Any shortfall throws after the slave is closed, with input still paused.
  if (filled < kRoom || taken != kRoom || refilled != kRoom - keep) {
    fail(fmt::format("filled {}, took {} and put back {} of {} bytes", filled, taken, refilled, kRoom - keep));
  }
  std::lock_guard lock(mx_);
  // serve must discard everything filled, minus what was read out here, plus what was refilled.
  // For N filled, 1024 taken and 1004 refilled, that is N - 20 bytes.
  skip_input_ += filled - taken + refilled;
}

void SlcanAdapter::resume_input() {
  {
    std::lock_guard lock(mx_);
    // Both flags are cleared before the signal, so serve resumes reading as soon as its poll
    // wakes.
    input_pause_asked_ = false;
    input_paused_ = false;
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(input_fd_, &one, sizeof one);
}

void SlcanAdapter::handle_line(const std::string& line) {
  {
    std::lock_guard lock(mx_);
    // Logged before answering, so this FromHost entry precedes the reply's ToHost entries.
    log_.push_back({std::chrono::steady_clock::now(), SimLogEntry::Direction::FromHost, line});
  }
  answer(line);
}

void SlcanAdapter::end_stall_when_due() {
  // As in release_output: the held lines go out before any line answered after the stall.
  std::lock_guard lock(write_mx_);
  if (!stall_until_ || std::chrono::steady_clock::now() < *stall_until_) return;
  stall_until_.reset();
  // An explicit hold keeps held_ for release_output.
  if (holding_) return;  // an explicit hold goes on
  std::string bytes;
  bytes.swap(held_);
  if (!bytes.empty()) write_out_locked(bytes);
}

// Copies are 0 with no reply or a lost one, 2 for a duplicate, else 1. Delay sleeps this thread
// and holds back later lines. Stall sets stall_until_ before the write, so this reply itself is
// held.
void SlcanAdapter::write_reply(const std::string& line, std::optional<std::string> reply, bool raw) {
  std::shared_ptr<ReplyFaultHook> hook;
  {
    std::lock_guard lock(mx_);
    // Numbers only non-raw '+' replies to V or v. The counter grows per numbered reply, so the
    // first "+x" becomes "+x\tN:1".
    if (reply && !raw && number_versions_ && (line == "V" || line == "v") && reply->starts_with('+')) {
      *reply += fmt::format("\tN:{}", ++versions_answered_);
    }
    hook = reply_fault_;
  }
  ReplyFaultAction action;
  // The hook is called without mx_ held.
  if (reply && hook) action = (*hook)(line, *reply);
  const int copies = !reply || action.fault == ReplyFault::Lose ? 0 : action.fault == ReplyFault::Duplicate ? 2 : 1;
  {
    // Recorded before it is written: a host that got the reply finds it recorded.
    std::lock_guard lock(mx_);
    answers_.push_back({line, reply, copies});
  }
  if (copies == 0) return;
  if (action.fault == ReplyFault::Delay) std::this_thread::sleep_for(action.time);
  if (action.fault == ReplyFault::Stall) {
    std::lock_guard lock(write_mx_);
    // A stall during a stall lasts until the later of the two ends.
    const auto until = std::chrono::steady_clock::now() + action.time;
    // A later end lengthens the stall; an earlier one never shortens it.
    if (!stall_until_ || *stall_until_ < until) stall_until_ = until;
  }
  const std::string one = raw ? *reply : *reply + '\r';
  std::string bytes;
  // Each copy is logged separately, but all go in one write, so a duplicate arrives back to back.
  for (int i = 0; i < copies; ++i) {
    record(SimLogEntry::Direction::ToHost, *reply);
    bytes += one;
  }
  write_out(std::move(bytes));
}

// Picks an override reply, applies the command's effect, and records it. It then derives feedback
// from the ack mode and writes the reply. Last it echoes the marker, loops the frame back, and
// hands it to the frame handler.
void SlcanAdapter::answer(const std::string& line) {
  std::optional<Reply> override_reply;
  std::optional<std::string> version;
  AckMode ack_mode;
  {
    std::lock_guard lock(mx_);
    if (const auto it = line_replies_.find(line); it != line_replies_.end()) {
      override_reply = it->second;
    } else {
      std::size_t best = 0;
      for (const auto& [prefix, reply] : replies_) {
        // The first prefix that matches is always taken, even an empty one, which matches every
        // line; later ones replace it only if longer.
        if (line.compare(0, prefix.size(), prefix) == 0 && (!override_reply || prefix.size() > best)) {
          best = prefix.size();
          override_reply = reply;
        }
      }
    }
    version = options_.version_reply;
    ack_mode = options_.ack_mode;
  }

  // What the adapter does with the line, and the feedback it gives (empty: none).
  std::optional<std::string> feedback = std::string("#");
  std::optional<SimCanFrame> frame;
  bool loopback = false;
  bool echo = false;
  bool bell = false;  // legacy firmware's error answer
  const char first = line.empty() ? '\0' : line[0];
  {
    std::lock_guard lock(mx_);
    if (line == "V" || line == "v") {
      // With no version reply set, V gets no answer at all.
      feedback = version;  // the version reply replaces the acknowledgement
    } else if (line == "C") {
      channel_open_ = false;
    } else if (line == "O" || (line.size() == 2 && first == 'O')) {
      channel_open_ = true;
      // A bare "O" keeps mode 'S' if M1 set it, otherwise 'N'; "Ox" sets mode x.
      mode_ = line.size() == 2 ? line[1] : (mode_ == 'S' ? 'S' : 'N');
    } else if (line == "M0" || line == "M1") {
      mode_ = line == "M1" ? 'S' : 'N';
    } else if (line == "MF") {
      // MF turns feedback on in every ack mode but BareCR.
      if (ack_mode != AckMode::BareCR) feedback_ = true;
    } else if (line == "MM" || line == "Mm") {
      echo_markers_ = line == "MM";
    } else if ((first == 'S' || first == 'Y') && line.size() == 2) {
      if (channel_open_) feedback = std::string("#4");
    } else if (first == 't' || first == 'T' || first == 'r' || first == 'R' || first == 'd' || first == 'D' ||
               first == 'b' || first == 'B') {
      frame = decode_frame_line(line);
      if (!frame) {
        feedback = std::string("#2");
      } else if (!channel_open_) {
        feedback = std::string("#3");
        frame.reset();
      } else {
        // Only frames sent while open are recorded and forwarded. Modes 'I' and 'E' also loop them
        // back.
        frames_.push_back(*frame);
        loopback = mode_ == 'I' || mode_ == 'E';
        echo = echo_markers_ && frame->marker.has_value();
      }
    } else if (line == "ME" || line == "Me" || line == "MD" || line == "Md" || first == 'L' || first == 'A' ||
               first == 'F' || first == 'f' || first == 's' || first == 'y') {
      // accepted
    } else {
      feedback = std::string("#1");
    }
    // Counted as received together with its effect (channel state, decoded frame) and
    // before it is answered: a host that got the answer finds the command recorded.
    commands_.push_back(line);
    if (line == "V" || line == "v") {
      // handled above
    } else if (ack_mode == AckMode::Never || (ack_mode == AckMode::AfterFeedback && !feedback_)) {
      // Never drops every acknowledgement. AfterFeedback drops them until MF set feedback_. V and
      // v are exempt from both.
      feedback.reset();
    } else if (ack_mode == AckMode::BareCR && feedback) {
      // In BareCR mode, success becomes a bare CR, an error code becomes a bell, and MF itself
      // gets nothing.
      if (line == "MF") {
        feedback.reset();
      } else if (*feedback == "#") {
        feedback = std::string();  // a bare CR
      } else {
        bell = true;
        feedback.reset();
      }
    }
  }
  // Wakes wait_for_commands and wait_until after mx_ is released.
  cv_.notify_all();
  std::optional<std::string> reply;
  bool raw = false;
  // Precedence is raw override, text override, bell, then feedback. An override replaces the
  // computed answer even for a failed command.
  if (override_reply && override_reply->raw) {
    reply = override_reply->text;
    raw = true;
  } else if (override_reply) {
    reply = override_reply->text;
  } else if (bell) {
    reply = std::string("\a");
    raw = true;
  } else if (feedback) {
    reply = feedback;
  }
  write_reply(line, std::move(reply), raw);

  // Runs after the reply is written. The marker echo goes first, then the loopback copy without
  // its marker. The handler is copied under mx_ and called without it.
  if (frame) {
    if (echo) send_echo_marker(*frame->marker);
    if (loopback) {
      SimCanFrame back = *frame;
      back.marker.reset();
      send_frame(back);
    }
    FrameHandler handler;
    {
      std::lock_guard lock(mx_);
      handler = frame_handler_;
    }
    if (handler) handler(*frame);
  }
}

}  // namespace hand::sim
