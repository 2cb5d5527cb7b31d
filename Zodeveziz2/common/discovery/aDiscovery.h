// Module discovery: which modules can be reached over a transport, one linkSpec
// per module handed to the caller's callback.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"
#include "aLinkSpec.h"

// TCP/IP discovery datagrams: request to the group, replies to the requester.
#define aDISCOVERY_GROUP "232.2.2.2"
#define aDISCOVERY_REQUEST_PORT 9888
#define aDISCOVERY_REPLY_PORT 9889
#define aDISCOVERY_DATAGRAM 16
#define aDISCOVERY_RECEIVE_TIMEOUT_MS 2000

// Called on the caller's thread with a specifier that is valid only during the
// call. Set *success to count it; return non-zero to go on, 0 to stop.
typedef uint8_t (*aDiscoveryModuleFoundProc)(const linkSpec* lspec, bool* success, void* ref);

// Number of specifiers the callback accepted (saturates at 255). The interface
// address (network byte order) is used for AETHER only.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);

// Modules shared by link servers: on this host (interface 0 or 127.0.0.1, or
// no network interface) by multicast on the loopback interface, else by
// beacons on the given interface.
uint8_t aDiscovery_Enumerate_aEtherModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface);

// IPv4 addresses (network byte order) of the host's broadcast-capable
// interfaces, at most capacity; returns how many were stored.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t capacity);
// Dotted text of an address; its length, or 0 when size is below 16 or the
// conversion fails.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* text, size_t size);

// A new specifier owned by the caller (aLinkSpec_Destroy), or null.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);
// The first module found with a non-zero serial number, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Where devices sit on USB, so that one of several alike can be told by its
// place: the port path ("1-4.2", aUSB_PORT_PATH_SIZE bytes; "" where the
// system cannot tell) of each module with this serial number, or with
// serialNumber 0 of each device with this vendor and product. At most max
// paths are stored; returns how many devices there are.
size_t aDiscovery_FindUSBPorts(uint32_t serialNumber, char (*paths)[32], size_t max);
size_t aDiscovery_FindUSBDevicePorts(uint16_t vendor, uint16_t product, char (*paths)[32],
                                     size_t max);
