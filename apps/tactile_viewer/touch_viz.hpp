#pragma once
/// @file
/// The tactile viewer's main window: time curves of the 12 channels, a 2-D glyph per
/// sensor, a 3-D force arrow per sensor, and the deformed pressure surface, with a port
/// box to connect the pad.

#include <array>
#include <memory>
#include <vector>

#include <QGraphicsEllipseItem>
#include <QGraphicsItemGroup>
#include <QGraphicsView>
#include <QList>
#include <QMainWindow>

#include "apps/tactile_viewer/ch340.hpp"
#include "apps/tactile_viewer/gl_view.hpp"
#include "hand/sensor/pemmet.hpp"

class QCustomPlot;
class QCPGraph;
class QComboBox;
class QPushButton;

namespace spdlog {
class logger;
}

namespace hand::tactile_viewer {

/// Four sensor points whose diameters (pixels) follow the vertical load.
class ScatterItem {
 public:
  ScatterItem(QGraphicsScene* scene, const std::array<QPointF, 4>& points, double size, const QBrush& brush,
              const QPen& pen);
  /// One diameter per point, in point order.
  void setSize(const std::array<double, 4>& sizes);
  const std::array<QGraphicsEllipseItem*, 4>& points() const { return points_; }

 private:
  std::array<QGraphicsEllipseItem*, 4> points_{};
};

/// A 2-D plot of a square -1..1 scene with y pointing up, kept in view at 1:1 aspect.
class GlyphView : public QGraphicsView {
 public:
  explicit GlyphView(QWidget* parent = nullptr);

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void showEvent(QShowEvent* e) override;
};

/// The main window.
class TouchViz : public QMainWindow {
 public:
  /// Side of the square surface grid.
  static constexpr int GRID_N = sensor::pemmet::GRID_N;

  /// Builds the whole window and fills the port list; shows nothing and opens no port.
  /// `logger` receives the processing's messages (default: the module logger).
  explicit TouchViz(std::shared_ptr<spdlog::logger> logger = nullptr);
  ~TouchViz() override;

  /// Refills the port list from the system's serial ports; the first becomes current.
  void refresh_ports();
  /// Disconnects a connected reader, or connects a new reader to the selected port.
  void toggle_conn();
  /// Processes one packet of the current reader and updates the displays.
  void on_packet(const QList<double>& vals);

  /// The arrow mesh shared by the four 3-D arrows.
  static sensor::pemmet::Mesh _arrow_mesh();
  /// Colours `Z` by relative depth and hands heights and colours to the surface item.
  void _update_surface(const sensor::pemmet::Grid& Z);

  /// The per-sample state (zero baseline, history, smoothing).
  const sensor::pemmet::PacketProcessor& processor() const { return proc_; }

  // The window's fields, in creation order.
  const sensor::pemmet::ColorMap& cmap;
  std::vector<double> grid;
  sensor::pemmet::Grid surface;
  std::unique_ptr<CH340> sc;
  QCustomPlot* plot = nullptr;
  std::vector<QCPGraph*> curves;
  GlyphView* glyph = nullptr;
  std::array<QPointF, 4> sensor_xy;
  std::unique_ptr<ScatterItem> scatter;
  std::vector<QGraphicsItemGroup*> arrows;
  GLView* view = nullptr;
  CustomGLAxisItem* custom_axis = nullptr;
  std::shared_ptr<const sensor::pemmet::Mesh> mesh;
  std::vector<GLMeshItem*> vec_items;
  QComboBox* cmb = nullptr;
  QPushButton* btn_r = nullptr;
  QPushButton* btn_c = nullptr;
  GLView* field = nullptr;
  GLSurfaceItem* surf_item = nullptr;

 protected:
  /// Stops a connected reader before the window goes.
  void closeEvent(QCloseEvent* e) override;

 private:
  void _build_ui();
  void attach_reader();

  std::shared_ptr<spdlog::logger> logger_;
  sensor::pemmet::PacketProcessor proc_;
  QVector<double> keys_;
};

}  // namespace hand::tactile_viewer
