// Must not compile: the in-memory backend is for tests, and a production library (here the
// shell, which links every other production module) cannot reach its headers.
// tests/layout/CMakeLists.txt checks that it fails for that reason.
#include "platform/mock/mock_app.h"
