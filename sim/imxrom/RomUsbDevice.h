// The boot ROM as a USB HID device 1FC9:0130, as both of its USB front ends
// (hidraw and usbfs) show it.
#pragma once

#include <cstdint>
#include <vector>

#include "EmulatedNode.h"
#include "ImxRomModel.h"

namespace imxrom {

constexpr uint16_t kRomVendor = 0x1FC9;
constexpr uint16_t kRomProduct = 0x0130;
constexpr uint8_t kRomInterruptIn = 0x81;

// Vendor page; output reports 1 (16 bytes) and 2 (1024), input 3 (4) and 4 (64).
inline constexpr uint8_t kRomReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x85, 0x01,
    0x95, 0x10, 0x09, 0x01, 0x91, 0x02, 0x85, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0x85,
    0x03, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02, 0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};

// One HID interface with interrupt IN 0x81; strings 1 (maker) and 2 (product).
usbemu::UsbDescriptors RomDescriptors();
// A reply as the input report that carries it, report number first; a
// response fills all 64 bytes of report 4.
std::vector<uint8_t> InputReport(const Reply& reply);

} // namespace imxrom
