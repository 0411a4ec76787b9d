// Custom baud rates through the Linux termios2 interface. Kept in its own translation
// unit: <asm/termbits.h> redefines struct termios and clashes with <termios.h>.

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdint>

namespace hand::platform::detail {

/// Sets an arbitrary input and output rate with BOTHER. Returns 0 or an errno value.
int set_custom_baud_rate(int fd, std::uint32_t rate) {
  struct termios2 tio {};
  if (ioctl(fd, TCGETS2, &tio) != 0) return errno;
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER;  // input speed bits zero: input follows the output rate
  tio.c_ispeed = rate;
  tio.c_ospeed = rate;
  if (ioctl(fd, TCSETS2, &tio) != 0) return errno;
  return 0;
}

}  // namespace hand::platform::detail
