// Tactile viewer core: pad line parser, line assembly, per-sample processing and the
// geometry of the 3-D arrows and the pressure surface.
#include "hand/sensor/pemmet.hpp"

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace pm = hand::sensor::pemmet;
using pm::Grid;
using pm::Packet;
using pm::SensorMatrix;

namespace {

// ---------------------------------------------------------------------------------------
// Pad line parser
// ---------------------------------------------------------------------------------------

struct LineCase {
  std::string line;
  std::optional<Packet> expected;
};

TEST(PemmetLine, TableOfValidAndInvalidLines) {
  const Packet one_to_twelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::vector<LineCase> cases = {
      {"1,2,3,4,5,6,7,8,9,10,11,12", one_to_twelve},
      {"1,2,3,4,5,6,7,8,9,10,11,12\r", one_to_twelve},  // CR before the LF is white space
      {" 1 ,\t2,3,4,5,6,7,8,9,10,11, 12 \r", one_to_twelve},
      {"+1.5,-2,.5,5.,1e2,-1E-2,+3e+1,0,-0.25,7,8,9", Packet{1.5, -2, 0.5, 5, 100, -0.01, 30, 0, -0.25, 7, 8, 9}},
      {"1e-400,2,3,4,5,6,7,8,9,10,11,12", Packet{0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},  // underflow: zero
      {"", std::nullopt},                                                                  // empty line
      {"1,2,3,4,5,6,7,8,9,10,11", std::nullopt},                                           // 10 commas
      {"1,2,3,4,5,6,7,8,9,10,11,12,13", std::nullopt},                                     // 12 commas
      {"1,2,3,4,5,6,7,8,9,10,11,", std::nullopt},   // eleven commas, empty last field
      {",2,3,4,5,6,7,8,9,10,11,12", std::nullopt},  // empty first field
      {"1,2,3,4,5,6,7,8,9,10,11, ", std::nullopt},  // blank field
      {"1,2,3,4,5,6,7,8,9,10,11,x", std::nullopt},
      {"1,2,3,4,5,6,7,8,9,10,11,1 2", std::nullopt},   // space inside a number
      {"1,2,3,4,5,6,7,8,9,10,11,0x10", std::nullopt},  // no hexadecimal
      {"1,2,3,4,5,6,7,8,9,10,11,1_0", std::nullopt},   // no digit separators
      {"1,2,3,4,5,6,7,8,9,10,11,1e", std::nullopt},    // exponent without digits
      {"1,2,3,4,5,6,7,8,9,10,11,+-1", std::nullopt},
      {"1,2,3,4,5,6,7,8,9,10,11,.", std::nullopt},
      {"1,2,3,4,5,6,7,8,9,10,11,nan", std::nullopt},  // non-finite values are refused
      {"1,2,3,4,5,6,7,8,9,10,11,inf", std::nullopt},
      {"1,2,3,4,5,6,7,8,9,10,11,-Infinity", std::nullopt},
      {"1,2,3,4,5,6,7,8,9,10,11,1e400", std::nullopt},     // overflow to infinity
      {"1,2,3,4,5,6,7,8,9,10,11,12\xff", std::nullopt},    // not UTF-8
      {"1,2,3,4,5,6,7,8,9,10,11,\xc3\xa9", std::nullopt},  // UTF-8, but no number
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto got = pm::parse_line(c.line);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

TEST(PemmetLine, ParsingIgnoresTheLocale) {
  // A program (Qt sets the locale from the environment) may run with a comma as decimal
  // separator; the pad always sends points.
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const char* chosen = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
  const auto v = pm::parse_field("1.5");
  if (chosen) std::setlocale(LC_NUMERIC, before.c_str());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 1.5);
}

TEST(PemmetLine, Utf8Validation) {
  EXPECT_TRUE(pm::valid_utf8("abc \xe4\xb8\xad \xf0\x9f\x98\x80"));
  EXPECT_FALSE(pm::valid_utf8("\x80"));              // stray continuation byte
  EXPECT_FALSE(pm::valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(pm::valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(pm::valid_utf8("\xe4\xb8"));          // cut short
  EXPECT_FALSE(pm::valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
}

std::vector<Packet> feed_all(pm::LineAssembler& la, const std::vector<std::string>& chunks) {
  std::vector<Packet> out;
  for (const auto& c : chunks) {
    la.feed(std::span(reinterpret_cast<const std::uint8_t*>(c.data()), c.size()),
            [&](const Packet& p) { out.push_back(p); });
  }
  return out;
}

TEST(PemmetLine, AssemblerJoinsSplitLinesAndSkipsBadOnes) {
  pm::LineAssembler la;
  const auto got = feed_all(la, {"1,2,3,4,5,", "6,7,8,9,10,11,12", "\r\n", "\n", "junk\n\xff,,,,,,,,,,,\n",
                                 "0,0,0,0,0,0,0,0,0,0,0,1\n1,1,1,1,1,1,1,1,1,1,1,2\n3,3"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], (Packet{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(got[1][11], 1.0);
  EXPECT_EQ(got[2][11], 2.0);
  EXPECT_EQ(la.pending(), 3u);  // "3,3" waits for its line feed
}

TEST(PemmetLine, AssemblerBoundsAnUnterminatedRun) {
  pm::LineAssembler la;
  const std::string noise(pm::LineAssembler::kMaxPending + 1, '7');
  // The over-long run is dropped, and so is the rest of its line ("1,2,...").
  auto got = feed_all(la, {noise, noise, ",1,2,3,4,5,6,7,8,9,10,11\n"});
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(la.pending(), 0u);
  got = feed_all(la, {"1,2,3,4,5,6,7,8,9,10,11,12\n"});
  EXPECT_EQ(got.size(), 1u);
  // A line right at the bound is still taken.
  std::string at_bound = "1,2,3,4,5,6,7,8,9,10,11,12";
  at_bound.insert(0, pm::LineAssembler::kMaxPending - at_bound.size(), ' ');
  got = feed_all(la, {at_bound + "\n"});
  EXPECT_EQ(got.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Per-packet processing
// ---------------------------------------------------------------------------------------

Packet filled(double v) {
  Packet p;
  p.fill(v);
  return p;
}

/// A packet whose decoded (sign-flipped) rows are `rows`.
Packet from_rows(const SensorMatrix& rows) {
  Packet p{};
  for (int s = 0; s < 4; ++s)
    for (int a = 0; a < 3; ++a) p[static_cast<std::size_t>(3 * s + a)] = -rows(s, a);
  return p;
}

/// A processor calibrated on ten all-zero packets (baseline zero).
pm::PacketProcessor calibrated() {
  pm::PacketProcessor proc;
  proc.restart_calibration();
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(proc.process(filled(0.0)));
  return proc;
}

TEST(PemmetProcess, DecodeNegatesThePacketRowsInOrder) {
  Packet p;
  for (std::size_t i = 0; i < 12; ++i) p[i] = static_cast<double>(i + 1);
  const SensorMatrix raw = pm::PacketProcessor::decode(p);
  EXPECT_EQ(raw(0, 0), -1.0);
  EXPECT_EQ(raw(1, 1), -5.0);
  EXPECT_EQ(raw(3, 2), -12.0);
}

TEST(PemmetProcess, TenPacketCalibrationIsTheMeanAndShowsNothing) {
  hand::testing::LogCapture logs;
  pm::PacketProcessor proc;
  proc.restart_calibration();
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(proc.process(filled(i)));
    EXPECT_EQ(proc.zero_count(), i);
    EXPECT_FALSE(proc.zero_baseline());
  }
  EXPECT_FALSE(logs.contains_message("hand.sensor.pemmet", "零点"));
  EXPECT_FALSE(proc.process(filled(10.0)));  // completes the baseline, still not shown
  ASSERT_TRUE(proc.zero_baseline());
  // Mean of 1..10 is 5.5, negated by the axis signs.
  EXPECT_TRUE(proc.zero_baseline()->isApprox(SensorMatrix::Constant(-5.5)));
  ASSERT_TRUE(proc.surf_baseline());
  EXPECT_TRUE(proc.surf_baseline()->isZero());
  EXPECT_TRUE(logs.contains("hand.sensor.pemmet - INFO - ✅ 零点基线采集完成！\n"));
  EXPECT_FALSE(proc.vec_smooth());
  EXPECT_TRUE(proc.process(filled(5.5)));  // packet 11 is the first one shown
}

TEST(PemmetProcess, PacketEqualToBaselineShowsTheRestState) {
  auto proc = calibrated();
  const auto up = proc.process(filled(0.0));
  ASSERT_TRUE(up);
  for (std::size_t s = 0; s < 4; ++s) {
    EXPECT_EQ(up->sizes[s], 30.0);
    EXPECT_EQ(up->scales[s], 0.6);
    EXPECT_EQ(up->angles[s], 0.0);
    // The arrow is 0.8 * 0.01 / 80 long, points along +z and starts at its anchor.
    const Eigen::Vector4d tip = up->arrows[s] * Eigen::Vector4d(0, 0, 0.8, 1);
    const Eigen::Vector4d base = up->arrows[s] * Eigen::Vector4d(0, 0, 0, 1);
    EXPECT_TRUE(base.head<3>().isApprox(Eigen::Vector3d(pm::POS[s][0], pm::POS[s][1], pm::POS[s][2])));
    EXPECT_TRUE((tip - base).head<3>().isApprox(Eigen::Vector3d(0, 0, 0.8 * 0.01 / 80)));
  }
  EXPECT_FALSE(up->pressed);
  EXPECT_TRUE(up->surface.isZero());
}

TEST(PemmetProcess, GlyphSizesScalesAndRotations) {
  auto proc = calibrated();
  SensorMatrix rows;
  rows << 0, 0, 40,  // size 55
      0, 0, -80,     // |z| at full scale: 80
      1, 1, 120,     // clipped to 80; direction (1, 1): -45 degrees
      0, -2, 0;      // straight down in y: +90 degrees
  const auto up = proc.process(from_rows(rows));
  ASSERT_TRUE(up);
  EXPECT_DOUBLE_EQ(up->sizes[0], 55.0);
  EXPECT_DOUBLE_EQ(up->sizes[1], 80.0);
  EXPECT_DOUBLE_EQ(up->scales[1], 1.6);
  EXPECT_DOUBLE_EQ(up->sizes[2], 80.0);
  EXPECT_DOUBLE_EQ(up->angles[2], -45.0);
  EXPECT_DOUBLE_EQ(up->angles[3], 90.0);
  EXPECT_DOUBLE_EQ(up->scales[3], 0.6);
}

TEST(PemmetProcess, SmoothingHistoryAndReconnection) {
  auto proc = calibrated();
  ASSERT_TRUE(proc.process(filled(-10.0)));  // vec = +10 everywhere
  EXPECT_TRUE(proc.vec_smooth()->isApprox(SensorMatrix::Constant(10.0)));
  ASSERT_TRUE(proc.process(filled(-20.0)));
  EXPECT_TRUE(proc.vec_smooth()->isApprox(SensorMatrix::Constant(0.7 * 10 + 0.3 * 20)));
  EXPECT_EQ(proc.hist(1, 2)[pm::HIST_LEN - 2], 10.0);
  EXPECT_EQ(proc.hist(1, 2)[pm::HIST_LEN - 1], 20.0);
  EXPECT_EQ(proc.hist(1, 2)[0], 0.0);

  // A reconnection restarts the calibration only.
  proc.restart_calibration();
  EXPECT_FALSE(proc.zero_baseline());
  EXPECT_EQ(proc.zero_count(), 0);
  EXPECT_TRUE(proc.zero_sum()->isZero());
  EXPECT_EQ(proc.hist(1, 2)[pm::HIST_LEN - 1], 20.0);
  EXPECT_TRUE(proc.vec_smooth());
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(proc.process(filled(1.0)));
  EXPECT_EQ(proc.hist(1, 2)[pm::HIST_LEN - 1], 20.0);  // calibration packets are not recorded

  // 200 displayed packets push the first displayed sample out.
  for (int i = 0; i < pm::HIST_LEN - 1; ++i) ASSERT_TRUE(proc.process(filled(1.0)));
  EXPECT_EQ(proc.hist(0, 0)[0], 20.0);
  ASSERT_TRUE(proc.process(filled(1.0)));
  EXPECT_EQ(proc.hist(0, 0)[0], 0.0);
}

TEST(PemmetProcess, WrongLengthIsRefusedBeforeAnyChange) {
  pm::PacketProcessor proc;
  proc.restart_calibration();
  const std::vector<double> eleven(11, 1.0);
  EXPECT_THROW(proc.process(eleven), std::invalid_argument);
  EXPECT_EQ(proc.zero_count(), 0);
  EXPECT_FALSE(proc.process(filled(1.0)));
  EXPECT_EQ(proc.zero_count(), 1);
}

TEST(PemmetProcess, PressureThresholdIsInclusive) {
  auto proc = calibrated();
  SensorMatrix rows = SensorMatrix::Zero();
  rows.col(2).setConstant(0.8);  // mean vertical load exactly PRESS_THR * ADC_FULL
  auto up = proc.process(from_rows(rows));
  ASSERT_TRUE(up);
  EXPECT_TRUE(up->pressed);
  EXPECT_LT(up->surface.minCoeff(), -0.05);
  rows.col(2).setConstant(0.79);
  up = proc.process(from_rows(rows));
  ASSERT_TRUE(up);
  EXPECT_FALSE(up->pressed);
  EXPECT_TRUE(up->surface.isZero());
}

// ---------------------------------------------------------------------------------------
// Geometry: arrows
// ---------------------------------------------------------------------------------------

TEST(PemmetGeometry, ArrowTransformTurnsPlusZOntoTheVector) {
  const Eigen::Vector3d pos(0.5, -0.5, 0);
  for (const Eigen::Vector3d& v :
       {Eigen::Vector3d(3, 4, 12), Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(0, 2, -1), Eigen::Vector3d(0, 0, 7)}) {
    const Eigen::Matrix4d m = pm::arrow_transform(pos, v);
    const double f = std::max(v.norm(), 0.01) * pm::SCALE;
    const Eigen::Vector4d tip = m * Eigen::Vector4d(0, 0, 1, 1);
    EXPECT_TRUE((tip.head<3>() - pos).isApprox(v.normalized() * f, 1e-12)) << v.transpose();
    // Uniform scale: a point across the axis keeps its distance ratio.
    const Eigen::Vector4d side = m * Eigen::Vector4d(1, 0, 0, 1);
    EXPECT_NEAR((side.head<3>() - pos).norm(), f, 1e-12);
  }
}

TEST(PemmetGeometry, DownwardArrowTurnsHalfAboutX) {
  const Eigen::Matrix4d m = pm::arrow_transform(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, -80));
  Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
  expected(1, 1) = expected(2, 2) = -1.0;  // 180 degrees about (1, 0, 0), scale 80 / 80
  EXPECT_TRUE(m.isApprox(expected, 1e-12)) << m;
}

TEST(PemmetGeometry, RotationMatchesWorkedValues) {
  // 90 degrees about z takes x to y; the axis length does not matter.
  const Eigen::Matrix4d r = pm::rotation(90.0, Eigen::Vector3d(0, 0, 5));
  EXPECT_TRUE((r * Eigen::Vector4d(1, 0, 0, 1)).isApprox(Eigen::Vector4d(0, 1, 0, 1), 1e-12));
}

TEST(PemmetGeometry, ArrowMeshShape) {
  const pm::Mesh m = pm::arrow_mesh();
  const int shaft = pm::arrow_mesh_shaft_vertices();
  ASSERT_EQ(m.vertices.size(), static_cast<std::size_t>(2 * shaft));
  double zmin = 1e9, zmax = -1e9;
  for (std::size_t i = 0; i < m.vertices.size(); ++i) {
    const auto& v = m.vertices[i];
    zmin = std::min(zmin, v.z());
    zmax = std::max(zmax, v.z());
    const double r = std::hypot(v.x(), v.y());
    if (static_cast<int>(i) < shaft) {
      EXPECT_NEAR(r, 0.03, 1e-12);
      EXPECT_LE(v.z(), 0.6 + 1e-12);
    } else if (std::abs(v.z() - 0.6) < 1e-12) {
      EXPECT_NEAR(r, 0.07, 1e-12);  // foot of the head
    } else if (std::abs(v.z() - 0.8) < 1e-12) {
      EXPECT_NEAR(r, 0.0, 1e-12);  // tip
    }
  }
  EXPECT_NEAR(zmin, 0.0, 1e-12);
  EXPECT_NEAR(zmax, 0.8, 1e-12);
  const std::size_t half = m.faces.size() / 2;
  ASSERT_EQ(m.faces.size(), 2 * 2 * 2 * 36u);  // two meshes of 2 rows x 36 cols x 2 triangles
  for (std::size_t f = 0; f < m.faces.size(); ++f) {
    for (int idx : m.faces[f]) {
      if (f < half) {
        EXPECT_LT(idx, shaft);
      } else {
        EXPECT_GE(idx, shaft);
        EXPECT_LT(idx, 2 * shaft);
      }
    }
  }
}

TEST(PemmetGeometry, CylinderRefusesDegenerateTessellation) {
  EXPECT_THROW(pm::cylinder_mesh(0, 36, {1, 1}, 1), std::invalid_argument);
  EXPECT_THROW(pm::cylinder_mesh(2, 2, {1, 1}, 1), std::invalid_argument);
}

// ---------------------------------------------------------------------------------------
// Geometry: surface and colours
// ---------------------------------------------------------------------------------------

pm::Rgba rgb255(double r, double g, double b) {
  return {static_cast<float>(r / 255.0), static_cast<float>(g / 255.0), static_cast<float>(b / 255.0), 1.0f};
}

void expect_color(const pm::Rgba& got, const pm::Rgba& want) {
  EXPECT_NEAR(got.r, want.r, 1e-6);
  EXPECT_NEAR(got.g, want.g, 1e-6);
  EXPECT_NEAR(got.b, want.b, 1e-6);
  EXPECT_NEAR(got.a, want.a, 1e-6);
}

TEST(PemmetSurface, FlatSurfaceIsUniformlyTheLowColour) {
  const auto colors = pm::surface_colors(Grid::Zero());
  ASSERT_EQ(colors.size(), static_cast<std::size_t>(pm::GRID_N * pm::GRID_N));
  for (const auto& c : colors) expect_color(c, rgb255(108, 202, 196));
}

TEST(PemmetSurface, ColoursFollowTheSquareRootOfRelativeDepth) {
  Grid Z = Grid::Zero();
  Z(5, 7) = -1.0;
  Z(1, 2) = -0.25;
  const auto colors = pm::surface_colors(Z);
  const auto at = [&](int r, int c) { return colors[static_cast<std::size_t>(r * pm::GRID_N + c)]; };
  expect_color(at(0, 0), rgb255(108, 202, 196));
  expect_color(at(5, 7), rgb255(246, 150, 54));
  expect_color(at(1, 2), rgb255((108 + 246) / 2.0, (202 + 150) / 2.0, (196 + 54) / 2.0));  // znorm 0.5
}

TEST(PemmetSurface, GaussianFilterWorkedValues) {
  // Weights exp(-k^2/2), k = -4..4, normalised.
  double sum = 0;
  for (int k = -4; k <= 4; ++k) sum += std::exp(-0.5 * k * k);
  Grid delta = Grid::Zero();
  delta(20, 20) = 1.0;
  const Grid f = pm::gaussian_filter(delta, 1.0);
  EXPECT_NEAR(f(20, 20), 1.0 / (sum * sum), 1e-15);
  EXPECT_NEAR(f(21, 22), std::exp(-0.5) * std::exp(-2.0) / (sum * sum), 1e-15);
  EXPECT_EQ(f(20, 25), 0.0);  // beyond the kernel radius
  // Mirrored edges keep the total and a constant stays constant.
  Grid corner = Grid::Zero();
  corner(0, 39) = 2.0;
  EXPECT_NEAR(pm::gaussian_filter(corner, 1.0).sum(), 2.0, 1e-12);
  EXPECT_TRUE(pm::gaussian_filter(Grid::Constant(3.0), 1.0).isApprox(Grid::Constant(3.0), 1e-12));
}

TEST(PemmetSurface, FullScaleBumpCentreAndSharpening) {
  SensorMatrix vec = SensorMatrix::Zero();
  vec.col(0).setConstant(80.0);   // x at +1.2: the last grid column
  vec.col(1).setConstant(-80.0);  // y negated: +1.2, the last grid row
  vec.col(2).setConstant(80.0);   // full-scale vertical load
  const Grid S = pm::pressure_bump(vec);
  EXPECT_DOUBLE_EQ(S(39, 39), -0.9);
  const double step = 2.4 / 39;
  EXPECT_NEAR(S(39, 38), -0.9 * std::exp(-step * step / (2 * 0.4 * 0.4)), 1e-15);
  EXPECT_EQ(S.minCoeff(), S(39, 39));

  Grid base = Grid::Constant(0.25);
  const Grid Z = pm::pressure_surface(vec, base);
  // Filtering keeps the volume, so the sharpened bump has the same volume, and a deeper
  // centre than the raw bump.
  EXPECT_NEAR((Z - base).sum(), S.sum(), 1e-9);
  EXPECT_LT(Z(39, 39) - 0.25, -0.9);
  EXPECT_TRUE(pm::pressure_bump(SensorMatrix::Zero()).isZero());
}

TEST(PemmetSurface, BumpFollowsTheMeanHorizontalLoad) {
  SensorMatrix vec = SensorMatrix::Zero();
  vec.col(2).setConstant(40.0);
  vec.col(0).setConstant(-80.0);  // x at -1.2: first column
  vec.col(1).setConstant(-80.0);  // y at +1.2: last row
  const Grid S = pm::pressure_bump(vec);
  Eigen::Index r = 0, c = 0;
  S.minCoeff(&r, &c);
  EXPECT_EQ(r, 39);
  EXPECT_EQ(c, 0);
  EXPECT_DOUBLE_EQ(S(r, c), -0.9 * std::sqrt(0.5));
}

}  // namespace
