// The numbers of a module's stream entity (command 93, cmdSTREAM): the options
// that switch streaming on and off, and the entity's index. The link's stream
// table and the link server's subscriptions take them from here.
#pragma once

#include <cstdint>

#include "aPacket.h"

enum : uint8_t {
    aSTREAM_OPTION_ENABLE = 1, // set: enable; get: streaming status
    aSTREAM_OPTION_DISABLE = 2,
};
// The stream entity's index on every module.
constexpr uint8_t aSTREAM_INDEX = 0;
