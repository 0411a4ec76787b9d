/// @file
/// Motor driver runtime: the receive buffer (reassembly of the received stream into frames,
/// resynchronisation, size limit, its settings), the response queue and the response
/// callbacks; the replies go through the record of the replies owed to the requests
/// (`OwedReplies`, motor_owed.cpp) on their way to the queue.

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "hand/core/internal/duration.hpp"
#include "hand/core/text.hpp"
#include "hand/veltrahand/internal/motor_runtime.hpp"

namespace hand::veltrahand::motor::detail {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kHeadLen = MotorProtocol::FRAME_HEAD.size();

double monotonic_seconds() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

bool head_at(const Bytes& buf, std::size_t pos) {
  return pos + kHeadLen <= buf.size() && std::equal(MotorProtocol::FRAME_HEAD.begin(), MotorProtocol::FRAME_HEAD.end(),
                                                    buf.begin() + static_cast<std::ptrdiff_t>(pos));
}

std::optional<std::size_t> find_head(const Bytes& buf, std::size_t from = 0) {
  for (std::size_t p = from; p + kHeadLen <= buf.size(); ++p) {
    if (head_at(buf, p)) return p;
  }
  return std::nullopt;
}

// A 20-byte run from `start` that carries our CRC over bytes 4-15 and the two zero bytes:
// used only to choose between two heads that overlap.
bool frame_plausible(const Bytes& buf, std::size_t start) {
  if (start + kFrameLen > buf.size()) return false;
  const std::uint8_t* f = buf.data() + start;
  const std::uint16_t crc = MotorProtocol::_calculate_crc16_ccitt_false(std::span(f + 4, 12));
  return f[16] == (crc & 0xFF) && f[17] == (crc >> 8) && f[18] == 0 && f[19] == 0;
}

// Length of the longest proper prefix of FRAME_HEAD (1-3 bytes) that ends `buf` and starts at
// or after `from`.
std::size_t trailing_head_prefix(const Bytes& buf, std::size_t from) {
  for (std::size_t k = kHeadLen - 1; k >= 1; --k) {
    if (buf.size() < k || buf.size() - k < from) continue;
    if (std::equal(MotorProtocol::FRAME_HEAD.begin(),
                   MotorProtocol::FRAME_HEAD.begin() + static_cast<std::ptrdiff_t>(k),
                   buf.end() - static_cast<std::ptrdiff_t>(k))) {
      return k;
    }
  }
  return 0;
}

void erase_front(Bytes& buf, std::size_t count) {
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(std::min(count, buf.size())));
}

}  // namespace

// =============================================================================================
// Receive buffer
// =============================================================================================

void MotorRuntime::on_bytes_received(std::span<const std::uint8_t> data) {
  {
    std::lock_guard lock(buffer_lock_);
    receive_buffer_.insert(receive_buffer_.end(), data.begin(), data.end());
    receive_buffer_size_ = receive_buffer_.size();
  }
  process_receive_buffer();
}

void MotorRuntime::process_receive_buffer() {
  Bytes frames;  // the whole frames of this pass, back to back
  std::string leftover_line;
  {
    std::lock_guard lock(buffer_lock_);
    periodic_resync_locked();
    Bytes& buf = receive_buffer_;
    const std::size_t length = buf.size();
    const std::size_t limit = static_cast<std::size_t>(max_receive_buffer_size_);

    std::vector<std::size_t> heads;
    for (std::size_t p = 0; p + kHeadLen <= length; ++p) {
      if (head_at(buf, p)) heads.push_back(p);
    }

    if (heads.empty()) {
      if (length > limit) {
        erase_front(buf, length - limit);
        logger()->warn("接收缓冲区无帧头且超过上限，仅保留最后 {} 字节", buf.size());
      }
    } else {
      std::optional<std::size_t> keep_from;  // an incomplete frame starts here
      std::size_t consumed = heads.front();  // bytes before the first head are noise
      std::size_t i = 0;
      while (i < heads.size()) {
        const std::size_t start = heads[i];
        if (start + kFrameLen > length) {
          keep_from = start;
          break;
        }
        const bool overlapped = i + 1 < heads.size() && heads[i + 1] < start + kFrameLen;
        if (overlapped && !frame_plausible(buf, start)) {
          // The frame from `start` was cut short (a byte lost): resynchronise on the next head.
          ++i;
          consumed = heads[i];
          continue;
        }
        // A whole frame. A head inside its 20 bytes belongs to its data.
        frames.insert(frames.end(), buf.begin() + static_cast<std::ptrdiff_t>(start),
                      buf.begin() + static_cast<std::ptrdiff_t>(start + kFrameLen));
        consumed = start + kFrameLen;
        while (i < heads.size() && heads[i] < consumed) ++i;
      }
      if (keep_from) {
        erase_front(buf, *keep_from);
      } else {
        // Keep the beginning of a head split across reads; drop the rest.
        const std::size_t keep = trailing_head_prefix(buf, consumed);
        erase_front(buf, length - keep);
      }
    }

    enforce_max_locked();
    receive_buffer_size_ = buf.size();

    if (!buf.empty() && logger()->should_log(spdlog::level::debug)) {
      const auto preview_len = std::min(buf.size(), static_cast<std::size_t>(receive_buffer_debug_preview_));
      const std::string preview = core::hex_dump(std::span(buf.data(), preview_len));
      if (buf.size() > static_cast<std::size_t>(receive_buffer_debug_preview_)) {
        leftover_line = fmt::format("缓冲区剩余不完整数据: {} ... (共 {} 字节)", preview, buf.size());
      } else {
        leftover_line = fmt::format("缓冲区剩余不完整数据: {} (长度: {})", preview, buf.size());
      }
    }
  }

  // Decoding, queueing and the callbacks run without the buffer lock: only this thread runs
  // passes, so the order of the frames is kept, and a callback may use any buffer operation.
  const int motors = motor_count_;
  for (std::size_t at = 0; at < frames.size(); at += kFrameLen) {
    const std::span<const std::uint8_t> frame(frames.data() + at, kFrameLen);
    // A callback may have ended this connection (or destroyed the driver): a worker of an
    // ended connection delivers nothing more.
    if (cut_off()) return;
    try {
      if (logger()->should_log(spdlog::level::debug)) {
        logger()->debug("处理完整帧: {}", core::hex_dump(frame));
      }
      for (Response& response : MotorProtocol::_parse_single_frame(frame, motors)) {
        dispatch_response(std::move(response));
      }
    } catch (const std::exception& e) {
      // One frame that cannot be handled does not cost the others.
      logger()->error("接收线程错误: {}", e.what());
    }
  }
  if (!leftover_line.empty()) logger()->debug(leftover_line);
}

void MotorRuntime::periodic_resync_locked() {
  if (receive_buffer_trim_interval_ <= 0.0) return;
  const double now = monotonic_seconds();
  if (now - last_receive_buffer_trim_ts_ < receive_buffer_trim_interval_) return;
  last_receive_buffer_trim_ts_ = now;
  Bytes& buf = receive_buffer_;
  if (buf.empty()) return;
  const std::optional<std::size_t> head = find_head(buf);
  if (head && *head > 0) {
    erase_front(buf, *head);
    logger()->debug("接收缓冲区定期清理: 丢弃帧头前 {} 字节无效前缀", *head);
  } else if (!head && buf.size() > static_cast<std::size_t>(max_receive_buffer_size_)) {
    const std::size_t keep = std::min<std::size_t>(static_cast<std::size_t>(max_receive_buffer_size_),
                                                   std::max<std::size_t>(4 * kFrameLen, 512));
    const std::size_t dropped = buf.size() - keep;
    erase_front(buf, dropped);
    logger()->warn("接收缓冲区无有效帧头且超过上限，定期丢弃最旧 {} 字节，保留尾部 {} 字节", dropped, keep);
  }
}

void MotorRuntime::enforce_max_locked() {
  Bytes& buf = receive_buffer_;
  const std::size_t limit = static_cast<std::size_t>(max_receive_buffer_size_);
  if (buf.size() <= limit) return;
  const std::size_t before = buf.size();
  const std::size_t from = before - limit;
  std::optional<std::size_t> last;
  for (std::size_t p = from; p + kHeadLen <= before; ++p) {
    if (head_at(buf, p)) last = p;
  }
  if (last) {
    erase_front(buf, *last);
    logger()->warn("接收缓冲区长度 {} 超过上限 {}，已截断至 {} 字节", before, limit, buf.size());
  } else {
    erase_front(buf, before - limit);
    logger()->warn("接收缓冲区长度 {} 超过上限 {} 且无帧头，已保留尾部 {} 字节", before, limit, limit);
  }
}

void MotorRuntime::clear_receive_buffer() {
  std::lock_guard lock(buffer_lock_);
  receive_buffer_.clear();
  receive_buffer_size_ = 0;
  logger()->info("接收缓冲区已清空");
}

Record MotorRuntime::buffer_status() const {
  std::lock_guard lock(buffer_lock_);
  Record status = Record::object();
  status["receive_buffer_size"] = receive_buffer_.size();
  status["max_receive_buffer_size"] = max_receive_buffer_size_;
  status["receive_buffer_trim_interval"] = receive_buffer_trim_interval_;
  status["command_queue_size"] = commands_.size();
  status["response_queue_size"] = responses_.size();
  return status;
}

void MotorRuntime::configure_receive_buffer(std::optional<std::int64_t> max_size,
                                            std::optional<double> trim_interval_sec,
                                            std::optional<std::int64_t> debug_preview_bytes) {
  if (trim_interval_sec && !std::isfinite(*trim_interval_sec)) {
    throw std::invalid_argument("trim_interval_sec must be a finite number");
  }
  std::lock_guard lock(buffer_lock_);
  if (max_size) max_receive_buffer_size_ = std::max(*max_size, kMinBufferLimit);
  if (trim_interval_sec) receive_buffer_trim_interval_ = *trim_interval_sec;
  if (debug_preview_bytes) receive_buffer_debug_preview_ = std::max(*debug_preview_bytes, kMinDebugPreview);
}

// =============================================================================================
// Response queue and callbacks
// =============================================================================================

void MotorRuntime::dispatch_response(Response response) {
  if (cut_off()) return;
  // A callback registered from now on waits for the next response, so with none registered
  // now the response can move into the queue (or to the read it is owed to).
  // On the receive thread a reply came after its last read returned; from elsewhere (a
  // response handed in directly) now.
  const WorkerContext& self = this_worker();
  const auto earliest = self.owner == this && !self.sender ? reply_earliest_ : Clock::now();
  if (callbacks_.empty()) {
    owed_replies_.take(std::move(response), earliest);
    return;
  }
  owed_replies_.take(response, earliest);
  std::uint64_t limit = 0;  // callbacks registered from now on wait for the next response
  {
    std::lock_guard lock(callbacks_mutex_);
    limit = next_callback_number_;
  }
  // No lock is held while the callbacks run. One of them may end this connection, or destroy
  // the driver (this runtime lives on with its thread): the ones after it are then skipped.
  callbacks_.call_all(
      [](std::exception_ptr failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          logger()->info("响应回调错误: {}", e.what());
        } catch (...) {
          logger()->info("响应回调错误: unknown error");
        }
      },
      response, limit);
}

CallbackId MotorRuntime::add_callback(ResponseType type, ResponseCallback callback) {
  std::lock_guard lock(callbacks_mutex_);
  const std::uint64_t number = next_callback_number_++;
  const CallbackId id = callbacks_.add(
      [this, type, number, callback = std::move(callback)](const Response& response, std::uint64_t limit) {
        if (response.type != type || number >= limit || cut_off()) return;
        callback(response);
      });
  callback_types_.emplace(id, type);
  return id;
}

bool MotorRuntime::remove_callback(ResponseType type, CallbackId id) {
  {
    std::lock_guard lock(callbacks_mutex_);
    const auto registered = callback_types_.find(id);
    if (registered != callback_types_.end()) {
      if (registered->second != type) return false;
      callback_types_.erase(registered);
    }
  }
  // Without the lock: this waits out a call of the callback under way on another thread, and
  // that call may register or remove callbacks itself. An unknown handle gives false (a call
  // still under way of one removed before is waited out too).
  return callbacks_.remove(id);
}

std::optional<Response> MotorRuntime::get_response(double timeout) {
  return responses_.get(core::seconds_to_duration(timeout));
}

Record MotorRuntime::queue_status() const {
  Record status = Record::object();
  status["command_queue_size"] = commands_.size();
  status["response_queue_size"] = responses_.size();
  status["receive_buffer_size"] = receive_buffer_size_.load();
  return status;
}

void MotorRuntime::put_error_response(std::string_view error, std::string_view command_id) {
  Record data = Record::object();
  data["error"] = std::string(error);
  data["command_id"] = std::string(command_id);
  responses_.put(Response{ResponseType::ERROR_RESPONSE, std::move(data), wall_seconds(), {}});
}

}  // namespace hand::veltrahand::motor::detail
