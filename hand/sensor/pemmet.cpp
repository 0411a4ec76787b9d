/*
 * Turns the pad's serial text into display data. PadReader's worker thread polls the port and
 * hands the raw bytes to a LineAssembler, which cuts them at line feeds. parse_line checks each
 * line's syntax and UTF-8 and yields twelve doubles for the packet callback. PacketProcessor first
 * averages `zero_frames_` packets into a zero baseline. After that it subtracts the baseline from
 * each packet, updates histories, glyph values and exponentially smoothed arrow vectors, and
 * builds the pressure surface. The geometry helpers build the arrow mesh and its transforms, the
 * Gaussian bump sharpened by unsharp masking, and the surface colours.
 */
#include "hand/sensor/pemmet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <stdexcept>

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <libserialport.h>
#include <spdlog/spdlog.h>

#include "hand/lurvo.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::sensor::pemmet {

std::shared_ptr<spdlog::logger> module_logger() {
  // A function-local static is initialised once, thread-safely, on the first call; every later
  // call returns the same logger.
  static const auto logger = lurvo::framework_logger("hand.sensor.pemmet");
  return logger;
}

// ---------------------------------------------------------------------------------------
// Pad line format
// ---------------------------------------------------------------------------------------

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// True when `s` is exactly: [sign] (digits [. [digits]] | . digits) [(e|E) [sign] digits].
bool decimal_syntax(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t int_digits = 0;
  while (i < n && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit must appear before or after the point, so "5." and ".5" pass while "." or
  // "-" alone fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < n && is_digit(s[i])) ++i, ++exp_digits;
    // An exponent marker needs digits: "1e" and "1e+" are refused.
    if (exp_digits == 0) return false;
  }
  // Any trailing character, such as the 'x' in "1.5x", refuses the whole string.
  return i == n;
}

/// For a number of valid syntax that does not fit a double: true when it is too large
/// (overflow), false when it is too small (underflow). Decides by its decimal exponent.
bool decimal_overflows(std::string_view s) {
  std::size_t i = 0;
  // Called only after decimal_syntax accepted `s`, so `s` is non-empty and every index read below
  // exists.
  if (s[i] == '+' || s[i] == '-') ++i;
  long long magnitude = 0;  // decimal exponent of the first significant digit
  bool seen = false;
  long long int_digits = 0;
  while (i < s.size() && is_digit(s[i])) {
    if (seen || s[i] != '0') {
      seen = true;
      ++int_digits;
    }
    ++i;
  }
  if (seen) {
    // A significant integer part of k digits puts the first digit at 10^(k-1): "123e5" gives 2 + 5
    // = 7 > 0, so it is an overflow.
    magnitude = int_digits - 1;
  } else if (i < s.size() && s[i] == '.') {
    ++i;
    long long zeros = 0;
    while (i < s.size() && s[i] == '0') ++i, ++zeros;
    // With only zeros before the point, the first non-zero fraction digit sets the magnitude:
    // "0.00012e-400" gives -4 - 400, so it is an underflow.
    magnitude = -(zeros + 1);
  }
  while (i < s.size() && s[i] != 'e' && s[i] != 'E') ++i;
  long long exponent = 0;
  if (i < s.size()) {
    ++i;
    bool negative = false;
    if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
    while (i < s.size()) {
      // Capping at 1e9 keeps a very long exponent from overflowing long long without changing the
      // sign of the result.
      exponent = std::min<long long>(exponent * 10 + (s[i] - '0'), 1'000'000'000LL);
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent > 0;
}

}  // namespace

bool valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    // The lead byte sets the sequence length and its payload bits: 110xxxxx gives two bytes,
    // 1110xxxx three, and 11110xxx four.
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      // A stray continuation byte (10xxxxxx) or a byte from 0xF8 upwards cannot start a sequence.
      return false;
    }
    // A sequence cut short by the end of the input is refused.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits, e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
      return false;
    }
    i += len;
  }
  return true;
}

std::optional<double> parse_field(std::string_view field) {
  while (!field.empty() && is_space(field.front())) field.remove_prefix(1);
  while (!field.empty() && is_space(field.back())) field.remove_suffix(1);
  // The syntax check runs first, so from_chars never sees "inf", "nan" or hexadecimal text.
  if (!decimal_syntax(field)) return std::nullopt;
  // std::from_chars is locale-independent; it refuses a leading '+', which the syntax
  // check above has already allowed.
  if (field.front() == '+') field.remove_prefix(1);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Like Python's float(): an underflow gives a signed zero, an overflow infinity
    // (refused below like every non-finite value).
    if (!decimal_overflows(field)) return field.front() == '-' ? -0.0 : 0.0;
    return std::nullopt;
  }
  // Any other error or a partial parse is also refused.
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  if (!std::isfinite(value)) return std::nullopt;
  return value;
}

std::optional<Packet> parse_line(std::string_view line) {
  // Counting commas first rejects a wrong field count before any field is parsed.
  if (std::count(line.begin(), line.end(), ',') != 11) return std::nullopt;
  if (!valid_utf8(line)) return std::nullopt;
  Packet out{};
  std::size_t start = 0;
  for (std::size_t k = 0; k < 12; ++k) {
    const std::size_t comma = line.find(',', start);
    // The twelfth field has no comma after it and runs to the end of the line.
    const std::size_t stop = comma == std::string_view::npos ? line.size() : comma;
    const auto v = parse_field(line.substr(start, stop - start));
    if (!v) return std::nullopt;
    out[k] = *v;
    // The next field starts just past this comma.
    start = stop + 1;
  }
  return out;
}

void LineAssembler::feed(std::span<const std::uint8_t> data, const std::function<void(const Packet&)>& on_packet) {
  std::size_t pos = 0;
  // Each pass consumes the input up to and including one line feed.
  while (pos < data.size()) {
    const auto* begin = data.data() + pos;
    const auto* end = data.data() + data.size();
    const auto* lf = std::find(begin, end, std::uint8_t{'\n'});
    // With no line feed left, the remainder joins the pending line. Once that line passes
    // kMaxPending it is cleared, and discarding drops its tail until the next line feed.
    if (lf == end) {
      if (!discarding_) {
        buffer_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
        if (buffer_.size() > kMaxPending) {
          buffer_.clear();
          discarding_ = true;
        }
      }
      // Every byte of `data` has been consumed here.
      return;
    }
    // This line feed ends an over-long line, which yields nothing; the next line starts clean.
    if (discarding_) {
      discarding_ = false;
    } else {
      buffer_.append(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(lf - begin));
      // A line that only crosses the limit in this chunk is dropped as well, e.g. 4000 pending
      // bytes plus 200 more before the line feed.
      if (buffer_.size() <= kMaxPending) {
        if (const auto packet = parse_line(buffer_)) on_packet(*packet);
      }
    }
    // Cleared on every path, so each line starts empty.
    buffer_.clear();
    pos = static_cast<std::size_t>(lf - data.data()) + 1;
  }
}

// ---------------------------------------------------------------------------------------
// Pad reader
// ---------------------------------------------------------------------------------------

PadReader::PadReader(PacketCallback on_packet, ErrorCallback on_error)
    : on_packet_(std::move(on_packet)), on_error_(std::move(on_error)) {}

PadReader::~PadReader() { disconnect(); }

std::vector<std::string> PadReader::ports() {
  std::vector<std::string> names;
  sp_port** list = nullptr;
  // A failed enumeration returns an empty list.
  if (sp_list_ports(&list) != SP_OK || list == nullptr) return names;
  // The port list ends with a null entry.
  for (sp_port** p = list; *p != nullptr; ++p) {
    if (const char* name = sp_get_port_name(*p)) names.emplace_back(name);
  }
  // The names were copied into strings first, because they belong to the list freed here.
  sp_free_port_list(list);
  return names;
}

bool PadReader::connect(const std::string& port, std::uint32_t b) {
  // A second connect while a port is held is refused.
  if (ser_) return false;
  std::unique_ptr<platform::SerialPort> opened;
  try {
    // ser_ is assigned only after a successful open, so any failure leaves the reader unchanged.
    opened = platform::open_serial_port(port, platform::SerialConfig{.baudrate = b, .timeout = 0.0});
  } catch (const std::exception&) {
    return false;
  }
  ser_ = std::move(opened);
  // Set before the worker starts, so reading() is already true when connect returns.
  reading_.store(true);
  worker_.start([this](core::WorkerContext& worker) { loop(worker); });
  return true;
}

void PadReader::disconnect() {
  // The worker stops first, so loop no longer uses ser_ when it is closed and reset.
  worker_.stop();
  if (ser_) {
    try {
      // Close errors are logged rather than thrown, which keeps the destructor from throwing.
      ser_->close();
    } catch (const std::exception& e) {
      module_logger()->error("closing the pad port failed: {}", e.what());
    }
    ser_.reset();
  }
  reading_.store(false);
}

bool PadReader::is_open() const { return ser_ && ser_->is_open(); }

void PadReader::loop(core::WorkerContext& worker) {
  // A local assembler per connection keeps a partial line from one connection out of the next.
  LineAssembler lines;
  // An exception from the receiver is caught per packet, so reading goes on.
  const auto deliver = [this](const Packet& p) {
    try {
      if (on_packet_) on_packet_(p);
    } catch (const std::exception& e) {
      // A failing receiver costs its own packet only.
      module_logger()->error("packet handler failed: {}", e.what());
    }
  };
  while (!worker.stop_requested()) {
    try {
      const auto bytes = ser_->read(4096);
      lines.feed(bytes, deliver);
    } catch (const std::exception& e) {
      const std::string message = e.what();
      module_logger()->error("pad read failed, reading stopped: {}", message);
      // Cleared before on_error_ runs, so the callback already sees reading() as false.
      reading_.store(false);
      if (on_error_) {
        try {
          // Errors from the error callback are swallowed, because the worker is ending anyway.
          on_error_(message);
        } catch (...) {
        }
      }
      return;
    }
    // A true result ends the loop; disconnect cuts the pause short.
    if (worker.pause_for(std::chrono::milliseconds(1))) return;
  }
}

// ---------------------------------------------------------------------------------------
// Geometry and colour
// ---------------------------------------------------------------------------------------

Mesh cylinder_mesh(int rows, int cols, std::array<double, 2> radius, double length) {
  if (rows < 1 || cols < 3) {
    throw std::invalid_argument(fmt::format("cylinder needs rows >= 1 and cols >= 3, got {} and {}", rows, cols));
  }
  Mesh m;
  m.vertices.reserve(static_cast<std::size_t>((rows + 1) * cols));
  for (int r = 0; r <= rows; ++r) {
    // t runs from 0 at the first ring to 1 at the last, and both the radius and z follow it
    // linearly.
    const double t = static_cast<double>(r) / rows;
    const double rad = radius[0] + (radius[1] - radius[0]) * t;
    const double z = length * t;
    for (int c = 0; c < cols; ++c) {
      // Columns are evenly spaced and angle 2π is not repeated; the seam closes through the modulo
      // below.
      const double th = 2.0 * std::numbers::pi * c / cols;
      m.vertices.emplace_back(rad * std::cos(th), rad * std::sin(th), z);
    }
  }
  m.faces.reserve(static_cast<std::size_t>(2 * rows * cols));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Vertex index = ring * cols + column; rows = 2 and cols = 36 give 108 vertices and 144
      // faces.
      const int a = r * cols + c;
      const int b = r * cols + (c + 1) % cols;
      const int a2 = a + cols;
      const int b2 = b + cols;
      // Each quad between ring r and ring r + 1 is split into two triangles with the same winding.
      m.faces.push_back({a, b, b2});
      m.faces.push_back({a, b2, a2});
    }
  }
  return m;
}

// Must match the shaft below: 2 + 1 rings of 36 vertices.
int arrow_mesh_shaft_vertices() { return 3 * 36; }

Mesh arrow_mesh() {
  Mesh shaft = cylinder_mesh(2, 36, {0.03, 0.03}, 0.6);
  Mesh head = cylinder_mesh(2, 36, {0.07, 0.0}, 0.2);
  // The head is moved up to begin where the shaft ends.
  for (auto& v : head.vertices) v.z() += 0.6;
  const int offset = static_cast<int>(shaft.vertices.size());
  Mesh out = std::move(shaft);
  out.vertices.insert(out.vertices.end(), head.vertices.begin(), head.vertices.end());
  // Head faces are shifted past the shaft vertices so they index into the combined list.
  for (const auto& f : head.faces) out.faces.push_back({f[0] + offset, f[1] + offset, f[2] + offset});
  return out;
}

Rgba color_from_hex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') throw std::invalid_argument(fmt::format("not a colour: {}", hex));
  std::array<float, 3> c{};
  for (std::size_t k = 0; k < 3; ++k) {
    unsigned v = 0;
    const char* b = hex.data() + 1 + 2 * k;
    // Two hex digits per channel, in either case: "#FF8000" gives 1.0, 128/255 ≈ 0.502 and 0.
    const auto [end, ec] = std::from_chars(b, b + 2, v, 16);
    if (ec != std::errc{} || end != b + 2) throw std::invalid_argument(fmt::format("not a colour: {}", hex));
    c[k] = static_cast<float>(v) / 255.0f;
  }
  return {c[0], c[1], c[2], 1.0f};
}

Rgba ColorMap::map(double x) const {
  // An empty map returns the default Rgba, opaque black.
  if (stops.empty()) return {};
  if (x <= stops.front().first) return stops.front().second;
  if (x >= stops.back().first) return stops.back().second;
  // The first stop at or above x bounds its segment. With stops at 0 and 1, x = 0.25 lies a
  // quarter of the way along.
  for (std::size_t k = 1; k < stops.size(); ++k) {
    if (x <= stops[k].first) {
      const auto& [p0, c0] = stops[k - 1];
      const auto& [p1, c1] = stops[k];
      // Stops at the same position give t = 0, the earlier colour.
      const double t = p1 > p0 ? (x - p0) / (p1 - p0) : 0.0;
      const auto lerp = [t](float a, float b) { return static_cast<float>(a + (b - a) * t); };
      return {lerp(c0.r, c1.r), lerp(c0.g, c1.g), lerp(c0.b, c1.b), lerp(c0.a, c1.a)};
    }
  }
  return stops.back().second;
}

const ColorMap& SURF_CMAP() {
  // Built once, on the first call.
  static const ColorMap cmap{{{0.0, color_from_hex(COLOR_LOW)}, {1.0, color_from_hex(COLOR_HIGH)}}};
  return cmap;
}

SurfaceColors surface_colors(const Grid& Z, const ColorMap& cmap) {
  const double hi = Z.maxCoeff();
  const double span = hi - Z.minCoeff();
  SurfaceColors out(static_cast<std::size_t>(GRID_N * GRID_N));
  for (int r = 0; r < GRID_N; ++r) {
    for (int c = 0; c < GRID_N; ++c) {
      float znorm = 0.0f;
      // Depth below the highest point, normalised then raised to 0.5. With max 0, min -0.9 and Z =
      // -0.225: 0.25^0.5 = 0.5, the mid colour.
      if (span >= 1e-12) znorm = static_cast<float>(std::pow((hi - Z(r, c)) / span, GAMMA_Z));
      out[static_cast<std::size_t>(r * GRID_N + c)] = cmap.map(znorm);
    }
  }
  return out;
}

Grid gaussian_filter(const Grid& S, double sigma) {
  // Rounded to the nearest cell: sigma = 1 gives radius 4 and 9 taps.
  const int radius = static_cast<int>(4.0 * sigma + 0.5);
  std::vector<double> w(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0.0;
  for (int k = -radius; k <= radius; ++k) {
    const double v = std::exp(-0.5 * k * k / (sigma * sigma));
    w[static_cast<std::size_t>(k + radius)] = v;
    sum += v;
  }
  // Normalising makes the weights sum to 1, so a flat grid stays flat.
  for (auto& v : w) v /= sum;
  // Mirror about the edge between the last cell and the one beyond it.
  const auto reflect = [](int i) {
    const int period = 2 * GRID_N;
    i %= period;
    if (i < 0) i += period;
    // With GRID_N = 40, -1 maps to 0 and -2 to 1, while 40 maps to 39. The 2N period mirrors
    // offsets beyond one grid width too.
    return i < GRID_N ? i : period - 1 - i;
  };
  Grid tmp;
  for (int r = 0; r < GRID_N; ++r) {
    for (int c = 0; c < GRID_N; ++c) {
      double acc = 0.0;
      // First pass blurs along the first index; the second pass blurs the result along the second.
      for (int k = -radius; k <= radius; ++k) acc += w[static_cast<std::size_t>(k + radius)] * S(reflect(r + k), c);
      tmp(r, c) = acc;
    }
  }
  Grid out;
  for (int r = 0; r < GRID_N; ++r) {
    for (int c = 0; c < GRID_N; ++c) {
      double acc = 0.0;
      for (int k = -radius; k <= radius; ++k) acc += w[static_cast<std::size_t>(k + radius)] * tmp(r, reflect(c + k));
      out(r, c) = acc;
    }
  }
  return out;
}

Eigen::Matrix4d rotation(double angle_deg, const Eigen::Vector3d& axis) {
  const Eigen::Vector3d k = axis.normalized();
  const double th = angle_deg * std::numbers::pi / 180.0;
  const double c = std::cos(th);
  const double s = std::sin(th);
  Eigen::Matrix3d K;
  // K is the cross-product matrix of the unit axis: K v = k × v.
  K << 0, -k.z(), k.y(), k.z(), 0, -k.x(), -k.y(), k.x(), 0;
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::Matrix3d::Identity() * c + s * K + (1.0 - c) * k * k.transpose();
  return m;
}

Eigen::Matrix4d arrow_transform(const Eigen::Vector3d& pos, const Eigen::Vector3d& v) {
  const double L = v.norm();
  const Eigen::Vector3d u = L < 1e-9 ? Eigen::Vector3d(0, 0, 1) : Eigen::Vector3d(v / L);
  // z × u has length sin(tilt) and is perpendicular to both directions.
  Eigen::Vector3d axis = Eigen::Vector3d(0, 0, 1).cross(u);
  // Clamping guards against rounding just outside [-1, 1] before acos.
  const double tilt = std::acos(std::clamp(u.z(), -1.0, 1.0)) * 180.0 / std::numbers::pi;
  // For u along +z the tilt is 0, so the axis does not matter; for u along -z, 180° about x flips
  // the arrow.
  if (axis.norm() < 1e-6) axis = Eigen::Vector3d(1, 0, 0);
  Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
  t.topRightCorner<3, 1>() = pos;
  Eigen::Matrix4d s = Eigen::Matrix4d::Identity();
  // The 0.01 floor keeps a zero force visible as a tiny arrow. L = 80 gives f = 1, an arrow 0.8
  // long.
  const double f = std::max(L, 0.01) * SCALE;
  s(0, 0) = s(1, 1) = s(2, 2) = f;
  // Applied right to left: scale, then rotate, then translate.
  return t * rotation(tilt, axis) * s;
}

namespace {
// Mean z over the four sensors, normalised and clipped to 0..1; z values of 8, 8, 8, 8 give 0.1.
double z_amp_raw_of(const SensorMatrix& vec) { return std::clamp(std::abs(vec.col(2).mean()) / ADC_FULL, 0.0, 1.0); }
}  // namespace

Grid pressure_bump(const SensorMatrix& vec) {
  const Eigen::RowVector3d total = vec.colwise().mean();
  const double x_pos = 1.2 * std::clamp(total(0) / ADC_FULL, -1.0, 1.0);
  // The y position is negated, so a positive mean y load moves the bump towards negative grid y.
  const double y_pos = -1.2 * std::clamp(total(1) / ADC_FULL, -1.0, 1.0);
  const double z_amp_raw = z_amp_raw_of(vec);
  if (z_amp_raw < PRESS_THR) return Grid::Zero();
  // z_amp_raw 0.25 gives a depth of -0.45 at the centre.
  const double depth = -0.9 * std::sqrt(z_amp_raw);
  // 2 * 0.4², i.e. a Gaussian with standard deviation 0.4.
  const double divisor = 2.0 * 0.4 * 0.4;
  std::array<double, GRID_N> g{};
  const double step = 2.4 / (GRID_N - 1);
  for (int i = 0; i < GRID_N; ++i) g[static_cast<std::size_t>(i)] = -1.2 + i * step;
  // Pins the last point to exactly 1.2, which -1.2 + 39 * step may miss by rounding.
  g[GRID_N - 1] = 1.2;
  Grid S;
  for (int r = 0; r < GRID_N; ++r) {
    for (int c = 0; c < GRID_N; ++c) {
      // The column gives x and the row gives y.
      const double dx = g[static_cast<std::size_t>(c)] - x_pos;
      const double dy = g[static_cast<std::size_t>(r)] - y_pos;
      S(r, c) = depth * std::exp(-(dx * dx + dy * dy) / divisor);
    }
  }
  return S;
}

Grid pressure_surface(const SensorMatrix& vec, const std::optional<Grid>& baseline) {
  Grid Z = baseline ? *baseline : Grid::Zero();
  // Same threshold as pressure_bump; an early return skips the filtering work.
  if (z_amp_raw_of(vec) < PRESS_THR) return Z;
  const Grid S = pressure_bump(vec);
  const Grid F = gaussian_filter(S, 1.0);
  // Unsharp mask: F + 1.5(S - F) = S + 0.5(S - F), which deepens the detail the blur removed.
  Z += F + 1.5 * (S - F);
  return Z;
}

// ---------------------------------------------------------------------------------------
// Per-packet processing
// ---------------------------------------------------------------------------------------

PacketProcessor::PacketProcessor(std::shared_ptr<spdlog::logger> logger)
    : logger_(logger ? std::move(logger) : module_logger()) {}

void PacketProcessor::restart_calibration() {
  // The sum is set to zeros rather than emptied; clearing the baseline makes process gather a new
  // one.
  zero_sum_ = SensorMatrix::Zero();
  zero_count_ = 0;
  zero_baseline_.reset();
}

SensorMatrix PacketProcessor::decode(const Packet& p) {
  SensorMatrix raw;
  for (int s = 0; s < 4; ++s) {
    const int row = CHIP_MAP[static_cast<std::size_t>(s)];
    for (int a = 0; a < 3; ++a) {
      const int col = AXIS_ORDER[static_cast<std::size_t>(a)];
      // Packet index 3 * row + col. With the current tables, sensor 1, axis 2 reads p[5] times -1.
      raw(s, a) = p[static_cast<std::size_t>(3 * row + col)] * SIGN_VEC[static_cast<std::size_t>(a)];
    }
  }
  return raw;
}

std::optional<DisplayUpdate> PacketProcessor::process(std::span<const double> vals) {
  // Checked before any member changes, so a bad call leaves the processor as it was.
  if (vals.size() != 12) {
    throw std::invalid_argument(fmt::format("a packet holds 12 numbers, got {}", vals.size()));
  }
  Packet p{};
  std::copy(vals.begin(), vals.end(), p.begin());
  const SensorMatrix raw = decode(p);

  if (!zero_baseline_) {
    // A packet before any connection finds no sum yet: it starts from zero.
    if (!zero_sum_) zero_sum_ = SensorMatrix::Zero();
    *zero_sum_ += raw;
    ++zero_count_;
    // After ten packets the baseline is their mean.
    if (zero_count_ >= zero_frames_) {
      zero_baseline_ = *zero_sum_ / static_cast<double>(zero_frames_);
      logger_->info("✅ 零点基线采集完成！\n");
      // The surface baseline exists only from here on; it stays zeros.
      surf_baseline_ = Grid::Zero();
    }
    return std::nullopt;
  }

  DisplayUpdate up;
  up.vec = raw - *zero_baseline_;
  const SensorMatrix& vec = up.vec;

  for (int s = 0; s < 4; ++s) {
    for (int a = 0; a < 3; ++a) {
      auto& h = hist_[static_cast<std::size_t>(3 * s + a)];
      // Shifts out the oldest sample and writes the newest at the back.
      std::move(h.begin() + 1, h.end(), h.begin());
      h.back() = vec(s, a);
    }
  }

  for (std::size_t s = 0; s < 4; ++s) {
    const int i = static_cast<int>(s);
    // 30 plus up to 50 by normalised |z|; z = -40 gives 55.
    up.sizes[s] = 30.0 + 50.0 * std::clamp(std::abs(vec(i, 2)) / ADC_FULL, 0.0, 1.0);
    // Adding +0.0 turns a negative zero into +0.0: a force of zero (after the sign flip of
    // an all-zero packet) would otherwise point the glyph backwards (atan2(-0, -0) = -pi).
    up.angles[s] = -(std::atan2(vec(i, 1) + 0.0, vec(i, 0) + 0.0) * 180.0 / std::numbers::pi);
    up.scales[s] = up.sizes[s] / 50.0;
  }

  if (!vec_smooth_) {
    vec_smooth_ = vec;
  } else {
    *vec_smooth_ = 0.7 * *vec_smooth_ + 0.3 * vec;
  }
  for (std::size_t s = 0; s < 4; ++s) {
    const Eigen::Vector3d pos(POS[s][0], POS[s][1], POS[s][2]);
    // The arrows use the smoothed vectors and lag behind; the glyphs and surface use the raw
    // corrected ones.
    up.arrows[s] = arrow_transform(pos, vec_smooth_->row(static_cast<int>(s)).transpose());
  }

  // Same threshold as pressure_surface, so pressed is true exactly when the surface adds a bump.
  up.pressed = z_amp_raw_of(vec) >= PRESS_THR;
  up.surface = pressure_surface(vec, surf_baseline_);
  return up;
}

}  // namespace hand::sensor::pemmet
