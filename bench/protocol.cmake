# The protocol benchmark. Not part of `all`: its fixture needs the Debian packages of
# scripts/install-deps.sh and half a minute of Brotli quality 11 on an empty cache.
# Build and run them with bench/protocol.sh.

find_program(TESSALINE_PYTHON3 python3 REQUIRED)

# A dashboard-sized build output made from JavaScript, CSS and fonts of Debian packages.
set(fixture_dir "${CMAKE_CURRENT_BINARY_DIR}/dashboard-fixture")
set(fixture_stamp "${CMAKE_CURRENT_BINARY_DIR}/dashboard-fixture.stamp")
add_custom_command(
  OUTPUT "${fixture_stamp}"
  COMMAND "${TESSALINE_PYTHON3}" "${CMAKE_CURRENT_SOURCE_DIR}/make_dashboard_fixture.py"
    "${fixture_dir}" --font-cache "${CMAKE_BINARY_DIR}/bench-font-cache" --stamp "${fixture_stamp}"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/make_dashboard_fixture.py"
  COMMENT "Generating the dashboard fixture"
  VERBATIM)

add_executable(protocol_bench EXCLUDE_FROM_ALL protocol_bench.cpp)
target_link_libraries(protocol_bench PRIVATE tessaline_frontend_cache tessaline_frontend_protocol)
tessaline_embed_assets(TARGET protocol_bench DIRECTORY "${fixture_dir}" SYMBOL bench_dashboard)
# The embedder's file list is globbed at configure time, before the fixture exists; this
# orders the embedding after the generator whatever the glob saw.
add_custom_command(OUTPUT "${CMAKE_CURRENT_BINARY_DIR}/embedded/protocol_bench/bench_dashboard.cpp"
                   APPEND DEPENDS "${fixture_stamp}")
