# The start-up benchmark: a minimal WebKitGTK program as the baseline and the driver that runs
# it side by side with the application (bench/startup.sh builds and runs both under Xvfb).
# Not part of `all`, like the other benchmarks.
if(NOT TESSALINE_BUILD_APP)
  return()  # without the application there is nothing to compare
endif()
pkg_check_modules(BENCH_WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
# The driver watches the programs' windows on the X server (frames read back on damage).
pkg_check_modules(BENCH_X11 REQUIRED IMPORTED_TARGET x11 xdamage)

# The baseline serves its page from memory, as the application serves its embedded dashboard;
# the page stays a real HTML file and becomes a byte array here.
set(minimal_page_html "${CMAKE_CURRENT_SOURCE_DIR}/minimal_page.html")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${minimal_page_html}")
file(READ "${minimal_page_html}" minimal_page_hex HEX)
string(LENGTH "${minimal_page_hex}" minimal_page_hex_length)
math(EXPR minimal_page_size "${minimal_page_hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," minimal_page_bytes "${minimal_page_hex}")
file(CONFIGURE OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/generated/minimal_page.h" CONTENT
"/* Generated from bench/minimal_page.html by bench/startup.cmake. */
static const unsigned char kMinimalPage[] = {${minimal_page_bytes}};
static const unsigned long kMinimalPageSize = ${minimal_page_size}UL;
")

add_executable(minimal_webkit EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/minimal_webkit.c")
target_include_directories(minimal_webkit PRIVATE "${CMAKE_CURRENT_BINARY_DIR}/generated")
target_link_libraries(minimal_webkit PRIVATE PkgConfig::BENCH_WEBKIT tessaline_loop_probe)

add_executable(startup_driver EXCLUDE_FROM_ALL "${CMAKE_CURRENT_SOURCE_DIR}/startup_driver.cpp")
target_link_libraries(startup_driver PRIVATE PkgConfig::BENCH_X11)
