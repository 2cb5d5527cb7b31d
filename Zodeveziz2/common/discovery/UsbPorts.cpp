/*
 * Turns the fixed-slot port-path queries of aDiscovery into string lists. sPorts first offers the
 * query eight slots. When the query reports more devices than that, it asks again with room for
 * the reported count plus eight. It then copies out only as many paths as slots were actually
 * filled.
 */
#include "UsbPorts.h"

#include <algorithm>

#include "aDiscovery.h"
#include "aStream_USB.h"

namespace {

template <typename Find> std::vector<std::string> sPorts(Find find) {
    std::vector<char[aUSB_PORT_PATH_SIZE]> slots(8);
    size_t found = find(slots.data(), slots.size());
    // Devices may come and go between the two looks; the second one counts.
    if (found > slots.size()) {
        // Example: with 10 devices the first call fills 8 slots and returns 10, so the retry
        // offers 18 slots. The min stops a count that grew past 18 from reading beyond the vector.
        slots = std::vector<char[aUSB_PORT_PATH_SIZE]>(found + 8);
        found = std::min(find(slots.data(), slots.size()), slots.size());
    }
    std::vector<std::string> ports;
    for (size_t i = 0; i < found; i++)
        ports.emplace_back(slots[i]);
    return ports;
}

} // namespace

std::vector<std::string> UsbPortsOf(uint32_t serial) {
    return sPorts([serial](char(*paths)[aUSB_PORT_PATH_SIZE], size_t max) {
        return aDiscovery_FindUSBPorts(serial, paths, max);
    });
}

std::vector<std::string> UsbPortsOfDevice(uint16_t vendor, uint16_t product) {
    return sPorts([vendor, product](char(*paths)[aUSB_PORT_PATH_SIZE], size_t max) {
        return aDiscovery_FindUSBDevicePorts(vendor, product, paths, max);
    });
}

std::string UsbOnlyPort(const std::vector<std::string>& ports) {
    // An empty list and a list of several both give "", as does a single device whose path the
    // system could not tell.
    return ports.size() == 1 ? ports[0] : "";
}
