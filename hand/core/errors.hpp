#pragma once
/// @file
/// Error kinds shared by every module.
///
/// Invalid arguments are `std::invalid_argument`, runtime failures `std::runtime_error`,
/// index and missing-key errors `std::out_of_range`. The kinds below cover what the
/// standard library has no name for. Every `what()` text is the library's own message.

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace hand::core {

/// A value of the wrong type found at run time (for example inside a `Record`).
/// Deliberately not a `std::invalid_argument`: callers that catch bad values must not
/// catch this one by accident.
class TypeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

/// A failure of the operating system (file system, devices, processes).
class OSError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A file or library that does not exist.
class FileNotFoundError : public OSError {
 public:
  using OSError::OSError;
};

/// An operation refused for lack of permission.
class PermissionError : public OSError {
 public:
  using OSError::OSError;
};

/// The text of a caught failure, for logs and records: `what()` of a `std::exception`,
/// "unknown error" for anything else thrown. A null `failure` also gives "unknown error".
inline std::string exception_text(std::exception_ptr failure) {
  if (!failure) return "unknown error";
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace hand::core
