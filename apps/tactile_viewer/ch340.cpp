/*
 * Wraps the pad reader in a QObject: each packet its worker thread hands to the constructor's
 * callback becomes a `packet` signal of doubles, and the port calls forward to the reader.
 */
#include "apps/tactile_viewer/ch340.hpp"

namespace hand::tactile_viewer {

CH340::CH340()
    : QObject(nullptr),
      reader_([this](const sensor::pemmet::Packet& p) { emit packet(QList<double>(p.begin(), p.end())); }) {}

CH340::~CH340() { reader_.disconnect(); }

QStringList CH340::ports() {
  QStringList out;
  for (const auto& name : sensor::pemmet::PadReader::ports()) out << QString::fromStdString(name);
  return out;
}

bool CH340::connectPort(const QString& port, int b) {
  // A zero or negative rate is refused before the cast to an unsigned rate.
  if (b <= 0) return false;
  return reader_.connect(port.toStdString(), static_cast<std::uint32_t>(b));
}

void CH340::disconnectPort() { reader_.disconnect(); }

}  // namespace hand::tactile_viewer
