// Must not compile: an extension sees only its own folder of src/extensions/, never another
// extension's headers (the dialogs do not link the updater). tests/layout/CMakeLists.txt checks
// that it fails for that reason.
#include "extensions/updater/updater.h"
