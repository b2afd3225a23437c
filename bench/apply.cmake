# The apply benchmark: apply_bundle against sha256sum + tar -xzf + sync -f on the same
# archive. Not part of `all`; bench/apply.sh builds it, makes the archive and runs it.
add_executable(apply_bench EXCLUDE_FROM_ALL apply_bench.cpp)
target_link_libraries(apply_bench PRIVATE tessaline_frontend_cache)
