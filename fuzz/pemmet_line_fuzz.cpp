// libFuzzer target for the tactile pad's line parser and line assembly: arbitrary bytes
// must never crash, every packet handed on holds twelve finite numbers, and the
// unfinished input stays bounded. The first byte chooses where the stream is cut in two.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "hand/sensor/pemmet.hpp"

namespace pm = hand::sensor::pemmet;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
void check_packet(const pm::Packet& p) {
  for (double v : p) check(std::isfinite(v));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t cut = data[0] % size;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (const auto p = pm::parse_line(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()))) {
    check_packet(*p);
  }
  pm::LineAssembler la;
  const std::size_t first = std::min(cut, rest.size());
  la.feed(rest.first(first), check_packet);
  la.feed(rest.subspan(first), check_packet);
  check(la.pending() <= pm::LineAssembler::kMaxPending);
  return 0;
}
