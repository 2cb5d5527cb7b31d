// A link's packet log: made on first enable, filled by the link's reader and
// writer threads and by application markers, read by whoever writes it out.
// Every operation gives aErrParam for an identifier that names no link.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

// Before the log exists only: aErrBusy after. Above 64 MiB gives aErrParam; a
// negative size means the default (64 KiB).
aErr aLink_PacketDebug_SetLogSize(uint32_t id, int64_t size);
// Makes the log on first use (aErrResource when it cannot) and records from now on.
aErr aLink_PacketDebug_Enable(uint32_t id);
// Stops recording; what was recorded stays. aErrNotReady without a log.
aErr aLink_PacketDebug_Disable(uint32_t id);
// The oldest entry, as aPacketLog_Get; aErrNotReady without a log.
aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* kind, size_t* length, uint8_t* bytes);
// An entry of the application's own (kind 3 for text); aErrNotReady without a log.
aErr aLink_PacketDebug_Write(uint32_t id, uint8_t kind, size_t length, const uint8_t* bytes);
// notify(ref) is called after every entry the log records, under the log's
// lock: it must neither block nor use the log. Null stops the calls; once
// this returns, none is under way. A reset makes a new log without one.
// aErrNotReady without a log.
aErr aLink_PacketDebug_SetNotify(uint32_t id, void (*notify)(void* ref), void* ref);
