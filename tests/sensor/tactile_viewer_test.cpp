// Smoke test of the tactile viewer window: built under Qt's offscreen platform (unless
// QT_QPA_PLATFORM says otherwise), connected to a simulated pad on a pseudo-terminal,
// fed packets, and checked through its widgets. With HAND_VIEWER_SCREENSHOT=<file.png>
// the fed window is also saved as a picture for a human look.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QPainter>
#include <QOpenGLWidget>
#include <QPushButton>
#include <QTimer>
#include <QWindow>
#include <gtest/gtest.h>
#include <qcustomplot.h>

#include "apps/tactile_viewer/touch_viz.hpp"
#include "hand/platform/internal/pty.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HAND_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(HAND_ASAN)
// Qt, fontconfig and the GL drivers keep process-lifetime allocations.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6\nleak:libfontconfig\nleak:libGLX\nleak:libEGL\nleak:libgallium\nleak:dri\nleak:libglib\n";
}
#endif

namespace pm = hand::sensor::pemmet;
namespace tv = hand::tactile_viewer;
using namespace std::chrono_literals;

namespace {

struct App {
  int argc = 1;
  char arg0[16] = "viewer_test";
  char* argv[2] = {arg0, nullptr};
  std::unique_ptr<QApplication> app;
  App() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    app = std::make_unique<QApplication>(argc, argv);
  }
};

/// Runs the event loop until `done` holds or 10 s pass.
bool pump_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void send(hand::platform::PtyPair& pty, const std::string& text) {
  pty.write_master(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(TactileViewer, StartState) {
  App app;
  tv::TouchViz w;
  EXPECT_EQ(w.windowTitle(), QString("触觉可视化"));
  EXPECT_EQ(w.size(), QSize(1500, 960));
  EXPECT_EQ(w.btn_c->text(), QString("连接"));
  EXPECT_EQ(w.btn_r->text(), QString("刷新"));
  QStringList listed;
  for (int i = 0; i < w.cmb->count(); ++i) listed << w.cmb->itemText(i);
  EXPECT_EQ(listed, tv::CH340::ports());
  EXPECT_TRUE(w.surf_item->z().isZero());
  for (const auto& c : w.surf_item->colors()) EXPECT_NEAR(c.r, 108 / 255.0, 1e-6);

  ASSERT_EQ(w.curves.size(), 12u);
  EXPECT_EQ(w.curves[4]->pen().color(), QColor("#4ECDC4"));  // sensor 1, axis 1
  EXPECT_EQ(w.curves[4]->pen().style(), Qt::DashLine);
  EXPECT_EQ(w.curves[11]->pen().style(), Qt::DotLine);
  ASSERT_EQ(w.arrows.size(), 4u);
  EXPECT_EQ(w.arrows[3]->pos(), QPointF(0.5, -0.5));
  EXPECT_EQ(w.scatter->points()[1]->pos(), QPointF(0.5, 0.5));
  EXPECT_EQ(w.scatter->points()[1]->rect().width(), 50.0);
  EXPECT_EQ(w.view->distance(), 3.0f);
  EXPECT_EQ(w.view->azimuth(), -90.0f);
  EXPECT_EQ(w.view->elevation(), 20.0f);
  EXPECT_EQ(w.field->distance(), 5.0f);
  EXPECT_EQ(w.field->elevation(), 35.0f);
  EXPECT_EQ(w.view->items().size(), 5u);  // axis item and four arrows
}

TEST(TactileViewer, ConnectFeedAndDisconnect) {
  App app;
  hand::platform::PtyPair pty;
  tv::TouchViz w;
  w.show();
  w.cmb->clear();
  w.cmb->addItem(QString::fromStdString(pty.slave_name()));
  w.btn_c->click();
  ASSERT_EQ(w.btn_c->text(), QString("断开"));
  EXPECT_TRUE(w.sc->isOpen());
  EXPECT_EQ(w.processor().zero_count(), 0);

  // Ten calibration packets at rest, then a press on sensor 0 (the pad reports forces
  // negated): x +40, y +40, z +80 after the sign flip, and a press of all four in z.
  for (int i = 0; i < 10; ++i) send(pty, "1,1,1,1,1,1,1,1,1,1,1,1\r\n");
  send(pty, "-39,-39,-79,1,1,-79,1,1,-79,1,1,-79\n");
  ASSERT_TRUE(pump_until([&] { return w.processor().vec_smooth().has_value(); }));
  EXPECT_EQ(w.processor().hist(0, 2)[pm::HIST_LEN - 1], 80.0);
  EXPECT_EQ(w.curves[2]->data()->size(), pm::HIST_LEN);
  EXPECT_EQ(w.curves[2]->data()->at(pm::HIST_LEN - 1)->value, 80.0);
  EXPECT_DOUBLE_EQ(w.arrows[0]->rotation(), -45.0);
  EXPECT_DOUBLE_EQ(w.arrows[0]->scale(), 1.6);
  EXPECT_DOUBLE_EQ(w.scatter->points()[0]->rect().width(), 80.0);
  EXPECT_LT(w.surf_item->z().minCoeff(), -0.5);  // pressed
  // The arrow item's transform carries the core's matrix.
  const QVector3D tip = w.vec_items[0]->transform().map(QVector3D(0, 0, 0.8f));
  // vec (40, 40, 80): length 40 sqrt(6), drawn 0.8 * length / 80 long along (1, 1, 2) / sqrt(6).
  EXPECT_NEAR(tip.x(), -0.5 + 0.4, 1e-5);
  EXPECT_NEAR(tip.y(), 0.5 + 0.4, 1e-5);
  EXPECT_NEAR(tip.z(), 0.8, 1e-5);

  if (const QByteArray shot = qgetenv("HAND_VIEWER_SCREENSHOT"); !shot.isEmpty()) {
    for (int i = 0; i < 20; ++i) {
      send(pty, "-20,-39,-79,-30,10,-60,5,20,-79,10,1,-50\n");
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const auto until = std::chrono::steady_clock::now() + 1s;
    pump_until([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_TRUE(w.grab().save(QString::fromLocal8Bit(shot)));
  }

  w.btn_c->click();
  EXPECT_EQ(w.btn_c->text(), QString("连接"));
  EXPECT_FALSE(w.sc->isOpen());

  // Reconnecting restarts the calibration but keeps the history.
  w.btn_c->click();
  ASSERT_EQ(w.btn_c->text(), QString("断开"));
  EXPECT_FALSE(w.processor().zero_baseline());
  EXPECT_EQ(w.processor().hist(0, 2)[pm::HIST_LEN - 1], 80.0);
  // Refreshing the list leaves the connection alone.
  w.refresh_ports();
  EXPECT_TRUE(w.sc->isOpen());
  EXPECT_EQ(w.btn_c->text(), QString("断开"));
}

// The window as the program runs it: shown, drawn and flushed by the event loop, then closed,
// which ends the loop. On a platform without OpenGL widgets (the offscreen one) the 3-D views
// show a message instead of a picture and the rest of the window works.
TEST(TactileViewer, ShownWindowRunsAndClosesWithOrWithoutOpenGL) {
  App app;
  tv::TouchViz w;
  w.show();
  bool closed_by_harness = false;
  QImage shot;
  QTimer harness;
  QObject::connect(&harness, &QTimer::timeout, [&] {
    if (!w.windowHandle() || !w.windowHandle()->isExposed()) return;
    shot = w.grab().toImage();
    closed_by_harness = true;
    w.close();
  });
  harness.start(10);
  QTimer::singleShot(10000, app.app.get(), [] { QCoreApplication::exit(2); });  // never waits forever
  EXPECT_EQ(QApplication::exec(), 0);
  EXPECT_TRUE(closed_by_harness);
  EXPECT_FALSE(w.isVisible());
  EXPECT_EQ(shot.size(), QSize(1500, 960) * shot.devicePixelRatio());

  const bool gl = tv::GLView::openGLAvailable();
  // The offscreen platform cannot show an OpenGL widget, even where it can make contexts
  // (with an X display at hand).
  if (QGuiApplication::platformName() == "offscreen") {
    EXPECT_FALSE(gl);
  }
  for (tv::GLView* v : {w.view, w.field}) {
    const auto* canvas = v->findChild<QOpenGLWidget*>();
    const auto* label = v->findChild<QLabel*>();
    if (gl) {
      ASSERT_NE(canvas, nullptr);
      EXPECT_EQ(label, nullptr);
      EXPECT_TRUE(v->glReady());  // drawn once the window was shown
    } else {
      EXPECT_EQ(canvas, nullptr);
      ASSERT_NE(label, nullptr);
      EXPECT_EQ(label->text(), QString("OpenGL 不可用，无法显示三维视图"));
      EXPECT_TRUE(label->isVisibleTo(&w));
      EXPECT_FALSE(v->glReady());
    }
  }
  // The 3-D scenes keep their items and camera either way.
  EXPECT_EQ(w.view->items().size(), 5u);
  EXPECT_EQ(w.field->items().size(), 1u);
  EXPECT_EQ(w.field->azimuth(), 0.0f);
}

// The window's Chinese texts must be drawn as their characters, not as the empty box of a
// font without them: each character, drawn in the widget's font, must give a picture of its
// own and not the same box as every other one.
TEST(TactileViewer, ChineseTextsRenderAsTheirOwnGlyphs) {
  App app;
  tv::TouchViz w;
  QStringList texts{w.windowTitle(), "断开", "OpenGL 不可用，无法显示三维视图"};
  for (const auto* l : w.findChildren<QLabel*>()) texts << l->text();
  for (const auto* b : w.findChildren<QPushButton*>()) texts << b->text();
  for (const auto* g : w.findChildren<QGroupBox*>()) texts << g->title();
  ASSERT_TRUE(texts.contains("端口:"));
  ASSERT_TRUE(texts.contains("串口"));

  QList<char32_t> chars;
  for (const QString& t : texts) {
    for (char32_t c : t.toUcs4()) {
      if (c >= 0x2E80 && !chars.contains(c)) chars << c;
    }
  }
  ASSERT_GE(chars.size(), 20);
  std::vector<std::pair<char32_t, QImage>> drawn;
  for (char32_t c : chars) {
    QImage img(48, 48, QImage::Format_RGB32);
    img.fill(Qt::white);
    {
      QPainter p(&img);
      p.setFont(w.btn_c->font());
      p.setPen(Qt::black);
      p.drawText(img.rect(), Qt::AlignCenter, QString::fromUcs4(&c, 1));
    }
    int ink = 0;
    for (int y = 0; y < img.height(); ++y)
      for (int x = 0; x < img.width(); ++x) ink += qGray(img.pixel(x, y)) < 128;
    EXPECT_GT(ink, 0) << "U+" << std::hex << static_cast<std::uint32_t>(c) << " draws nothing";
    for (const auto& [other, other_img] : drawn) {
      EXPECT_NE(img, other_img) << "U+" << std::hex << static_cast<std::uint32_t>(c) << " and U+"
                                << static_cast<std::uint32_t>(other) << " draw the same picture (no font has them)";
    }
    drawn.emplace_back(c, img);
  }
}

/// Where `p` of a 3-D view's scene lands on the screen, in pixels from the view's centre,
/// x to the right and y downwards (as widget coordinates run).
QPointF on_screen(const tv::GLView& v, const QVector3D& p) {
  const QVector3D ndc = (v.projectionMatrix() * v.viewMatrix()).map(p);
  return {ndc.x() * v.width() / 2.0, -ndc.y() * v.height() / 2.0};
}

/// True when a screen direction (y downwards) points the way of the horizontal force
/// (vx, vy) seen from above with +x to the right and +y up: the same sign in each component
/// the force has, and the larger share in the component that carries the force alone.
bool reads_as(const QPointF& d, double vx, double vy) {
  const double right = d.x(), up = -d.y();
  if (vx != 0 && (right > 0) != (vx > 0)) return false;
  if (vy != 0 && (up > 0) != (vy > 0)) return false;
  if (vx == 0) return std::abs(right) < std::abs(up);
  if (vy == 0) return std::abs(up) < std::abs(right);
  return true;
}

// One shear force on every sensor reads the same way in the glyph plot, the 3-D arrows and
// the pressure surface: +x to the right and +y up on the screen.
TEST(TactileViewer, OneForceReadsTheSameWayInEveryPanel) {
  App app;
  struct Case {
    double vx, vy;
  };
  for (const Case c : {Case{40, 0}, Case{-40, 0}, Case{0, 40}, Case{0, -40}, Case{30, 30}, Case{-20, 35}}) {
    SCOPED_TRACE(testing::Message() << "force (" << c.vx << ", " << c.vy << ")");
    tv::TouchViz w;
    w.show();
    ASSERT_TRUE(pump_until([&] { return w.windowHandle() && w.windowHandle()->isExposed(); }));
    // Ten packets at rest (the zero baseline), then the shear with a light press (vz = 4,
    // enough for the surface to show it). The pad reports forces negated.
    const QList<double> rest(12, 1.0);
    for (int i = 0; i < 10; ++i) w.on_packet(rest);
    QList<double> press;
    for (int s = 0; s < 4; ++s) press << 1 - c.vx << 1 - c.vy << 1 - 4;
    w.on_packet(press);
    ASSERT_TRUE(w.processor().vec_smooth().has_value());

    const QTransform to_view = w.glyph->viewportTransform();
    for (std::size_t s = 0; s < 4; ++s) {
      // The glyph: its shaft runs from its centre to +0.075 along its own x before turning.
      const QPointF d =
          to_view.map(w.arrows[s]->mapToScene(QPointF(0.075, 0))) - to_view.map(w.arrows[s]->mapToScene(QPointF(0, 0)));
      const double drawn = std::atan2(-d.y(), d.x()) * 180 / M_PI, force = std::atan2(c.vy, c.vx) * 180 / M_PI;
      EXPECT_NEAR(std::remainder(drawn - force, 360.0), 0.0, 0.5)
          << "glyph " << s << " drawn at " << drawn << " degrees";
      // The 3-D arrow: its mesh runs from the foot (0, 0, 0) to the tip (0, 0, 0.8).
      const QMatrix4x4& m = w.vec_items[s]->transform();
      EXPECT_TRUE(reads_as(on_screen(*w.view, m.map(QVector3D(0, 0, 0.8f))) - on_screen(*w.view, m.map(QVector3D())),
                           c.vx, c.vy))
          << "3-D arrow " << s;
    }
    // The surface: the deepest point, seen at rest height, relative to the centre.
    const pm::Grid& z = w.surf_item->z();
    Eigen::Index i = 0, j = 0;
    z.minCoeff(&i, &j);
    ASSERT_LT(z(i, j), -0.05);
    const QVector3D bump(static_cast<float>(w.grid[static_cast<std::size_t>(i)]),
                         static_cast<float>(w.grid[static_cast<std::size_t>(j)]), 0.0f);
    EXPECT_TRUE(reads_as(on_screen(*w.field, bump) - on_screen(*w.field, QVector3D()), c.vx, c.vy)) << "surface";
  }
}

TEST(TactileViewer, UnopenablePortAndEmptyList) {
  App app;
  tv::TouchViz w;
  w.cmb->clear();
  w.btn_c->click();  // nothing selected: nothing happens
  EXPECT_EQ(w.btn_c->text(), QString("连接"));
  w.cmb->addItem("/nonexistent/ttyUSB7");
  const tv::CH340* before = w.sc.get();
  w.btn_c->click();
  EXPECT_EQ(w.btn_c->text(), QString("连接"));
  EXPECT_NE(w.sc.get(), before);  // a new reader for every attempt
  EXPECT_FALSE(w.sc->isOpen());
}

TEST(TactileViewer, ArrowTransformMatchesQtComposition) {
  // The core composes translate * rotate * scale as QMatrix4x4 does.
  const Eigen::Vector3d pos(-0.5, 0.5, 0), v(3, -4, 12);
  const Eigen::Matrix4d core = pm::arrow_transform(pos, v);
  const Eigen::Vector3d u = v.normalized();
  QMatrix4x4 m;
  m.translate(-0.5f, 0.5f, 0.0f);
  m.rotate(static_cast<float>(std::acos(u.z()) * 180.0 / M_PI), static_cast<float>(-u.y()), static_cast<float>(u.x()),
           0.0f);
  m.scale(static_cast<float>(v.norm() / 80.0));
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_NEAR(core(r, c), m(r, c), 1e-6) << r << "," << c;
}

}  // namespace
