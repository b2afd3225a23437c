# Replays the saved fuzz corpora with the ordinary compiler, so that every build with tests
# runs each input the fuzzer once kept, without needing clang's libFuzzer. Included from the
# top-level CMakeLists.txt when tests are built; paths are relative to this file.
#
# The code under test is compiled into the replay with AddressSanitizer and UBSan (g++ ships
# both), so an out-of-bounds read that a saved input provokes fails here as it would under
# the fuzzer, not only a broken response invariant.

set(replay_sanitizers -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)

add_executable(serve_path_replay
  ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/serve_path_fuzz.cpp
  ${TESSALINE_SERVE_SOURCES})
target_include_directories(serve_path_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(serve_path_replay PRIVATE ${replay_sanitizers})
target_link_options(serve_path_replay PRIVATE ${replay_sanitizers})
target_link_libraries(serve_path_replay PRIVATE PkgConfig::BROTLIDEC)
tessaline_embed_assets(TARGET serve_path_replay DIRECTORY "${CMAKE_CURRENT_LIST_DIR}/builtin"
                       SYMBOL fuzz_builtin_assets)

add_test(NAME fuzz_replay_serve_path
         COMMAND serve_path_replay "${CMAKE_CURRENT_LIST_DIR}/corpus/serve_path")
set_tests_properties(fuzz_replay_serve_path PROPERTIES LABELS unit TIMEOUT 120)

add_executable(desktop_yaml_replay
  ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/desktop_yaml_fuzz.cpp
  ${TESSALINE_DESKTOP_YAML_SOURCES})
target_include_directories(desktop_yaml_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(desktop_yaml_replay PRIVATE ${replay_sanitizers})
target_link_options(desktop_yaml_replay PRIVATE ${replay_sanitizers})
target_link_libraries(desktop_yaml_replay PRIVATE PkgConfig::YAML tl::expected)

add_test(NAME fuzz_replay_desktop_yaml
         COMMAND desktop_yaml_replay "${CMAKE_CURRENT_LIST_DIR}/corpus/desktop_yaml")
set_tests_properties(fuzz_replay_desktop_yaml PROPERTIES LABELS unit TIMEOUT 120)

foreach(name web_version frontend_manifest frontend_record)
  add_executable(${name}_replay
    ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/${name}_fuzz.cpp
    ${TESSALINE_FRONTEND_FORMAT_SOURCES})
  target_include_directories(${name}_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name}_replay PRIVATE ${replay_sanitizers})
  target_link_options(${name}_replay PRIVATE ${replay_sanitizers})
  target_link_libraries(${name}_replay PRIVATE tl::expected nlohmann_json::nlohmann_json)

  add_test(NAME fuzz_replay_${name} COMMAND ${name}_replay "${CMAKE_CURRENT_LIST_DIR}/corpus/${name}")
  set_tests_properties(fuzz_replay_${name} PROPERTIES LABELS unit TIMEOUT 120)
endforeach()

add_executable(tar_unpack_replay
  ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tar_unpack_fuzz.cpp
  ${TESSALINE_UNPACK_SOURCES})
target_include_directories(tar_unpack_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(tar_unpack_replay PRIVATE ${replay_sanitizers})
target_link_options(tar_unpack_replay PRIVATE ${replay_sanitizers})
target_link_libraries(tar_unpack_replay PRIVATE ZLIB::ZLIB tl::expected nlohmann_json::nlohmann_json)

add_test(NAME fuzz_replay_tar_unpack
         COMMAND tar_unpack_replay "${CMAKE_CURRENT_LIST_DIR}/corpus/tar_unpack")
set_tests_properties(fuzz_replay_tar_unpack PROPERTIES LABELS unit TIMEOUT 120)

add_executable(agentd_config_replay
  ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/agentd_config_fuzz.cpp
  ${TESSALINE_AGENTD_CONFIG_SOURCES})
target_include_directories(agentd_config_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(agentd_config_replay PRIVATE ${replay_sanitizers})
target_link_options(agentd_config_replay PRIVATE ${replay_sanitizers})
target_link_libraries(agentd_config_replay PRIVATE tl::expected nlohmann_json::nlohmann_json)

add_test(NAME fuzz_replay_agentd_config
         COMMAND agentd_config_replay "${CMAKE_CURRENT_LIST_DIR}/corpus/agentd_config")
set_tests_properties(fuzz_replay_agentd_config PROPERTIES LABELS unit TIMEOUT 120)

add_executable(updater_formats_replay
  ${CMAKE_CURRENT_LIST_DIR}/replay_main.cpp
  ${CMAKE_CURRENT_LIST_DIR}/updater_formats_fuzz.cpp
  ${TESSALINE_UPDATER_FORMAT_SOURCES})
target_include_directories(updater_formats_replay PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_compile_options(updater_formats_replay PRIVATE ${replay_sanitizers})
target_link_options(updater_formats_replay PRIVATE ${replay_sanitizers})
target_link_libraries(updater_formats_replay PRIVATE PkgConfig::SODIUM tl::expected nlohmann_json::nlohmann_json)

add_test(NAME fuzz_replay_updater_formats
         COMMAND updater_formats_replay "${CMAKE_CURRENT_LIST_DIR}/corpus/updater_formats")
set_tests_properties(fuzz_replay_updater_formats PROPERTIES LABELS unit TIMEOUT 120)
