#pragma once
/// @file
/// Tactile pad viewer core: the four-sensor, three-axis pad's serial text, its reader, the
/// per-sample processing that drives the viewer's displays, and the 3-D geometry (arrow
/// mesh, coloured pressure surface). Everything here is free of Qt; the desktop program
/// `hand-tactile-viewer` wraps it in widgets.
///
/// Indices: sensor s = 0..3 (sensor numbers 1..4), axis a = 0, 1, 2 (x, y, z).

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include "hand/core/worker_thread.hpp"

namespace spdlog {
class logger;
}

namespace hand::platform {
class SerialPort;
}

namespace hand::sensor::pemmet {

// ---------------------------------------------------------------------------------------
// Constants of the processing and the surface
// ---------------------------------------------------------------------------------------

/// Full-scale count: every force magnitude is divided by it before clipping.
inline constexpr double ADC_FULL = 80.0;
/// Packet row that holds sensor number n, at index n - 1 (sensor numbers 1..4).
inline constexpr std::array<int, 4> CHIP_MAP{0, 1, 2, 3};
/// Packet column that holds axis a.
inline constexpr std::array<int, 3> AXIS_ORDER{0, 1, 2};
/// Sign applied to each axis after reordering.
inline constexpr std::array<int, 3> SIGN_VEC{-1, -1, -1};
/// Normalised vertical load below which the surface shows only its baseline.
inline constexpr double PRESS_THR = 0.01;
/// Exponent of the surface colour normalisation.
inline constexpr double GAMMA_Z = 0.5;
/// Colour of the low end of the surface colour map.
inline constexpr std::string_view COLOR_LOW = "#6ccac4";
/// Colour of the high end of the surface colour map.
inline constexpr std::string_view COLOR_HIGH = "#F69636";
/// Half the spacing of the sensor square.
inline constexpr double d = 0.5;
/// Anchor point of each sensor's 3-D arrow, rows (x, y, z).
inline constexpr std::array<std::array<double, 3>, 4> POS{{{-d, d, 0.0}, {d, d, 0.0}, {-d, -d, 0.0}, {d, -d, 0.0}}};
/// 3-D arrow scale per count.
inline constexpr double SCALE = 1.0 / ADC_FULL;
/// Side of the square surface grid.
inline constexpr int GRID_N = 40;
/// Samples kept per sensor and axis.
inline constexpr int HIST_LEN = 200;

/// The twelve numbers of one pad line, in line order (sensor-major, axis-minor).
using Packet = std::array<double, 12>;
/// One value per sensor (rows) and axis (columns).
using SensorMatrix = Eigen::Matrix<double, 4, 3, Eigen::RowMajor>;
/// A square height array; the first index runs along the surface item's x coordinates.
using Grid = Eigen::Matrix<double, GRID_N, GRID_N, Eigen::RowMajor>;

/// The module logger, "hand.sensor.pemmet": a plain framework logger that the module
/// neither levels nor gives outputs of its own.
std::shared_ptr<spdlog::logger> module_logger();

// ---------------------------------------------------------------------------------------
// Pad line format
// ---------------------------------------------------------------------------------------

/// Parses one pad line (without its line feed). A valid line has exactly eleven commas,
/// is valid UTF-8 and each of its twelve fields is a decimal floating-point number
/// (optional sign, digits with an optional decimal point, optional exponent) with ASCII
/// white space around it allowed (a carriage return before the line feed is white space).
/// Infinity and not-a-number are refused: one such value would spoil the zero baseline.
/// @return the twelve values, or no value for any other line.
std::optional<Packet> parse_line(std::string_view line);

/// Parses one field the way `parse_line` does; no value when it is no finite number.
std::optional<double> parse_field(std::string_view field);

/// True when `bytes` is well-formed UTF-8.
bool valid_utf8(std::string_view bytes);

/// Cuts a byte stream into lines at line feeds across reads and hands on each line's
/// packet. Unfinished input is bounded: a run of more than `kMaxPending` bytes without a
/// line feed is dropped, and so is the rest of that over-long line up to its line feed.
class LineAssembler {
 public:
  /// Longest unfinished line kept; valid lines are far shorter (under about 200 bytes).
  static constexpr std::size_t kMaxPending = 4096;

  /// Appends `data` and calls `on_packet` for every complete valid line, in order.
  void feed(std::span<const std::uint8_t> data, const std::function<void(const Packet&)>& on_packet);
  /// Bytes of the unfinished line kept so far.
  std::size_t pending() const { return buffer_.size(); }

 private:
  std::string buffer_;
  bool discarding_ = false;  // inside an over-long line: drop bytes up to the next line feed
};

// ---------------------------------------------------------------------------------------
// Pad reader
// ---------------------------------------------------------------------------------------

/// Reads the pad on a worker thread of its own and hands each valid line on as a packet.
/// One object serves one connection at a time; `connect` after `disconnect` opens anew.
///
/// The worker polls the port about once per millisecond (non-blocking reads of up to
/// 4096 bytes, then a 1 ms pause that `disconnect` cuts short), so a line is handed on
/// within about a millisecond of its line feed and a stop takes no longer than one pass.
/// A read error (the adapter was unplugged) ends the reading: it is logged on the module
/// logger, no further packets come, and the port stays open until `disconnect`.
/// @note `connect`, `disconnect` and the destructor belong to one thread (the owner's);
/// the callbacks run on the worker thread, without any lock held.
class PadReader {
 public:
  using PacketCallback = std::function<void(const Packet&)>;
  /// Called once on the worker thread when a read error ends the reading.
  using ErrorCallback = std::function<void(const std::string& message)>;

  explicit PadReader(PacketCallback on_packet, ErrorCallback on_error = {});
  /// Stops the worker and closes the port.
  ~PadReader();
  PadReader(const PadReader&) = delete;
  PadReader& operator=(const PadReader&) = delete;

  /// Device names of the serial ports the system enumerates, in its order (e.g.
  /// /dev/ttyUSB0); empty when there is none or the enumeration fails.
  static std::vector<std::string> ports();

  /// Opens `port` at `b` baud (8N1, non-blocking reads) and starts the worker.
  /// @return false, with nothing changed and no thread started, when the port cannot be
  /// opened for any reason, or when this reader is connected already.
  bool connect(const std::string& port, std::uint32_t b = 115200);
  /// Stops the worker (waits for it) and closes the port. Does nothing when idle.
  void disconnect();

  /// True while the port is open (also after a read error, until `disconnect`).
  bool is_open() const;
  /// True while the worker reads; false once a read error ended it or after `disconnect`.
  bool reading() const { return reading_.load(); }

 private:
  void loop(core::WorkerContext& worker);

  PacketCallback on_packet_;
  ErrorCallback on_error_;
  std::unique_ptr<platform::SerialPort> ser_;
  std::atomic<bool> reading_{false};
  core::WorkerThread worker_;  // last: stopped before the members its body uses go
};

// ---------------------------------------------------------------------------------------
// Geometry and colour
// ---------------------------------------------------------------------------------------

/// A triangle mesh: vertices (x, y, z) and faces of three vertex indices.
struct Mesh {
  std::vector<Eigen::Vector3d> vertices;
  std::vector<std::array<int, 3>> faces;
};

/// A tube around the z axis: `rows` + 1 rings of `cols` vertices each, ring r at
/// z = r * length / rows with its radius interpolated linearly from `radius`[0] (z = 0) to
/// `radius`[1] (z = length); two triangles per cell, no end caps. Throws
/// `std::invalid_argument` for rows or cols below 1 (cols below 3).
Mesh cylinder_mesh(int rows, int cols, std::array<double, 2> radius, double length);

/// The 3-D force arrow along +z with its base at the origin: a shaft of radius 0.03 from
/// z = 0 to 0.6, then a head narrowing from radius 0.07 at z = 0.6 to a point at z = 0.8.
/// Vertices: shaft then head; faces: shaft then head (indices offset past the shaft's).
Mesh arrow_mesh();

/// Number of shaft vertices in `arrow_mesh()` (the head's first vertex index).
int arrow_mesh_shaft_vertices();

/// An RGBA colour, components 0..1.
struct Rgba {
  float r = 0, g = 0, b = 0, a = 1;
  bool operator==(const Rgba&) const = default;
};

/// Parses "#rrggbb" into an opaque colour; throws `std::invalid_argument` otherwise.
Rgba color_from_hex(std::string_view hex);

/// A colour map of stops (position 0..1, colour), interpolated linearly per component.
struct ColorMap {
  std::vector<std::pair<double, Rgba>> stops;  ///< ascending positions
  /// The colour at `x` (clipped to the first and last stop).
  Rgba map(double x) const;
};

/// The surface colour map: `COLOR_LOW` at 0.0, `COLOR_HIGH` at 1.0.
const ColorMap& SURF_CMAP();

/// Colours of a height array, same layout as the heights (row-major, `GRID_N` x `GRID_N`).
using SurfaceColors = std::vector<Rgba>;

/// Colours a height array by relative depth: znorm = ((max - Z) / span) ^ `GAMMA_Z` (all 0
/// for a flat array, span below 1e-12), mapped through `cmap`. The highest point gets
/// the map's 0 colour, the lowest its 1 colour.
SurfaceColors surface_colors(const Grid& Z, const ColorMap& cmap = SURF_CMAP());

/// Gaussian image filter with standard deviation `sigma` grid cells on both axes: a
/// separable kernel of radius round(4 sigma), normalised, edges mirrored (d c b a | a b c d).
Grid gaussian_filter(const Grid& S, double sigma = 1.0);

/// The transform of one 3-D force arrow: translate to `pos`, turn +z onto the direction
/// of `v` (a vector shorter than 1e-9 points along +z; a turning axis shorter than 1e-6 is
/// (1, 0, 0)), scale uniformly by max(|v|, 0.01) * `SCALE`. Column-vector convention:
/// p' = M p, the mesh point scaled first, then turned, then moved.
Eigen::Matrix4d arrow_transform(const Eigen::Vector3d& pos, const Eigen::Vector3d& v);

/// The rotation matrix of `angle_deg` degrees about `axis` (any length but 0).
Eigen::Matrix4d rotation(double angle_deg, const Eigen::Vector3d& axis);

/// The unsharpened pressure bump for a corrected sensor matrix, over the grid -1.2..1.2
/// (`GRID_N` points, first index y, second x): depth -0.9 * sqrt(normalised mean vertical
/// load) at the point given by the mean horizontal load (x as is, y negated), Gaussian
/// fall-off of width 0.4. All zeros when the load is below `PRESS_THR` of full scale.
Grid pressure_bump(const SensorMatrix& vec);

/// The pressure surface for a corrected sensor matrix: `baseline` (zeros when absent) when
/// the mean vertical load is below `PRESS_THR` of full scale, otherwise the baseline plus
/// a sharpened Gaussian bump placed by the mean horizontal load.
Grid pressure_surface(const SensorMatrix& vec, const std::optional<Grid>& baseline);

// ---------------------------------------------------------------------------------------
// Per-packet processing
// ---------------------------------------------------------------------------------------

/// What one displayed packet changes on screen.
struct DisplayUpdate {
  SensorMatrix vec;                       ///< baseline-corrected values
  std::array<double, 4> sizes{};          ///< scatter point sizes, 30..80
  std::array<double, 4> angles{};         ///< glyph rotations in degrees
  std::array<double, 4> scales{};         ///< glyph scales, 0.6..1.6
  std::array<Eigen::Matrix4d, 4> arrows;  ///< 3-D arrow transforms
  Grid surface;                           ///< surface heights
  bool pressed = false;                   ///< true: the surface shows a bump
};

/// The viewer's per-sample processing: zero-baseline calibration after each connection,
/// then history, glyphs, smoothed 3-D arrows and the pressure surface.
/// @note Not thread-safe: one thread (the GUI thread) uses it.
class PacketProcessor {
 public:
  /// `logger` receives the calibration message (default: the module logger).
  explicit PacketProcessor(std::shared_ptr<spdlog::logger> logger = nullptr);

  /// Processes one packet. Returns no value while the baseline is being gathered (also for
  /// the packet that completes it, which logs "✅ 零点基线采集完成！\n"); otherwise the
  /// display changes. Throws `std::invalid_argument` for a packet that is not twelve
  /// numbers, before any state changes. The history and smoothing are updated as well.
  std::optional<DisplayUpdate> process(std::span<const double> vals);

  /// Restarts the baseline gathering (done at every successful connection): zero sum,
  /// zero count, no baseline. The history, smoothing and surface baseline are kept.
  void restart_calibration();

  /// Decodes a packet into the sensor matrix (rows per `CHIP_MAP`, columns per
  /// `AXIS_ORDER`, signs per `SIGN_VEC`).
  static SensorMatrix decode(const Packet& p);

  const std::optional<SensorMatrix>& zero_baseline() const { return zero_baseline_; }
  const std::optional<SensorMatrix>& zero_sum() const { return zero_sum_; }
  int zero_count() const { return zero_count_; }
  int zero_frames() const { return zero_frames_; }
  const std::optional<Grid>& surf_baseline() const { return surf_baseline_; }
  const std::optional<SensorMatrix>& vec_smooth() const { return vec_smooth_; }
  /// History of sensor s, axis a: `HIST_LEN` samples, newest last.
  const std::array<double, HIST_LEN>& hist(int s, int a) const { return hist_[static_cast<std::size_t>(3 * s + a)]; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::optional<SensorMatrix> zero_baseline_;
  std::optional<SensorMatrix> zero_sum_;
  int zero_count_ = 0;
  int zero_frames_ = 10;
  std::optional<Grid> surf_baseline_;
  std::optional<SensorMatrix> vec_smooth_;
  std::array<std::array<double, HIST_LEN>, 12> hist_{};
};

}  // namespace hand::sensor::pemmet
