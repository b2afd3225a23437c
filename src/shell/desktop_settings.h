// The process's desktop settings: ~/.tessaline/desktop.yaml, with the build's two origins to
// probe when the file gives no configuration. The one store every part of the shell reads and
// saves through; it lives until the process ends.
#pragma once

#include "config/store.h"

namespace tessaline {

config::ConfigStore& desktop_config();

}  // namespace tessaline
