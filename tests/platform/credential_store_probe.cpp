// One operation of the Secret Service credential store in a process of its own, for tests that
// point the session bus somewhere else before libsecret first connects (the bus connection is
// made once per process and kept).
//
//   credential_store_probe contains <service> <account>   prints "present" or "absent"
//   credential_store_probe lookup <service> <account>     prints "found <n> bytes" or "none"
//   credential_store_probe store <service> <account>      stores standard input; prints "stored"
//
// A failure prints "error: <text>" and exits 1. The secret itself is never printed; TESSALINE_LOG
// sends the store's log records to standard error, so a test can read everything it wrote.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/credential_store.h"
#include "support/log.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s contains|lookup|store <service> <account>\n", argv[0]);
    return 2;
  }
  tessaline::log::configure_from_env();
  const std::string operation = argv[1];
  const auto store = tessaline::platform::secret_service_store();
  if (operation == "contains") {
    std::puts(store->contains(argv[2], argv[3]) ? "present" : "absent");
    return 0;
  }
  if (operation == "lookup") {
    const auto found = store->lookup(argv[2], argv[3]);
    if (!found) {
      std::printf("error: %s\n", found.error().c_str());
      return 1;
    }
    if (found->has_value()) {
      std::printf("found %zu bytes\n", (*found)->size());
    } else {
      std::puts("none");
    }
    return 0;
  }
  if (operation == "store") {
    const std::string secret(std::istreambuf_iterator<char>(std::cin), {});
    const auto stored = store->store(argv[2], argv[3], secret);
    if (!stored) {
      std::printf("error: %s\n", stored.error().c_str());
      return 1;
    }
    std::puts("stored");
    return 0;
  }
  std::fprintf(stderr, "unknown operation %s\n", operation.c_str());
  return 2;
}
