// Where devices sit on USB, as strings: the port paths aDiscovery_FindUSBPorts
// and aDiscovery_FindUSBDevicePorts hand out, however many there are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The port path ("1-4.2") of every module with this serial number now on USB;
// "" for one whose place the system cannot tell.
std::vector<std::string> UsbPortsOf(uint32_t serial);
// The same for every device with this vendor and product (a boot ROM).
std::vector<std::string> UsbPortsOfDevice(uint16_t vendor, uint16_t product);
// The port path when exactly one was found and it is known, else "".
std::string UsbOnlyPort(const std::vector<std::string>& ports);
