// Where modules sit on USB. A module whose loader restarts it may come back as
// the default-serial recovery loader, and another module may sit in that same
// loader on the bus: only the one at the port path where ours was is ours.
#pragma once

#include <string>
#include <vector>

#include "UsbPorts.h"

// Which of the default-serial loaders on the bus is ours.
struct LoaderChoice {
    enum Kind { NONE, OURS, UNDECIDED } kind = NONE;
    std::string port; // OURS: where it is
};
// Ours is the one at ourPort when that is known. Without it, only one that
// arrived since `before` was listed, and only when it is the one arrival
// (its port "" when it is alone on the bus and its place cannot be told).
LoaderChoice ChooseLoader(const std::vector<std::string>& now, const std::string& ourPort,
                          const std::vector<std::string>& before);
