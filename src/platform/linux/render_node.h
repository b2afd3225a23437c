// Whether this machine has a GPU to draw with: a DRM render node (/dev/dri/renderD<N>). Without
// one (no /dev/dri, or only a display device such as simpledrm's card0) OpenGL runs on the CPU
// (Mesa's llvmpipe), where compositing costs more than drawing without it.
#pragma once

#include <filesystem>

namespace tessaline::platform {

// True when `dri` holds an entry named renderD followed by digits. Reads the folder's names
// only: no device is opened and no GL context made. Any thread.
bool has_render_node(const std::filesystem::path& dri = "/dev/dri");

}  // namespace tessaline::platform
