// hand-tactile-viewer: shows a four-sensor, three-axis tactile pad live as curves,
// glyphs, 3-D arrows and a deformed pressure surface. No options of its own: the
// command-line arguments go to Qt. Exit status: the event loop's.
#include <QApplication>

#include "apps/tactile_viewer/touch_viz.hpp"
#include "hand/lurvo.hpp"

int main(int argc, char** argv) {
  // Qt 6 always uses high-DPI pixmaps, and antialiasing is switched on per view.
  QApplication app(argc, argv);
  // Run as the program, the module's logger is "__main__".
  hand::tactile_viewer::TouchViz w(hand::lurvo::framework_logger("__main__"));
  w.show();
  return app.exec();
}
