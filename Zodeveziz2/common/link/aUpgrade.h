// The upgrade command's numbers (command 95, cmdUPGRADE): its options, the
// status that accepts a request, the sizes and waits both sides rely on, and
// the serial number of the recovery loader. Everything that speaks the
// upgrade protocol takes them from here.
#pragma once

#include <cstdint>

enum : uint8_t {
    val_UPGRADE_INIT = 0,
    val_UPGRADE_DATA = 1,
    val_UPGRADE_LOAD = 2,
    val_UPGRADE_PREPARE = 3,
    val_UPGRADE_SUM = 4,
    val_UPGRADE_WRITE = 5,
    val_UPGRADE_REBOOT = 6,
    val_UPGRADE_STATUS = 7,
    val_UPGRADE_DATA_UEI = 10,
};

// Status byte of PREPARE, SUM and WRITE replies that accepts the request.
#define UPGRADE_STATUS_OK 0
// Flags of the capability query for a set of option 10 (cmdINFO UEI query).
#define UPGRADE_UEI_SET_FLAGS 0x80
// Protocol feature bit: the module takes pooled packets.
#define UPGRADE_FEATURE_POOLED_PACKETS 0x80000000u
// Shortest INIT reply: command, option, the 4-byte load base.
#define UPGRADE_INIT_REPLY_BYTES 6

// Data bytes of one DATA packet after the command and option bytes.
#define UPGRADE_DATA_PIECE 26
// Resends of one DATA piece whose byte count came back wrong.
#define UPGRADE_DATA_RESENDS 8
// Longest wait for the link to drop after the reboot request, in rounds of 250 ms.
#define UPGRADE_REBOOT_WAIT_MS 20000
#define UPGRADE_REBOOT_ROUND_MS 250
// Serial number of a loader that restarts as the recovery loader; it can only
// appear on USB.
#define UPGRADE_DEFAULT_SERIAL 0xCBFFBBEF
