// USB transport: a stream over the bulk endpoints of one module, found by its
// serial number.
#pragma once

#include "aStream.h"

#define aUSB_STREAM_CHECK 0xDEAD
// A port path: "bus-port.port…" as Linux names a device in sysfs ("1-4.2"),
// with room for the seven tiers USB allows.
#define aUSB_PORT_PATH_SIZE 32

// aErrParam for serial 0 or no stream out, aErrMemory when the stream cannot be
// made, aErrResource when the device record cannot be made, else the open's
// error (aErrNotFound, aErrConfiguration, aErrBusy, aErrPermission, ...).
aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream);
// Only the module with this serial number at this port path ("1-4.2"; null or
// empty: at any), also when the stream is reopened. A module behind the
// kernel driver's node cannot be told by port: it is reached through libusb.
aErr aStream_CreateUSBAt(uint32_t serialNumber, const char* portPath, aStream** stream);

// Gets that a wake ended before their time-out (a link that stopped or synced).
uint32_t aStream_USBWokenReads(const aStream* stream);
