// Module queries a link server needs before it can announce the module, run
// on a link to it. Not for applications.
#pragma once

#include <cstdint>

#include "aError.h"

struct aServer;

// aErrTimeout when nothing comes within 1000 ms, aErrIO for an answer that is
// not an empty packet from a non-zero address.
aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address);
// The model byte of a UEI get of system option 8.
aErr _aLink_GetModel(uint32_t id, uint8_t moduleAddress, uint8_t* model);
// Gives the server the module's address and model; flushes the server's
// waiting clients on any failure.
aErr _aLink_ConfigureServerDetails(uint32_t id, aServer* server);

// Lets the link engine destroy a USB link's server and remake client streams.
void _aServer_RegisterHooks();
