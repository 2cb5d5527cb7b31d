// What a recovery asks of an i.MX boot ROM: open it from a port name ("USB"
// for the HID boot ROM, anything else a serial device), write a loader into
// its RAM and start it. Results come back as records with the cause in words;
// what the user is told is the caller's choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "SDPLoader.h"

// The boot ROM as a USB HID device.
constexpr uint16_t SDP_ROM_VENDOR = 0x1FC9;
constexpr uint16_t SDP_ROM_PRODUCT = 0x0130;
// The port name that means the HID boot ROM.
inline constexpr char SDP_USB_PORT[] = "USB";
// Where a loader starts when its image names no entry.
constexpr uint32_t SDP_DEFAULT_ENTRY = 0x20000400;

struct SDP_Port {
    enum Status {
        OPEN,
        MANY_ROMS, // more than one HID boot ROM on USB: none is touched
        NO_ROM,    // no HID boot ROM could be opened
        NO_DEVICE, // the serial device could not be opened
    } status = NO_DEVICE;
    std::unique_ptr<SDPLoader> sdp; // OPEN: the client on the ROM
    bool usb = false;               // the HID boot ROM, not a serial device
    // usb: where the ROM sits (the loader comes up there); "" when untold.
    std::string usbPortPath;
    std::string cause; // not OPEN: why
};
SDP_Port SDP_OpenPort(const std::string& port);

// A loader block: bytes for RAM at address.
struct SDP_Piece {
    uint32_t address;
    const uint8_t* data;
    size_t length;
};

struct SDP_Run {
    int result = SDPLoader::OK; // SDPLoader::Result
    size_t piece = 0;           // failed: which one, from 0
    std::string cause;          // failed: why
};
// After each data chunk: the piece being written and its bytes sent so far.
using SDP_Progress = std::function<void(size_t piece, size_t done, size_t length)>;
// Writes every piece in order, then starts the loader at entry; nothing
// starts after a piece failed.
SDP_Run SDP_RunLoader(SDPLoader& sdp, const std::vector<SDP_Piece>& pieces, uint32_t entry,
                      const SDP_Progress& progress = {});
