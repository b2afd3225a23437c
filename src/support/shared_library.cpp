/*
 * Thin wrappers over the OS layer: a null handle or address becomes an error carrying the text
 * that layer wrote into `error`.
 */
#include "support/shared_library.h"

#include "platform/os/dynamic_library.h"

namespace tessaline {

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  std::string error;
  void* handle = platform::os::open_library(soname, error);
  if (handle == nullptr) return Err(std::move(error));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  std::string error;
  void* address = platform::os::library_symbol(handle_, name, error);
  if (address == nullptr) return Err(std::move(error));
  return address;
}

}  // namespace tessaline
