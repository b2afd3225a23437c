// A system library opened the first time it is needed rather than when the program starts.
//
// Every library named in the executable joins the dynamic linker's global search list, and
// every symbol that any later library looks up walks that list; the libraries only workers
// use (libcurl with its dozen dependencies, libcrypto) made the start measurably slower
// before the first page was even asked for. Opened here, they load on the worker that first
// needs them, in a namespace of their own (on Linux RTLD_LOCAL, and searched before the global
// list: see src/platform/os/linux/dynamic_library.cpp), and the search list stays as short as
// the toolkit's own. The names to open them by come from the OS layer (libcurl_name(),
// libcrypto_name() in platform/os/dynamic_library.h).
//
// A library once opened stays open for the life of the process: the tables of functions taken
// from it are kept in statics, so there is never a moment when closing it would be safe.
// Thread-safe: open() and function() may be called from any thread.
#pragma once

#include <string>

#include "support/result.h"

namespace tessaline {

class SharedLibrary {
 public:
  // Opens `soname` ("libcurl.so.4") through the dynamic linker's usual search, every symbol
  // bound at once. Fails with the linker's own text ("libcurl.so.4: cannot open shared object
  // file: No such file or directory").
  static Result<SharedLibrary> open(const std::string& soname);

  // The function named `name`, typed as `Function` (write it as decltype(&::name), so the
  // compiler checks the type against the library's own header). Fails with the linker's text
  // when the library has no such symbol.
  template <class Function>
  Result<Function> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return Err(address.error());
    return reinterpret_cast<Function>(*address);
  }

  // For filling a table of functions: sets `slot` to the function named `name`, or leaves it
  // as it is and keeps the failure's text in `first_error` unless an earlier one is there.
  template <class Function>
  void bind(Function& slot, const char* name, std::string& first_error) const {
    auto found = function<Function>(name);
    if (found) {
      slot = *found;
    } else if (first_error.empty()) {
      first_error = found.error();
    }
  }

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  Result<void*> symbol(const char* name) const;

  void* handle_;  // never closed, see above
};

}  // namespace tessaline
