# tessaline_module(<target> <folder> [TOP_HEADERS] [FOLDERS <subfolder>...])
# Publishes the headers of src/<folder>/ to whoever links <target>, and to nobody else.
#
# No target has src/ itself on its include path: each module's headers are reached through an
# include root of its own in the build tree, module-include/<folder with / as ->/, which holds
# the path <folder> and nothing else. A module that does not link another therefore cannot
# include its headers, and the build refuses a wrong dependency instead of a reviewer having to
# spot it. Paths stay the ones written in the code ("extensions/updater/updater.h",
# "platform/mock/mock_app.h"); only who can reach them changes.
#
# Without options <folder> is one link to src/<folder>, so everything below it is published.
# With TOP_HEADERS the root gets a real folder <folder>/ instead, holding a link to each header
# directly in src/<folder>/ and one to each subfolder named after FOLDERS: the other subfolders
# (backends, test fakes with roots of their own) stay out of reach. The headers are globbed
# again at build time, so a header added later is published by the next build.
function(tessaline_module target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TOP_HEADERS" "" "FOLDERS")
  string(REPLACE "/" "-" root_name "${folder}")
  set(root "${CMAKE_BINARY_DIR}/module-include/${root_name}")
  set(source "${PROJECT_SOURCE_DIR}/src/${folder}")

  if(NOT arg_TOP_HEADERS)
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    _tessaline_real_directory("${parent}")
    file(CREATE_LINK "${source}" "${root}/${folder}" SYMBOLIC)
  else()
    set(published "${root}/${folder}")
    _tessaline_real_directory("${published}")
    file(GLOB headers CONFIGURE_DEPENDS RELATIVE "${source}" "${source}/*.h")
    set(wanted ${headers} ${arg_FOLDERS})
    foreach(name IN LISTS wanted)
      if(NOT EXISTS "${source}/${name}")
        message(FATAL_ERROR "tessaline_module(${target}): src/${folder}/${name} does not exist")
      endif()
      file(CREATE_LINK "${source}/${name}" "${published}/${name}" SYMBOLIC)
    endforeach()
    # A header removed from the sources must not stay reachable through a link left behind.
    file(GLOB present LIST_DIRECTORIES true RELATIVE "${published}" "${published}/*")
    foreach(name IN LISTS present)
      if(NOT name IN_LIST wanted AND IS_SYMLINK "${published}/${name}")
        file(REMOVE "${published}/${name}")
      endif()
    endforeach()
  endif()
  target_include_directories(${target} PUBLIC "${root}")
endfunction()

# Makes `dir` and its parents real folders of the build tree. A build tree configured before the
# roots were split has links where folders now go (module-include/platform/platform ->
# src/platform): such a link is removed, never followed, so no link is ever made inside src/.
function(_tessaline_real_directory dir)
  set(path "${dir}")
  while(NOT path STREQUAL "${CMAKE_BINARY_DIR}" AND NOT path STREQUAL "/")
    if(IS_SYMLINK "${path}")
      file(REMOVE "${path}")
    endif()
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
  file(MAKE_DIRECTORY "${dir}")
endfunction()
