// The -C command: what a BIRD file holds, or why it is no valid one.
#pragma once

#include <string>

#include "UpdaterDisplayInterface.h"

// 0 when path is a valid BIRD file (its contents listed), 1 otherwise (the reason shown).
int _check_bird_file(UpdaterDisplayInterface& display, const std::string& path);
