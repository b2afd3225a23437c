#include "support/shared_library.h"

#include <dlfcn.h>

namespace tessaline {
namespace {

std::string linker_error(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Err(linker_error(soname + ": cannot be opened"));
  return SharedLibrary(handle);
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();  // a stale text from another call must not be taken for this one's
  void* address = dlsym(handle_, name);
  if (address == nullptr) return Err(linker_error(std::string("undefined symbol: ") + name));
  return address;
}

}  // namespace tessaline
