#pragma once
/// @file
/// Dynamic library loading (dlopen, dlsym, dladdr) with clear errors.

#include <filesystem>
#include <string>

#include "hand/core/errors.hpp"

namespace hand::platform {

/// A library that could not be loaded; `what()` carries the path and the loader's reason.
class LibraryLoadError : public core::OSError {
 public:
  using core::OSError::OSError;
};

/// A function or variable that the library does not export.
class SymbolNotFoundError : public core::OSError {
 public:
  using core::OSError::OSError;
};

/// An open shared library; closes it when destroyed. Movable, not copyable.
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  /// dlopen(path, RTLD_NOW | RTLD_LOCAL). Throws `LibraryLoadError`.
  explicit DynamicLibrary(const std::filesystem::path& path);
  ~DynamicLibrary();
  DynamicLibrary(DynamicLibrary&& other) noexcept;
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  bool is_loaded() const noexcept { return handle_ != nullptr; }
  const std::filesystem::path& path() const noexcept { return path_; }

  /// Address of an exported symbol. Throws `SymbolNotFoundError`.
  void* symbol(const std::string& name) const;

  /// Exported function with the declared prototype, e.g. `lib.function<int(void*)>("f")`.
  template <typename Signature>
  Signature* function(const std::string& name) const {
    return reinterpret_cast<Signature*>(symbol(name));
  }

 private:
  void* handle_ = nullptr;
  std::filesystem::path path_;
};

/// Absolute path of the shared object (or program) that contains `address` (dladdr).
/// Throws `core::OSError` when the address belongs to no loaded object.
std::filesystem::path module_path_of(const void* address);

}  // namespace hand::platform
