# tessaline_embed_assets(TARGET t DIRECTORY dir SYMBOL name [GENERATED_BY target FILES file...])
# Compresses every file under `dir` and adds to `t` a source defining
#   const tessaline::frontend_protocol::EmbeddedTable& name();
# Compressed files are cached by content under build/asset-cache, so only changed files
# pay for Brotli at quality TESSALINE_BROTLI_QUALITY.
# For a folder that the build itself fills, GENERATED_BY names the target that writes it and
# FILES what it writes: a glob at configure time would find nothing yet.
function(tessaline_embed_assets)
  cmake_parse_arguments(EMBED "" "TARGET;DIRECTORY;SYMBOL;GENERATED_BY" "FILES" ${ARGN})
  if(EMBED_GENERATED_BY)
    set(embed_files ${EMBED_FILES} ${EMBED_GENERATED_BY})
  else()
    file(GLOB_RECURSE embed_files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${EMBED_DIRECTORY}/*")
  endif()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${EMBED_TARGET}/${EMBED_SYMBOL}")
  add_custom_command(
    OUTPUT "${out}.cpp" "${out}.bin"
    COMMAND tessaline_embed_assets
      --dir "${EMBED_DIRECTORY}" --blob "${out}.bin" --source "${out}.cpp"
      --symbol "${EMBED_SYMBOL}" --quality "${TESSALINE_BROTLI_QUALITY}"
      --cache "${CMAKE_BINARY_DIR}/asset-cache"
    DEPENDS tessaline_embed_assets ${embed_files}
    COMMENT "Embedding ${EMBED_DIRECTORY} as ${EMBED_SYMBOL}"
    VERBATIM)
  target_sources(${EMBED_TARGET} PRIVATE "${out}.cpp")
  set_source_files_properties("${out}.cpp" PROPERTIES OBJECT_DEPENDS "${out}.bin")
endfunction()
