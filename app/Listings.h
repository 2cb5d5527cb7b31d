// What the listing commands print: the engine hands over the data, these draw
// it as text, one message per line at LEVEL_INFO.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "BuildList.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdaterDisplayInterface.h"

void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint);
void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          linkType type);
void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial);
void _display_jwt(UpdaterDisplayInterface& display, const std::string& token);
