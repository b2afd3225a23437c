/*
 * Tests SharedLibrary against the system's libcurl. It covers opening a library and resolving a
 * symbol by name into a typed function pointer, the error text when either step fails, and bind(),
 * which fills pointers one at a time and reports into a shared failure string.
 */
#include "support/shared_library.h"

#include <string>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(SharedLibrary, GivesTheFunctionsOfALibraryThatIsThere) {
  auto curl = SharedLibrary::open("libcurl.so.4");
  ASSERT_TRUE(curl) << curl.error();
  auto version = curl->function<decltype(&::curl_version)>("curl_version");
  ASSERT_TRUE(version) << version.error();
  // rfind with start position 0 can only match at the front, so this checks that curl_version's
  // text starts with "libcurl/".
  EXPECT_EQ(std::string((*version)()).rfind("libcurl/", 0), 0u) << (*version)();
}

TEST(SharedLibrary, FailuresCarryTheLinkersText) {
  auto missing = SharedLibrary::open("libtessaline-no-such-library.so.9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("libtessaline-no-such-library.so.9"), std::string::npos) << missing.error();
  // The message must carry the dynamic linker's own reason as well as the library's name.
  EXPECT_NE(missing.error().find("No such file or directory"), std::string::npos) << missing.error();

  auto curl = SharedLibrary::open("libcurl.so.4");
  ASSERT_TRUE(curl) << curl.error();
  auto absent = curl->function<void (*)()>("curl_no_such_function");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().find("curl_no_such_function"), std::string::npos) << absent.error();
}

TEST(SharedLibrary, BindFillsWhatIsThereAndKeepsTheFirstFailure) {
  auto curl = SharedLibrary::open("libcurl.so.4");
  ASSERT_TRUE(curl) << curl.error();
  decltype(&::curl_version) version = nullptr;
  void (*first)() = nullptr;
  void (*second)() = nullptr;
  std::string failure;
  // The missing symbol is bound first. A later success must still fill its pointer, and a later
  // failure must leave the first message as it is.
  curl->bind(first, "curl_first_missing", failure);
  curl->bind(version, "curl_version", failure);
  curl->bind(second, "curl_second_missing", failure);
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(std::string(version()).rfind("libcurl/", 0), 0u);
  EXPECT_EQ(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(failure.find("curl_first_missing"), std::string::npos) << failure;
  EXPECT_EQ(failure.find("curl_second_missing"), std::string::npos) << failure;
}

}  // namespace
}  // namespace tessaline
