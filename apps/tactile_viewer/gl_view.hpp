#pragma once
/// @file
/// A small 3-D view kit on Qt's OpenGL widget for the tactile viewer: an orbit camera given by
/// distance, azimuth and elevation (degrees), items with their own transform, a shaded
/// mesh item, a per-vertex coloured surface item and a coloured axis item. Drawing uses
/// the OpenGL 2.1 fixed-function pipeline (compatibility context).

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <QColor>
#include <QMatrix4x4>
#include <QWidget>

#include "hand/sensor/pemmet.hpp"

class QOpenGLFunctions_2_1;

namespace hand::tactile_viewer {

class GLView;

/// Base of every 3-D item: a transform (applied to the item's points before the camera)
/// and a paint operation that the view calls with its GL context current and the item's
/// transform applied.
class GLItem {
 public:
  virtual ~GLItem() = default;

  /// Replaces the item's transform and asks the view to repaint.
  void setTransform(const QMatrix4x4& m);
  const QMatrix4x4& transform() const { return transform_; }
  /// Moves the item by (dx, dy, dz) in its parent's coordinates (after its transform).
  void translate(float dx, float dy, float dz);

  /// Draws the item; `gl()` is valid while it runs.
  virtual void paint() = 0;

 protected:
  /// The view's GL functions during `paint`.
  QOpenGLFunctions_2_1* gl() const { return gl_; }
  /// Asks the view that holds the item to repaint.
  void requestUpdate();

 private:
  friend class GLView;
  QMatrix4x4 transform_;
  GLView* view_ = nullptr;
  QOpenGLFunctions_2_1* gl_ = nullptr;
};

/// A triangle mesh in one colour, lit by a light at the camera ("shaded"), with smooth
/// per-vertex normals; drawn opaque (depth-tested, no blending).
class GLMeshItem : public GLItem {
 public:
  GLMeshItem(std::shared_ptr<const sensor::pemmet::Mesh> mesh, std::array<float, 4> color);
  void paint() override;
  const std::array<float, 4>& color() const { return color_; }

 private:
  std::shared_ptr<const sensor::pemmet::Mesh> mesh_;
  std::vector<QVector3D> normals_;
  std::array<float, 4> color_;
};

/// A height field over x and y coordinate lists with one colour per height; Z's first
/// index runs along x. Drawn without lighting or edges ("balloon": the colours carry the
/// depth).
class GLSurfaceItem : public GLItem {
 public:
  GLSurfaceItem(std::vector<double> x, std::vector<double> y, const sensor::pemmet::Grid& z);
  /// Replaces coordinates, heights and colours, and asks for a repaint.
  void setData(std::vector<double> x, std::vector<double> y, const sensor::pemmet::Grid& z,
               sensor::pemmet::SurfaceColors colors);
  void paint() override;
  const sensor::pemmet::Grid& z() const { return z_; }
  const sensor::pemmet::SurfaceColors& colors() const { return colors_; }

 private:
  std::vector<double> x_, y_;
  sensor::pemmet::Grid z_;
  sensor::pemmet::SurfaceColors colors_;
};

/// Three coloured axis segments of width 2 from the item's origin, one per axis.
class CustomGLAxisItem : public GLItem {
 public:
  using Color = std::array<float, 4>;
  /// `colors` empty: red x, green y, blue z.
  explicit CustomGLAxisItem(std::array<float, 3> size = {1, 1, 1}, std::optional<std::array<Color, 3>> colors = {});
  void paint() override;

  std::array<float, 3> size;    ///< lengths of the x, y and z segments
  std::array<Color, 3> colors;  ///< RGBA of the x, y and z segments, 0..1
};

class GLCanvas;

/// A 3-D view: background colour, orbit camera around the origin (z up), items drawn
/// in the order they were added. Owns its items.
///
/// The picture is drawn by an OpenGL widget inside the view. Where OpenGL 2.1 cannot be
/// had (a platform or display without OpenGL), the view holds a short message instead:
/// an OpenGL widget in a window that has no OpenGL breaks the whole window's drawing.
/// The scene (items, camera) is kept and updated in both cases.
class GLView : public QWidget {
 public:
  explicit GLView(QWidget* parent = nullptr);
  ~GLView() override;

  /// True when this process's platform gives an OpenGL 2.1 context; probed once.
  static bool openGLAvailable();

  void setBackgroundColor(const QColor& c);
  /// Any argument left empty keeps its current value.
  void setCameraPosition(std::optional<float> distance, std::optional<float> elevation, std::optional<float> azimuth);
  float distance() const { return distance_; }
  float elevation() const { return elevation_; }
  float azimuth() const { return azimuth_; }

  /// Adds `item` (the view owns it) and returns it.
  template <class T>
  T* addItem(std::unique_ptr<T> item) {
    T* raw = item.get();
    raw->view_ = this;
    items_.push_back(std::move(item));
    update();
    return raw;
  }
  const std::vector<std::unique_ptr<GLItem>>& items() const { return items_; }

  /// Asks for a repaint of the 3-D picture (or of the message where there is none).
  void update();

  /// The camera's view matrix (world to eye coordinates).
  QMatrix4x4 viewMatrix() const;
  /// The projection (eye to clip coordinates) for the view's current size: a 60 degree
  /// vertical field of view.
  QMatrix4x4 projectionMatrix() const;
  /// True once a GL 2.1 context was obtained and drawing works.
  bool glReady() const;

 private:
  friend class GLCanvas;
  /// Draws the scene; called by the canvas with its context current.
  void paintScene(QOpenGLFunctions_2_1* f);

  QColor background_{Qt::black};
  float distance_ = 10.0f;
  float elevation_ = 30.0f;
  float azimuth_ = 45.0f;
  std::vector<std::unique_ptr<GLItem>> items_;
  GLCanvas* canvas_ = nullptr;  ///< child widget; null where OpenGL is missing
};

}  // namespace hand::tactile_viewer
