/*
 * Describes the ROM's USB device and turns model replies into HID input reports.
 */
#include "RomUsbDevice.h"

#include <algorithm>

namespace imxrom {

usbemu::UsbDescriptors RomDescriptors() {
    const uint8_t in = kRomInterruptIn, reportSize = sizeof(kRomReportDescriptor);
    // The device descriptor is 18 bytes, with vendor and product low byte first. The
    // configuration's total length of 34 is the 9+9+9+7 bytes of the configuration, interface, HID
    // and endpoint descriptors.
    return {{18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(kRomVendor), uint8_t(kRomVendor >> 8),
             uint8_t(kRomProduct), uint8_t(kRomProduct >> 8), 0x01, 0x00, 1, 2, 0, 1},
            {9, 2,    34,   0,    1,  1, 0,    0x80,       50, // configuration
             9, 4,    0,    0,    1,  3, 0,    0,          0,  // HID interface
             9, 0x21, 0x10, 0x01, 0,  1, 0x22, reportSize, 0,  // HID descriptor
             7, 5,    in,   3,    64, 0, 1},                   // interrupt IN
            {"Simulated", "Simulated boot ROM"}};
}

std::vector<uint8_t> InputReport(const Reply& reply) {
    constexpr size_t kResponseBytes = 64;
    std::vector<uint8_t> report(1 + reply.bytes.size());
    report[0] = reply.report;
    std::copy(reply.bytes.begin(), reply.bytes.end(), report.begin() + 1);
    // Report 4 is padded with zeros to 65 bytes, report number included. Other reports keep their
    // length, so a 4-byte reply in report 3 makes 5 bytes.
    if (reply.report == 4) report.resize(1 + kResponseBytes, 0);
    return report;
}

} // namespace imxrom
