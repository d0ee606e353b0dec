// Compiled as a file of the controller would be: its include path has the interfaces and no
// backend, so this must not compile (the build test expects the include to be missing).
#include "app/AppDelegate.h"
#include "platform/pulse/PulseCapture.h"
