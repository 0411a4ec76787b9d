/*
 * Wraps the POSIX dynamic loader: a DynamicLibrary opens a library with dlopen when constructed,
 * looks up exported symbols with dlsym, and closes its handle with dlclose when destroyed or
 * overwritten by a move. Errors are read from dlerror, which is cleared before each loader call so
 * that a stale message is not taken for a new one. module_path_of works the other way round:
 * dladdr takes it from an address to the file of the module that holds it.
 */
#include "hand/platform/dynlib.hpp"

#include <dlfcn.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace hand::platform {

namespace {

// dlerror returns null when no error is pending; the fallback text keeps the message readable in
// that case.
std::string last_dl_error() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

DynamicLibrary::DynamicLibrary(const std::filesystem::path& path) : path_(path) {
  ::dlerror();  // clear a stale error of this thread
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    throw LibraryLoadError(fmt::format("cannot load library '{}': {}", path.string(), last_dl_error()));
  }
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

// The source is left with a null handle, so its destructor does not close the same library a
// second time.
DynamicLibrary::DynamicLibrary(DynamicLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    // The library this object held is closed before the other one's handle is taken over.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

void* DynamicLibrary::symbol(const std::string& name) const {
  if (handle_ == nullptr) {
    throw SymbolNotFoundError(fmt::format("cannot look up symbol '{}': no library is loaded", name));
  }
  ::dlerror();
  void* address = ::dlsym(handle_, name.c_str());
  // A symbol may resolve to null, so failure is judged by dlerror and not by the address. A null
  // address is still refused below.
  if (const char* error = ::dlerror(); error != nullptr) {
    throw SymbolNotFoundError(fmt::format("symbol '{}' not found in library '{}': {}", name, path_.string(), error));
  }
  if (address == nullptr) {
    throw SymbolNotFoundError(fmt::format("symbol '{}' in library '{}' has a null address", name, path_.string()));
  }
  return address;
}

std::filesystem::path module_path_of(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) {
    throw core::OSError(fmt::format("address {} belongs to no loaded module", address));
  }
  // The main program may be reported by an empty or relative name.
  std::filesystem::path path =
      info.dli_fname[0] != '\0' ? std::filesystem::path(info.dli_fname) : std::filesystem::path("/proc/self/exe");
  std::error_code ec;
  // canonical resolves links but needs an existing file; otherwise the path is made absolute and
  // normalised lexically.
  auto canonical = std::filesystem::canonical(path, ec);
  if (!ec) return canonical;
  auto absolute = std::filesystem::absolute(path, ec);
  if (!ec) return absolute.lexically_normal();
  throw core::OSError(fmt::format("cannot resolve the path of module '{}': {}", path.string(), ec.message()));
}

}  // namespace hand::platform
