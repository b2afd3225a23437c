# The installer benchmark: install_or_update_daemon's download, verification and write against
# curl + sha256sum fetching the same file from the same loopback server. Not part of `all`;
# bench/install.sh builds it, makes the payload, starts the server and runs it.
add_executable(install_bench EXCLUDE_FROM_ALL install_bench.cpp)
target_link_libraries(install_bench PRIVATE tessaline_daemon_manager tessaline_platform_mock)
