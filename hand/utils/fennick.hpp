#pragma once
/// @file
/// Serial port discovery for the hands' USB adapters on Windows, Linux and macOS: port
/// listing with USB details, Linux permission checks and help, a test-open of a port, the
/// choice of the left and right hand ports, and a diagnostics report.
///
/// Every function reports through the framework logger "hand.utils.fennick" (a plain
/// logger: the library sets neither its level nor its outputs) and returns plain values.
/// No function throws for a failure of the file system, the port enumerator or a serial
/// port: it logs the failure with the error's text and returns false, an empty list or
/// what it gathered so far.
///
/// What the functions take from the machine (the operating system's name, the port
/// enumerator, the file-pattern listing, the port opener) comes from a `Platform`; every
/// function takes one as its last argument, defaulting to the real machine
/// (`system_platform()`). Tests and applications pass their own to see how the functions
/// behave on another system or with other ports.
///
/// @note The functions keep no state and take no lock; they may be called from several
/// threads at once.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand/core/record.hpp"
#include "hand/platform/serial_port.hpp"

namespace hand::utils::fennick {

/// One serial port with the USB details of its adapter.
struct PortRecord {
  std::string port;                         ///< name used to open the port ("COM3", "/dev/ttyUSB0")
  std::string description;                  ///< the enumerator's description of the port
  std::optional<std::string> manufacturer;  ///< the USB adapter's manufacturer
  std::optional<std::string> product;       ///< the USB adapter's product name
  std::optional<int> vid;                   ///< USB vendor ID
  std::optional<int> pid;                   ///< USB product ID

  /// The record as a map with the keys port, description, manufacturer, product, vid, pid
  /// in this order; a missing value is null.
  core::Record to_record() const;
  bool operator==(const PortRecord&) const = default;
};

/// Lists the serial ports the machine knows (device name in `port`). May throw; the
/// callers log the failure.
using PortEnumerator = std::function<std::vector<PortRecord>()>;

/// Lists the paths that match a shell-style pattern whose wildcards stand in the last path
/// component. May throw; the callers log the failure.
using PathLister = std::function<std::vector<std::string>(const std::string& pattern)>;

/// Opens a serial port (throws `platform::SerialError` when it cannot).
using PortOpener =
    std::function<std::unique_ptr<platform::SerialPort>(const std::string& name, const platform::SerialConfig& config)>;

/// What the discovery functions use of the machine.
struct Platform {
  /// The operating system's name as the system reports it ("Linux", "Windows", "Darwin").
  std::string os_name;
  /// The serial-port library's enumeration (libserialport).
  PortEnumerator list_ports;
  /// The file-pattern listing (POSIX glob).
  PathLister list_paths;
  /// The serial port opener (`platform::open_serial_port`).
  PortOpener open_port;
};

/// The real machine: its system name (uname), libserialport, glob and the termios port.
const Platform& system_platform();

/// The operating system's name as the system reports it (uname's system name).
std::string current_system_name();
/// libserialport's enumeration of the machine's ports. Throws `core::OSError` when it fails.
std::vector<PortRecord> list_serial_ports();
/// POSIX glob: the matching paths in the listing's order; none when nothing matches.
/// Throws `core::OSError` when the listing fails.
std::vector<std::string> glob_paths(const std::string& pattern);

/// The log text form of a list of port names: ['/dev/ttyACM0', '/dev/ttyUSB0'].
std::string port_list_text(const std::vector<std::string>& ports);

// ---------------------------------------------------------------------------------------
// Enumeration

/// "windows", "linux" or "darwin" when the lower-case `os_name` is exactly that text;
/// "unknown" for any other name.
std::string system_type_for(std::string_view os_name);
/// The system type of `platform`: "windows", "linux", "darwin" or "unknown".
std::string get_system_type(const Platform& platform = system_platform());

/// Typical port names per system type, keys in the order windows, linux, darwin, unknown.
using CommonPorts = std::vector<std::pair<std::string, std::vector<std::string>>>;
/// A new table of typical port names (the "darwin" entries are wildcard patterns).
CommonPorts get_common_ports();

/// The Linux search patterns, in the order they are searched.
inline constexpr std::string_view kLinuxPortPatterns[] = {"/dev/ttyUSB*", "/dev/ttyACM*", "/dev/tty.usbserial*",
                                                          "/dev/tty.usbmodem*"};

/// The device nodes matching the Linux search patterns that exist and pass
/// `check_linux_port_permissions`, without duplicates, sorted by byte value. Logs what it
/// finds, or a warning with hints when it finds nothing. A failing pattern is logged at
/// debug and the search goes on.
std::vector<std::string> get_linux_serial_ports(const Platform& platform = system_platform());

/// One record per usable port. On Linux: the ports of `get_linux_serial_ports` that pass
/// the permission test again, with the enumerator's details where it lists the port
/// (empty texts and no IDs otherwise). On other systems: every enumerator entry unchanged.
/// A failure is logged at error and the records gathered so far are returned.
std::vector<PortRecord> get_available_ports(const Platform& platform = system_platform());

/// The names of the usable ports (Linux: `get_linux_serial_ports`; elsewhere every
/// enumerator entry), logged one per line. Empty after any failure (logged at error).
std::vector<std::string> quick_detect_ports(const Platform& platform = system_platform());

// ---------------------------------------------------------------------------------------
// Linux permissions and the port test

/// True when `port` is a character device that the current user may read and write.
/// Logs the reason of a false answer (with a fix hint for missing access); never throws.
/// A directory is not a device node and is refused like any other non-device.
bool check_linux_port_permissions(const std::string& port);

/// A fixed help text on Linux serial port permissions (the same on every system).
const std::string& get_linux_permission_help();

/// Opens `port` at `baudrate` with a read time-out of `timeout` seconds and closes it at
/// once. On Linux the permission test runs first. True when the port opened; a failure is
/// logged at warning and gives false.
bool test_port_connection(const std::string& port, int baudrate = 230400, int timeout = 2,
                          const Platform& platform = system_platform());

// ---------------------------------------------------------------------------------------
// Hand ports

/// Default ports of the two hands.
struct DefaultPorts {
  std::string left;
  std::string right;
  bool operator==(const DefaultPorts&) const = default;
};

/// The ports chosen for the two hands and the ports they were chosen from.
struct HandPortChoice {
  std::optional<std::string> left;
  std::optional<std::string> right;
  std::vector<std::string> available;
  bool operator==(const HandPortChoice&) const = default;
};

/// Linux: left "/dev/ttyUSB1", right "/dev/ttyUSB0"; every other system: left "COM5",
/// right "COM4".
DefaultPorts get_default_ports(const Platform& platform = system_platform());

/// Left and right ports from `ports`. One port serves both hands. From two ports on, a hand
/// whose default port is in the list keeps it, and a hand whose default is missing takes the
/// first port the other hand does not have (the right hand first); the hands never share a
/// port unless the list names only one. No value for an empty list.
std::optional<HandPortChoice> suggest_veltra_ports(const std::vector<std::string>& ports,
                                                   const Platform& platform = system_platform());

/// Logs every available port with its USB details and guesses left and right from the
/// descriptions ("left"/"right") and names (a letter l or r). A side left without a port is
/// then filled as `suggest_veltra_ports` fills it: its default port when present and free,
/// else (with two or more ports) the first port the other side does not have, the right side
/// first. Either side may stay empty; two sides never share a port.
HandPortChoice find_veltra_hand_ports(const Platform& platform = system_platform());

/// Lists the ports, test-opens each, suggests left and right among those that opened and
/// logs the result with a usage example. No value (after logging hints for the system)
/// when no port is found or none opens. Blocks while the ports are tested one by one.
std::optional<HandPortChoice> auto_detect_veltra_ports(const Platform& platform = system_platform());

// ---------------------------------------------------------------------------------------
// Diagnostics

/// Logs the system type, the run-time and serial library versions and, on Linux, the
/// distribution (`lsb_release -a`) and a long listing of the USB serial device nodes.
/// The external programs run without a command interpreter and with a time limit; their
/// failures are not reported.
void print_system_info(const Platform& platform = system_platform());

}  // namespace hand::utils::fennick
