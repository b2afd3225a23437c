// Libraries opened at run time through the system's dynamic linker, and the names they are
// found by. Part of the OS layer below the support library: plain standard types only, no
// project headers (support/shared_library.h wraps this in the project's Result).
#pragma once

#include <string>

namespace tessaline::platform::os {

// Opens the library named `name` through the linker's usual search, every symbol bound at
// once and none of them added to the global namespace. Returns the handle, or null with the
// linker's own text in `error` ("libcurl.so.4: cannot open shared object file: No such file or
// directory"). The handle is never closed. Any thread.
void* open_library(const std::string& name, std::string& error);

// The address of `symbol` in the library behind `handle`, or null with the linker's text in
// `error` (or "undefined symbol: <name>" when the linker gives none). Any thread.
void* library_symbol(void* handle, const char* symbol, std::string& error);

// The names under which open_library() finds the libraries the program opens at run time
// rather than naming them at start: libcurl (the HTTP client) and OpenSSL's libcrypto (the
// SHA-256 hasher). Each system's own soname or install name.
const char* libcurl_name();
const char* libcrypto_name();

}  // namespace tessaline::platform::os
