/*
 * Builds the tactile viewer's main window and feeds it from the pad. A CH340 reader emits one
 * packet per valid line; on_packet hands it to the processor proc_ and, when that yields a display
 * update, refreshes the twelve history curves, the four glyph circles and arrows, the four 3-D
 * arrow meshes and the pressure surface. The connect button puts a fresh reader in place before
 * opening a port, and closing or destroying the window stops the reader first, so no packet
 * reaches widgets being torn down.
 */
#include "apps/tactile_viewer/touch_viz.hpp"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QGraphicsLineItem>
#include <QGraphicsPolygonItem>
#include <QGroupBox>
#include <QPushButton>
#include <QSplitter>
#include <qcustomplot.h>

#include <spdlog/spdlog.h>

namespace hand::tactile_viewer {

namespace pm = sensor::pemmet;

// ---------------------------------------------------------------------------------------
// Glyph plot pieces
// ---------------------------------------------------------------------------------------

ScatterItem::ScatterItem(QGraphicsScene* scene, const std::array<QPointF, 4>& pts, double size, const QBrush& brush,
                         const QPen& pen) {
  // Each ellipse is centred on its own origin, so setPos places its centre at pts[k] and setSize
  // later resizes it about that centre.
  for (std::size_t k = 0; k < 4; ++k) {
    auto* e = scene->addEllipse(-size / 2, -size / 2, size, size, pen, brush);
    e->setPos(pts[k]);
    e->setFlag(QGraphicsItem::ItemIgnoresTransformations);  // sizes in pixels
    points_[k] = e;
  }
}

void ScatterItem::setSize(const std::array<double, 4>& sizes) {
  // Sizes are in pixels, since the points ignore the view's scale.
  for (std::size_t k = 0; k < 4; ++k) points_[k]->setRect(-sizes[k] / 2, -sizes[k] / 2, sizes[k], sizes[k]);
}

GlyphView::GlyphView(QWidget* parent) : QGraphicsView(parent) {
  // The scene spans -1..1 on both axes, the square the sensor positions and arrows are laid out
  // in.
  setScene(new QGraphicsScene(-1, -1, 2, 2, this));
  setBackgroundBrush(Qt::white);
  setRenderHint(QPainter::Antialiasing);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setTransform(QTransform::fromScale(1, -1));  // y up
}

void GlyphView::resizeEvent(QResizeEvent* e) {
  QGraphicsView::resizeEvent(e);
  // Fitting on every resize and on show keeps the whole -1..1 square visible at equal x and y
  // scale.
  fitInView(QRectF(-1, -1, 2, 2), Qt::KeepAspectRatio);
}

void GlyphView::showEvent(QShowEvent* e) {
  QGraphicsView::showEvent(e);
  fitInView(QRectF(-1, -1, 2, 2), Qt::KeepAspectRatio);
}

// ---------------------------------------------------------------------------------------
// TouchViz
// ---------------------------------------------------------------------------------------

namespace {
QPen cosmetic_pen(const QColor& c, double width, Qt::PenStyle style = Qt::SolidLine) {
  QPen p(c, width, style);
  // A cosmetic pen keeps its width in pixels; otherwise a width of 3 would be 3 scene units, wider
  // than the whole 2-unit scene.
  p.setCosmetic(true);
  return p;
}
}  // namespace

TouchViz::TouchViz(std::shared_ptr<spdlog::logger> logger)
    : QMainWindow(nullptr),
      cmap(pm::SURF_CMAP()),
      logger_(logger ? std::move(logger) : pm::module_logger()),
      proc_(logger_) {
  setWindowTitle("触觉可视化");
  resize(1500, 960);
  grid.resize(GRID_N);
  // Evenly spaced from -1 to 1: with GRID_N = 5 this gives -1, -0.5, 0, 0.5, 1.
  for (int i = 0; i < GRID_N; ++i) grid[static_cast<std::size_t>(i)] = -1.0 + 2.0 * i / (GRID_N - 1);
  grid.back() = 1.0;
  surface = pm::Grid::Zero();
  keys_.resize(pm::HIST_LEN);
  // keys_ (0 .. HIST_LEN-1) are the x values shared by all twelve curves.
  for (int i = 0; i < pm::HIST_LEN; ++i) keys_[i] = i;
  sc = std::make_unique<CH340>();
  // The reader is connected before the UI is built, and refresh_ports needs cmb, so it comes after
  // _build_ui.
  attach_reader();
  _build_ui();
  refresh_ports();
}

TouchViz::~TouchViz() {
  // Stop the reader before the widgets its packets would reach go away.
  if (sc) sc->disconnectPort();
}

// The signal is emitted on the reader's worker thread and this window lives on the GUI thread, so
// the default connection delivers each packet as a queued call.
void TouchViz::attach_reader() { QObject::connect(sc.get(), &CH340::packet, this, &TouchViz::on_packet); }

void TouchViz::_build_ui() {
  auto* cw = new QWidget(this);
  setCentralWidget(cw);
  auto* v = new QVBoxLayout(cw);
  v->setSpacing(8);

  auto* h = new QHBoxLayout();
  v->addLayout(h, 1);

  plot = new QCustomPlot();
  plot->setBackground(Qt::white);
  plot->setAntialiasedElements(QCP::aeAll);
  const QPen grid_pen(QColor(0, 0, 0, 64), 0, Qt::SolidLine);  // grid alpha 0.25
  for (QCPAxis* axis : {plot->xAxis, plot->yAxis}) {
    axis->grid()->setVisible(true);
    axis->grid()->setPen(grid_pen);
  }
  h->addWidget(plot, 2);

  const std::array<const char*, 4> pal{"#FF6B6B", "#4ECDC4", "#45B7D1", "#A593E0"};
  const std::array<Qt::PenStyle, 3> styles{Qt::SolidLine, Qt::DashLine, Qt::DotLine};
  // Curves are stored sensor by sensor: curve 3*s + a is sensor s, axis a, coloured by sensor and
  // styled by axis; on_packet indexes them in that order.
  for (std::size_t k = 0; k < 4; ++k) {
    for (std::size_t a = 0; a < 3; ++a) {
      QCPGraph* g = plot->addGraph();
      g->setPen(QPen(QColor(pal[k]), 1.2, styles[a]));
      curves.push_back(g);
    }
  }

  glyph = new GlyphView();
  sensor_xy = {QPointF(-0.5, 0.5), QPointF(0.5, 0.5), QPointF(-0.5, -0.5), QPointF(0.5, -0.5)};
  scatter = std::make_unique<ScatterItem>(glyph->scene(), sensor_xy, 50.0, QBrush(QColor(255, 180, 190, 200)),
                                          cosmetic_pen(QColor(80, 80, 80), 1.5));
  const QColor orange("#F78F0F");
  for (const QPointF& p : sensor_xy) {
    // The shaft is centred on the group origin with the head at +x, so the rotation and scale set
    // per packet act about the sensor's centre.
    auto* shaft = new QGraphicsLineItem(-0.075, 0, 0.075, 0);
    shaft->setPen(cosmetic_pen(orange, 3));
    auto* head = new QGraphicsPolygonItem(
        QPolygonF({QPointF(0.075, 0), QPointF(0.075 - 0.035, 0.035), QPointF(0.075 - 0.035, -0.035)}));
    head->setPen(cosmetic_pen(orange, 3));
    head->setBrush(orange);
    auto* group = new QGraphicsItemGroup();
    group->addToGroup(shaft);
    group->addToGroup(head);
    // The glyph's rotation angle, -atan2(vy, vx), is meant the Qt way: clockwise on a
    // screen whose y runs down. This plot's y runs up, so the glyph is drawn in a frame of
    // its own with y mirrored (applied after the rotation and scale), and a force towards
    // +y turns it up, as the 3-D arrows and the surface show it.
    group->setTransform(QTransform::fromScale(1, -1));
    group->setPos(p);
    glyph->scene()->addItem(group);  // after the points: drawn over them
    arrows.push_back(group);
  }
  h->addWidget(glyph, 1);

  view = new GLView();
  view->setBackgroundColor(QColor("#f7f9fb"));
  view->setCameraPosition(3.0f, std::nullopt, std::nullopt);
  // Distance 3, elevation 20, azimuth -90 puts the eye at about (0, -2.82, 1.03): on the -y side,
  // looking towards +y from a little above.
  view->setCameraPosition(std::nullopt, 20.0f, -90.0f);
  custom_axis = view->addItem(std::make_unique<CustomGLAxisItem>(
      std::array<float, 3>{0.4f, 0.4f, 0.4f},
      std::array<CustomGLAxisItem::Color, 3>{CustomGLAxisItem::Color{0.9f, 0.3f, 0.3f, 1.0f},
                                             CustomGLAxisItem::Color{0.3f, 0.9f, 0.3f, 1.0f},
                                             CustomGLAxisItem::Color{0.3f, 0.3f, 0.9f, 1.0f}}));
  // Moves the small axis cross to the corner near (-0.9, -0.9), just below the plane.
  custom_axis->translate(-0.9f, -0.9f, -0.05f);
  h->addWidget(view, 1);

  mesh = std::make_shared<const pm::Mesh>(_arrow_mesh());
  const std::array<std::array<float, 4>, 4> cols{
      {{1, 0, 0, 0.9f}, {0, 0.7f, 0, 0.9f}, {0, 0, 1, 0.9f}, {0.8f, 0, 0.8f, 0.9f}}};
  // One arrow mesh is shared by the four items; vec_items[s] is the arrow of sensor s, matching
  // up->arrows[s].
  for (std::size_t k = 0; k < 4; ++k) vec_items.push_back(view->addItem(std::make_unique<GLMeshItem>(mesh, cols[k])));

  auto* spl = new QSplitter();
  v->addWidget(spl, 1);

  auto* box = new QGroupBox("串口");
  auto* frm = new QFormLayout(box);
  cmb = new QComboBox();
  btn_r = new QPushButton("刷新");
  btn_c = new QPushButton("连接");
  frm->addRow("端口:", cmb);
  frm->addRow(btn_r, btn_c);
  QObject::connect(btn_r, &QPushButton::clicked, this, [this] { refresh_ports(); });
  QObject::connect(btn_c, &QPushButton::clicked, this, [this] { toggle_conn(); });
  spl->addWidget(box);

  field = new GLView();
  field->setBackgroundColor(Qt::white);
  // Azimuth 0 and elevation 35 at distance 5 place the eye at about (4.10, 0, 2.87), on the +x
  // side.
  field->setCameraPosition(5.0f, 35.0f, 0.0f);
  field->update();
  // The surface starts all zero, so the first picture is flat; _update_surface then gives it
  // colours from the colour map.
  surf_item = field->addItem(std::make_unique<GLSurfaceItem>(grid, grid, surface));
  _update_surface(surface);
  spl->addWidget(field);
  // Index 1 is the surface view, which gets twice the stretch of the port box.
  spl->setStretchFactor(1, 2);
}

void TouchViz::refresh_ports() {
  cmb->clear();
  cmb->addItems(CH340::ports());
}

void TouchViz::toggle_conn() {
  // An open port is closed and the button shows its connect label again.
  if (sc && sc->isOpen()) {
    sc->disconnectPort();
    btn_c->setText("连接");
    return;
  }
  const QString port = cmb->currentText();
  // With no port listed there is nothing to open.
  if (port.isEmpty()) return;
  // Destroying the previous reader stops its thread first; its signal goes with it.
  sc = std::make_unique<CH340>();
  attach_reader();
  // On failure the new, unopened reader is kept and the label unchanged, so the next click tries
  // to connect again.
  if (!sc->connectPort(port)) return;
  btn_c->setText("断开");
  // Calibration starts again for each new connection.
  proc_.restart_calibration();
}

void TouchViz::on_packet(const QList<double>& vals) {
  std::optional<pm::DisplayUpdate> up;
  try {
    // The span points into the QList's own storage, valid for the duration of the call.
    up = proc_.process(std::span<const double>(vals.constData(), static_cast<std::size_t>(vals.size())));
  } catch (const std::exception& e) {
    // No exception may cross the event loop; the next packet is processed normally.
    logger_->error("packet dropped: {}", e.what());
    return;
  }
  // process may yield no update; then no widget changes for this packet.
  if (!up) return;

  for (int s = 0; s < 4; ++s) {
    for (int a = 0; a < 3; ++a) {
      const auto& h = proc_.hist(s, a);
      // The last argument marks the keys as already sorted, which they are (0, 1, 2, ...).
      curves[static_cast<std::size_t>(3 * s + a)]->setData(keys_, QVector<double>(h.begin(), h.end()), true);
    }
  }
  plot->rescaleAxes();
  // A queued replot merges packets arriving close together into one repaint.
  plot->replot(QCustomPlot::rpQueuedReplot);

  scatter->setSize(up->sizes);
  for (std::size_t s = 0; s < 4; ++s) {
    arrows[s]->setRotation(up->angles[s]);
    arrows[s]->setScale(up->scales[s]);
  }

  for (std::size_t s = 0; s < 4; ++s) {
    // The copy is row-major float because QMatrix4x4(const float*) reads its 16 values row by row.
    const Eigen::Matrix<float, 4, 4, Eigen::RowMajor> m = up->arrows[s].cast<float>();
    vec_items[s]->setTransform(QMatrix4x4(m.data()));
  }

  _update_surface(up->surface);
  field->update();
}

pm::Mesh TouchViz::_arrow_mesh() { return pm::arrow_mesh(); }

// The colours are derived from the heights on every update, so colour always follows the current
// surface.
void TouchViz::_update_surface(const pm::Grid& Z) { surf_item->setData(grid, grid, Z, pm::surface_colors(Z, cmap)); }

void TouchViz::closeEvent(QCloseEvent* e) {
  // The reader is stopped before the window closes, so no queued packet is handled after its
  // widgets are gone.
  if (sc) sc->disconnectPort();
  QMainWindow::closeEvent(e);
}

}  // namespace hand::tactile_viewer
