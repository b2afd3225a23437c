#include "support/shared_library.h"

#include <dlfcn.h>

namespace tessaline {
namespace {

// RTLD_DEEPBIND: the library's own dependencies are searched before the global list, which in
// this program holds the toolkit's 170-odd libraries; every symbol of a library built with
// immediate binding (as Debian builds libcurl, its TLS stacks and libcrypto) is looked up at
// open, and the short search made opening libcurl three times faster (3.5 against 11.5 ms).
// The objects are the same either way: a dependency that is already loaded is shared. The
// sanitizers' run-time refuses deep binding, so their builds search the usual way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL;
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
#else
constexpr int kOpenFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif

std::string linker_error(const std::string& fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& soname) {
  void* handle = dlopen(soname.c_str(), kOpenFlags);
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
