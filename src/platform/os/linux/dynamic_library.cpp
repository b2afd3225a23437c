#include "platform/os/dynamic_library.h"

#include <dlfcn.h>

#include <openssl/opensslv.h>

#if OPENSSL_VERSION_MAJOR != 3
#error "libcrypto_name() below is OpenSSL 3's soname"
#endif

namespace tessaline::platform::os {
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

std::string linker_error(std::string fallback) {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : fallback;
}

}  // namespace

void* open_library(const std::string& name, std::string& error) {
  void* handle = dlopen(name.c_str(), kOpenFlags);
  if (handle == nullptr) error = linker_error(name + ": cannot be opened");
  return handle;
}

void* library_symbol(void* handle, const char* symbol, std::string& error) {
  dlerror();  // a stale text from another call must not be taken for this one's
  void* address = dlsym(handle, symbol);
  if (address == nullptr) error = linker_error(std::string("undefined symbol: ") + symbol);
  return address;
}

// The soname every libcurl since 7.16 has kept; its functions have not changed since (the
// newest the HTTP client uses, curl_multi_wakeup, came with 7.68).
const char* libcurl_name() { return "libcurl.so.4"; }

const char* libcrypto_name() { return "libcrypto.so.3"; }

}  // namespace tessaline::platform::os
