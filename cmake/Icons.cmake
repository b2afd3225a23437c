# The application icon in the bundle's sizes, rendered at build time from the dashboard's
# vector logo into <build>/icons/: 32x32.png, 128x128.png and 128x128@2x.png (256 pixels).
# The application embeds them as its window icon; the install puts them into the hicolor
# icon theme under the identifier's name. Nothing rendered is kept in the source tree.
#
# Sets TESSALINE_ICON_DIR, TESSALINE_ICON_FILES, and the lists TESSALINE_ICON_NAMES and
# TESSALINE_ICON_PIXELS (same order); the target tessaline_icons renders them.
find_program(TESSALINE_RSVG_CONVERT rsvg-convert REQUIRED)

set(TESSALINE_ICON_SOURCE "${PROJECT_SOURCE_DIR}/dashboard/tessaline.svg")
set(TESSALINE_ICON_DIR "${CMAKE_BINARY_DIR}/icons")
set(TESSALINE_ICON_NAMES 32x32 128x128 128x128@2x)
set(TESSALINE_ICON_PIXELS 32 128 256)

set(TESSALINE_ICON_FILES)
foreach(name pixels IN ZIP_LISTS TESSALINE_ICON_NAMES TESSALINE_ICON_PIXELS)
  set(png "${TESSALINE_ICON_DIR}/${name}.png")
  add_custom_command(
    OUTPUT "${png}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${TESSALINE_ICON_DIR}"
    COMMAND ${TESSALINE_RSVG_CONVERT} --width ${pixels} --height ${pixels} --output "${png}" "${TESSALINE_ICON_SOURCE}"
    DEPENDS "${TESSALINE_ICON_SOURCE}"
    COMMENT "Rendering the ${pixels}x${pixels} application icon"
    VERBATIM)
  list(APPEND TESSALINE_ICON_FILES "${png}")
endforeach()
add_custom_target(tessaline_icons DEPENDS ${TESSALINE_ICON_FILES})
