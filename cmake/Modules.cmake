# tessaline_module(<target> <module>)
# Publishes the headers of src/<module>/ to whoever links <target>, and to nobody else.
#
# No target has src/ itself on its include path: each module's headers are reached through a
# folder of the build tree that holds one link, <module> -> src/<module>. A module that does
# not link another therefore cannot include its headers, and the build refuses a wrong
# dependency instead of a reviewer having to spot it.
function(tessaline_module target module)
  set(root "${CMAKE_BINARY_DIR}/module-include/${module}")
  file(MAKE_DIRECTORY "${root}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${module}" "${root}/${module}" SYMBOLIC)
  target_include_directories(${target} PUBLIC "${root}")
endfunction()
