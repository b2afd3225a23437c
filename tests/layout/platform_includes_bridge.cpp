// Must not compile: the platform module does not link the bridge, so the build cannot see the
// bridge's headers from here. tests/layout/CMakeLists.txt checks that it fails for that reason.
#include "bridge/bridge.h"
