/*
 * Renders the listing commands' data as text through the display, with one message call per
 * printed line, all at info level. The device list picks its heading and row layout from the link
 * type. Type 2 rows add a bracketed dotted-address column; other rows become an error line when
 * the device could not be read. Build lists come newest first from Builds_Newest_First, the same
 * order as the JSON form.
 */
#include "Listings.h"

#include <cstdio>
#include <cstring>

#include "aDefs.h"

namespace {
constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
} // namespace

// Four words in index order, each as eight upper-case hex digits, inside one pair of brackets.
void _display_fingerprint(UpdaterDisplayInterface& display, const Fingerprint& fingerprint) {
    display.message(kInfo, "[ %08X %08X %08X %08X ]", fingerprint.words[0], fingerprint.words[1],
                    fingerprint.words[2], fingerprint.words[3]);
}

void _display_device_list(UpdaterDisplayInterface& display, const std::vector<DeviceInfo>& list,
                          linkType type) {
    // Compared as a plain number: 1 is labelled USB, 2 TCPIP and anything else Unknown; the same 1
    // selects the heading without the address column.
    const uint32_t kind = static_cast<uint32_t>(type);
    display.message(kInfo, "Discovered Devices: (%s)",
                    kind == 1   ? "USB"
                    : kind == 2 ? "TCPIP"
                                : "Unknown");
    // An empty list still prints the title line before "No devices found.".
    if (list.empty()) {
        display.message(kInfo, "    No devices found.");
        return;
    }
    if (kind == 1)
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version "
                               "(Build)    Device Name");
    else
        display.message(kInfo, "    Device    Module   Router  Model          Firmware Version "
                               "(Build)   [IP address]       Device Name");

    for (const DeviceInfo& device : list) {
        const linkSpec& lspec = device.spec;
        const char* model = aDefs_GetModelName(lspec.model);
        // Checked before the error, so a type 2 entry always gets the address row; only other
        // entries can show the error row.
        if (static_cast<uint32_t>(lspec.type) == 2) {
            uint8_t ip[4];
            memcpy(ip, &lspec.ipAddress, sizeof(ip)); // stored in network order
            char address[24];
            snprintf(address, sizeof(address), "[%d.%d.%d.%d]", ip[0], ip[1], ip[2], ip[3]);
            display.message(
                kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)        %-17s  %s",
                lspec.serialNumber, lspec.module, lspec.router, model, device.version_major,
                device.version_minor, static_cast<int>(device.version_patch), device.build_number,
                address, device.device_name.c_str());
        } else if (device.error != aErrNone) {
            // Only the serial and the numeric error code are shown for such a device.
            display.message(kInfo,
                            "    %08X  [Error (%d): Is someone else connected to this device?]",
                            lspec.serialNumber, static_cast<int>(device.error));
        } else {
            display.message(
                kInfo, "    %08X  %02X       %02X      %-12s %3d.%d.%d (%10u)         %s",
                lspec.serialNumber, lspec.module, lspec.router, model, device.version_major,
                device.version_minor, static_cast<int>(device.version_patch), device.build_number,
                device.device_name.c_str());
        }
    }
}

void _display_builds(UpdaterDisplayInterface& display, const BuildList& builds, uint32_t serial) {
    if (builds.empty()) {
        display.message(kInfo, "No builds found for device [%08X]", serial);
        return;
    }
    // The embedded newline adds an empty line before the column heading.
    display.message(kInfo, "Build List for device [%08X]:\n", serial);
    // Both columns are padded and cut to 15 characters, so a longer build or version name is
    // shortened.
    display.message(kInfo, "%-15.15s\t%-15.15s", "Build", "Version");
    for (const auto& [build, version] : Builds_Newest_First(builds))
        display.message(kInfo, "%-15.15s\t%-15.15s", build.c_str(), version.c_str());
}

void _display_jwt(UpdaterDisplayInterface& display, const std::string& token) {
    // Straight to the console: message() would cut a token longer than its 2048-byte buffer.
    display.info_message(token.c_str());
}
