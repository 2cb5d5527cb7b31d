// After a command: when a device could not be opened for lack of permission,
// say which one and how to get access. Shown once, after the command's own
// messages, which stay as they are.
#pragma once

#include "UpdaterDisplayInterface.h"

// The udev rules that give the plugdev group and the seat user the modules.
#define UPDATER_UDEV_RULES "/usr/lib/udev/rules.d/60-updater.rules"

// true when a hint was shown.
bool _display_permission_hint(UpdaterDisplayInterface& display);
