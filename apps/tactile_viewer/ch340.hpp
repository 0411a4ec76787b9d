#pragma once
/// @file
/// The viewer's contact with the tactile pad: a QObject around the pad reader whose
/// `packet` signal carries the twelve numbers of each valid line.

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include "hand/sensor/pemmet.hpp"

namespace hand::tactile_viewer {

/// Reads the pad on a worker thread and emits `packet` from that thread, once per valid
/// line; receivers on the GUI thread get it as a queued call, in line order. The object
/// itself stays on the thread that created it. One object serves one connection.
class CH340 : public QObject {
  Q_OBJECT

 public:
  CH340();
  /// Stops the worker and closes the port before the signal goes away.
  ~CH340() override;

  /// Device names of the serial ports, in the system's enumeration order.
  static QStringList ports();

  /// Opens `port` at `b` baud and starts reading; false (nothing changed) when the port
  /// cannot be opened. Named so as not to hide QObject::connect.
  bool connectPort(const QString& port, int b = 115200);
  /// Stops the worker (waits for it) and closes the port; does nothing when idle.
  void disconnectPort();
  /// True while the port is open.
  bool isOpen() const { return reader_.is_open(); }

 signals:
  /// Twelve doubles in line order.
  void packet(QList<double> vals);

 private:
  sensor::pemmet::PadReader reader_;
};

}  // namespace hand::tactile_viewer
