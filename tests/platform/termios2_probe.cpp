// Reads the output rate a terminal is set to through termios2 (own translation unit:
// <asm/termbits.h> clashes with <termios.h>).

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cstdint>

namespace hand::platform::testing {

/// The configured output rate, or 0 when the query fails.
std::uint32_t termios2_output_rate(int fd) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return 0;
  return tio.c_ospeed;
}

}  // namespace hand::platform::testing
