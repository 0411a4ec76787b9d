/*
 * Draws the tactile viewer's 3-D scenes with OpenGL 2.1 immediate-mode calls. A GLView keeps the
 * camera, the background and its items; where OpenGL is usable it holds a GLCanvas, whose paintGL
 * calls paintScene with the canvas's function table. paintScene loads the projection and view
 * matrices, then for each item pushes its transform, lends it the function table for `paint` and
 * pops again. Item setters reach the owning view through requestUpdate, and mesh normals are
 * computed once while the shading from them is redone on every paint.
 */
#include "apps/tactile_viewer/gl_view.hpp"

#include <cmath>

#include <QBoxLayout>
#include <QGenericMatrix>
#include <QLabel>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions_2_1>
#include <QOpenGLVersionFunctionsFactory>
#include <QOpenGLWidget>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qplatformintegration.h>

namespace hand::tactile_viewer {

namespace pm = sensor::pemmet;

// ---------------------------------------------------------------------------------------
// GLItem
// ---------------------------------------------------------------------------------------

void GLItem::setTransform(const QMatrix4x4& m) {
  transform_ = m;
  requestUpdate();
}

void GLItem::translate(float dx, float dy, float dz) {
  QMatrix4x4 t;
  t.translate(dx, dy, dz);
  // Multiplying on the left applies the move after the existing transform, so it is in the
  // parent's frame: with a transform that scales by 2, translate(1, 0, 0) still moves the item by
  // 1, not 2.
  transform_ = t * transform_;
  requestUpdate();
}

void GLItem::requestUpdate() {
  // view_ is set by GLView::addItem; an item not yet added only stores its change until its first
  // paint.
  if (view_) view_->update();
}

// ---------------------------------------------------------------------------------------
// GLMeshItem
// ---------------------------------------------------------------------------------------

GLMeshItem::GLMeshItem(std::shared_ptr<const pm::Mesh> mesh, std::array<float, 4> color)
    : mesh_(std::move(mesh)), color_(color) {
  // Smooth shading: each vertex normal is the sum of its faces' area-weighted normals.
  normals_.assign(mesh_->vertices.size(), QVector3D());
  const auto vec = [&](int i) {
    const auto& v = mesh_->vertices[static_cast<std::size_t>(i)];
    return QVector3D(static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z()));
  };
  for (const auto& f : mesh_->faces) {
    // The cross product's length is twice the triangle's area, so summing unnormalised products
    // weights each face by its area; its direction follows the order f[0], f[1], f[2].
    const QVector3D n = QVector3D::crossProduct(vec(f[1]) - vec(f[0]), vec(f[2]) - vec(f[0]));
    for (int i : f) normals_[static_cast<std::size_t>(i)] += n;
  }
  for (auto& n : normals_) n.normalize();
}

void GLMeshItem::paint() {
  auto* f = gl();
  f->glEnable(GL_DEPTH_TEST);
  f->glDisable(GL_BLEND);
  f->glDisable(GL_LIGHTING);
  f->glShadeModel(GL_SMOOTH);
  // "Shaded": Lambert shading from a light at the camera, computed per vertex in eye
  // coordinates, both sides of a face lit alike.
  GLfloat mv[16];
  f->glGetFloatv(GL_MODELVIEW_MATRIX, mv);
  // glGetFloatv gives column-major values while QMatrix4x4(const float*) reads them row by row,
  // hence the transpose; the normal matrix (inverse transpose of the upper 3x3) keeps normals
  // perpendicular under non-uniform scale.
  const QMatrix3x3 nm = QMatrix4x4(mv).transposed().normalMatrix();
  // In eye coordinates the camera looks down -z, so a light towards +z comes from the viewer's
  // side, a little up and to the right.
  const QVector3D light = QVector3D(0.3f, 0.5f, 1.0f).normalized();
  std::vector<float> shade(normals_.size());
  for (std::size_t i = 0; i < normals_.size(); ++i) {
    const QVector3D& n = normals_[i];
    const QVector3D ne(nm(0, 0) * n.x() + nm(0, 1) * n.y() + nm(0, 2) * n.z(),
                       nm(1, 0) * n.x() + nm(1, 1) * n.y() + nm(1, 2) * n.z(),
                       nm(2, 0) * n.x() + nm(2, 1) * n.y() + nm(2, 2) * n.z());
    // The shade runs from 0.4 to 1.0: a normal facing the light gives 1.0, one edge-on gives 0.4,
    // a dot product of 0.5 gives 0.7; abs lights back faces like front ones.
    shade[i] = 0.4f + 0.6f * std::abs(QVector3D::dotProduct(ne.normalized(), light));
  }
  f->glBegin(GL_TRIANGLES);
  for (const auto& face : mesh_->faces) {
    for (int i : face) {
      const float k = shade[static_cast<std::size_t>(i)];
      const auto& v = mesh_->vertices[static_cast<std::size_t>(i)];
      // Only RGB is darkened by the shade; alpha stays the item's own, and with blending off it
      // does not make the mesh see-through.
      f->glColor4f(color_[0] * k, color_[1] * k, color_[2] * k, color_[3]);
      f->glVertex3d(v.x(), v.y(), v.z());
    }
  }
  f->glEnd();
}

// ---------------------------------------------------------------------------------------
// GLSurfaceItem
// ---------------------------------------------------------------------------------------

GLSurfaceItem::GLSurfaceItem(std::vector<double> x, std::vector<double> y, const pm::Grid& z)
    : x_(std::move(x)), y_(std::move(y)), z_(z), colors_(static_cast<std::size_t>(pm::GRID_N * pm::GRID_N)) {}

void GLSurfaceItem::setData(std::vector<double> x, std::vector<double> y, const pm::Grid& z, pm::SurfaceColors colors) {
  x_ = std::move(x);
  y_ = std::move(y);
  z_ = z;
  colors_ = std::move(colors);
  requestUpdate();
}

void GLSurfaceItem::paint() {
  // Nothing is drawn unless both coordinate lists and the colour list match the grid size, which
  // also keeps every index below in range.
  if (x_.size() != static_cast<std::size_t>(pm::GRID_N) || y_.size() != static_cast<std::size_t>(pm::GRID_N) ||
      colors_.size() != static_cast<std::size_t>(pm::GRID_N * pm::GRID_N)) {
    return;
  }
  auto* f = gl();
  f->glEnable(GL_DEPTH_TEST);
  f->glDisable(GL_BLEND);
  f->glDisable(GL_LIGHTING);
  f->glShadeModel(GL_SMOOTH);
  const auto vertex = [&](int i, int j) {
    // Colours are laid out with i, the x index, as the row, as in z_(i, j).
    const auto& c = colors_[static_cast<std::size_t>(i * pm::GRID_N + j)];
    f->glColor4f(c.r, c.g, c.b, c.a);
    f->glVertex3d(x_[static_cast<std::size_t>(i)], y_[static_cast<std::size_t>(j)], z_(i, j));
  };
  f->glBegin(GL_TRIANGLES);
  // Each cell between (i, j) and (i+1, j+1) becomes two triangles sharing that diagonal; a grid of
  // n by n points gives 2(n-1)^2 triangles.
  for (int i = 0; i + 1 < pm::GRID_N; ++i) {
    for (int j = 0; j + 1 < pm::GRID_N; ++j) {
      vertex(i, j);
      vertex(i + 1, j);
      vertex(i + 1, j + 1);
      vertex(i, j);
      vertex(i + 1, j + 1);
      vertex(i, j + 1);
    }
  }
  f->glEnd();
}

// ---------------------------------------------------------------------------------------
// CustomGLAxisItem
// ---------------------------------------------------------------------------------------

CustomGLAxisItem::CustomGLAxisItem(std::array<float, 3> size_, std::optional<std::array<Color, 3>> colors_)
    : size(size_),
      colors(colors_ ? *colors_ : std::array<Color, 3>{Color{1, 0, 0, 1}, Color{0, 1, 0, 1}, Color{0, 0, 1, 1}}) {}

void CustomGLAxisItem::paint() {
  auto* f = gl();
  f->glLineWidth(2);
  f->glBegin(GL_LINES);
  // Each segment runs from the item's origin along one axis, its colour set just before its two
  // vertices.
  f->glColor4f(colors[0][0], colors[0][1], colors[0][2], colors[0][3]);
  f->glVertex3f(0, 0, 0);
  f->glVertex3f(size[0], 0, 0);
  f->glColor4f(colors[1][0], colors[1][1], colors[1][2], colors[1][3]);
  f->glVertex3f(0, 0, 0);
  f->glVertex3f(0, size[1], 0);
  f->glColor4f(colors[2][0], colors[2][1], colors[2][2], colors[2][3]);
  f->glVertex3f(0, 0, 0);
  f->glVertex3f(0, 0, size[2]);
  f->glEnd();
}

// ---------------------------------------------------------------------------------------
// GLCanvas: the OpenGL widget that draws a GLView's scene
// ---------------------------------------------------------------------------------------

namespace {

// openGLAvailable probes with this same format, so a positive probe stands for the context the
// canvas will ask for: 2.1 compatibility for the fixed-function calls, a 24-bit depth buffer for
// depth testing and 4 samples.
QSurfaceFormat canvas_format() {
  QSurfaceFormat fmt = QSurfaceFormat::defaultFormat();
  fmt.setVersion(2, 1);
  fmt.setProfile(QSurfaceFormat::CompatibilityProfile);
  fmt.setDepthBufferSize(24);
  fmt.setSamples(4);
  return fmt;
}

/// Shown in place of the picture where OpenGL is missing.
constexpr const char* NO_OPENGL_TEXT = "OpenGL 不可用，无法显示三维视图";

}  // namespace

class GLCanvas : public QOpenGLWidget {
 public:
  explicit GLCanvas(GLView* view) : QOpenGLWidget(view), view_(view) { setFormat(canvas_format()); }
  bool ready() const { return gl_ != nullptr; }

 protected:
  void initializeGL() override {
    // Runs once the widget's context exists; a missing or failed 2.1 function table leaves gl_
    // null, so ready() is false and paintGL draws nothing.
    gl_ = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(context());
    if (gl_ && !gl_->initializeOpenGLFunctions()) gl_ = nullptr;
  }
  void paintGL() override {
    if (gl_) view_->paintScene(gl_);
  }

 private:
  GLView* view_;
  QOpenGLFunctions_2_1* gl_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// GLView
// ---------------------------------------------------------------------------------------

bool GLView::openGLAvailable() {
  // A static local: the probe runs on the first call only, and every later view reuses its answer.
  static const bool available = [] {
    // An OpenGL widget is composed into its window through the platform's GPU rendering
    // path; a platform without it (the offscreen one, even where it can make GL contexts)
    // cannot show the widget at all. Qt asks the platform the same two questions.
    const QPlatformIntegration* platform = QGuiApplicationPrivate::platformIntegration();
    if (platform == nullptr || !platform->hasCapability(QPlatformIntegration::RhiBasedRendering) ||
        !platform->hasCapability(QPlatformIntegration::OpenGL)) {
      return false;
    }
    // Then the same request as the canvas makes: a context that can be made current on a
    // surface and that offers the 2.1 functions the items draw with.
    QOpenGLContext ctx;
    ctx.setFormat(canvas_format());
    // Each failing step answers false; the local context and surface go away when the lambda
    // returns.
    if (!ctx.create()) return false;
    QOffscreenSurface surface;
    surface.setFormat(ctx.format());
    surface.create();
    if (!surface.isValid() || !ctx.makeCurrent(&surface)) return false;
    auto* f = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_2_1>(&ctx);
    const bool ok = f != nullptr && f->initializeOpenGLFunctions();
    // The probe's context is released before it is destroyed, so it is not left current.
    ctx.doneCurrent();
    return ok;
  }();
  return available;
}

GLView::GLView(QWidget* parent) : QWidget(parent) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  // Settled at construction: a view built without OpenGL keeps its label and a null canvas_ for
  // its whole life, while items and camera still update.
  if (openGLAvailable()) {
    canvas_ = new GLCanvas(this);
    layout->addWidget(canvas_);
  } else {
    auto* label = new QLabel(NO_OPENGL_TEXT, this);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    layout->addWidget(label);
  }
}

GLView::~GLView() = default;

void GLView::update() {
  QWidget::update();
  // The canvas is asked separately, since its picture is drawn by its own paintGL.
  if (canvas_) canvas_->update();
}

bool GLView::glReady() const { return canvas_ && canvas_->ready(); }

void GLView::setBackgroundColor(const QColor& c) {
  background_ = c;
  update();
}

void GLView::setCameraPosition(std::optional<float> distance, std::optional<float> elevation,
                               std::optional<float> azimuth) {
  if (distance) distance_ = *distance;
  if (elevation) elevation_ = *elevation;
  if (azimuth) azimuth_ = *azimuth;
  update();
}

QMatrix4x4 GLView::viewMatrix() const {
  // The eye sits on a sphere around the origin: azimuth turns about z from +x, elevation
  // lifts it above the x-y plane; z stays up on screen.
  const float el = qDegreesToRadians(elevation_);
  const float az = qDegreesToRadians(azimuth_);
  const QVector3D eye(distance_ * std::cos(el) * std::cos(az), distance_ * std::cos(el) * std::sin(az),
                      distance_ * std::sin(el));
  QMatrix4x4 m;
  m.lookAt(eye, QVector3D(0, 0, 0), QVector3D(0, 0, 1));
  return m;
}

QMatrix4x4 GLView::projectionMatrix() const {
  QMatrix4x4 proj;
  // A zero height would divide by zero, so the aspect falls back to 1.
  const float aspect = height() > 0 ? static_cast<float>(width()) / static_cast<float>(height()) : 1.0f;
  // Near and far planes follow the distance: at distance 3 they lie at 0.003 and 3000.
  proj.perspective(60.0f, aspect, distance_ * 0.001f, distance_ * 1000.0f);
  return proj;
}

void GLView::paintScene(QOpenGLFunctions_2_1* f) {
  f->glClearColor(background_.redF(), background_.greenF(), background_.blueF(), 1.0f);
  // The mask is opened fully before the clear so alpha is cleared to 1 too; it is narrowed
  // straight after.
  f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  // The view is opaque: item colours with alpha below 1 must not make the widget's
  // framebuffer translucent (Qt composes it as premultiplied colour).
  f->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
  f->glEnable(GL_DEPTH_TEST);
  // Culling is off so both sides of each triangle are drawn, as the mesh's two-sided shading
  // expects.
  f->glDisable(GL_CULL_FACE);

  f->glMatrixMode(GL_PROJECTION);
  // QMatrix4x4 keeps its data column-major, the layout glLoadMatrixf reads.
  f->glLoadMatrixf(projectionMatrix().constData());

  f->glMatrixMode(GL_MODELVIEW);
  f->glLoadMatrixf(viewMatrix().constData());
  for (const auto& item : items_) {
    // The push/pop pair confines each item's transform to that item, and gl_ is set only while its
    // paint runs.
    f->glPushMatrix();
    f->glMultMatrixf(item->transform().constData());
    item->gl_ = f;
    item->paint();
    item->gl_ = nullptr;
    f->glPopMatrix();
  }
}

}  // namespace hand::tactile_viewer
