// The device node of an emulated device for tests: umockdev supplies the sysfs
// entries and the node, a handler answers the calls a client makes on it, and
// the node is a symlink to a pty slave so that poll() can show readiness the
// way the real node does (the front end drives the pty).
//
// A testbed is not made for several threads: callers that share one across
// threads take turns around these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <umockdev.h>
#include <vector>

namespace usbemu {

struct EmulatedNode {
    std::string path; // as the client sees it, e.g. "/dev/hidraw40"
    std::string ptyName;
    int master = -1, slave = -1;
    UMockdevIoctlBase* handler = nullptr;
};

// A handler signal ("handle-ioctl", "handle-read", "client-vanished", ...).
struct NodeSignal {
    const char* name;
    GCallback callback;
};

// Opens the raw pty behind the node and attaches a handler with these signals
// (self is their user data) at path: the handler comes first, so the node is
// served as soon as its device is announced.
bool OpenNode(UMockdevTestbed* testbed, EmulatedNode& node, const std::string& path,
              std::initializer_list<NodeSignal> signals, gpointer self, std::string* error);
// Adds and announces a device given in umockdev's text form ("P: ...\nE: ...").
bool AddDevice(UMockdevTestbed* testbed, const std::string& text, std::string* error);
// Replaces the plain file a device's "N:" line made at the node with the link
// to the pty.
bool LinkNode(UMockdevTestbed* testbed, const EmulatedNode& node, std::string* error);
// Announces the removal of the device at sysPath ("/sys/devices/...") and removes it.
void RemoveDevice(UMockdevTestbed* testbed, const std::string& sysPath);
// Stops serving the node at path.
void DetachNode(UMockdevTestbed* testbed, const std::string& path);
// Closes the pty and drops the handler.
void CloseNode(EmulatedNode& node);

// A port on the emulated root hub of bus 1 for a device that is given none:
// each call a new one, from 20 up (tests that place devices pick below 20).
// libusb reads a device's port from its sysfs name ("1-<port>"), so a device
// that keeps its port across plugs keeps its name.
uint8_t TakePort();
// A device sits at this port of bus 1 now.
bool PortInUse(UMockdevTestbed* testbed, uint8_t port);

struct UsbDescriptors {
    std::vector<uint8_t> device, config;
    std::vector<std::string> strings; // string descriptors 1, 2, ... (0 lists US English)
};

// Where a usb_device sits and what sysfs shows of it besides its descriptors.
struct UsbDeviceEntry {
    std::string root; // the host controller's folder in /sys/devices
    unsigned bus = 1;
    unsigned port = 0;                   // on the root hub: the device is "<bus>-<port>"
    unsigned devnum = 0;                 // its bus address
    unsigned speed = 480;                // Mbit/s
    bool charDevice = true;              // sysfs gives the node's numbers (dev=189:N)
    std::vector<std::string> attributes; // more "name=value" lines, after devnum

    std::string devicePath() const; // "/devices/<root>/usb<bus>/<bus>-<port>"
    std::string nodePath() const;   // "/dev/bus/usb/<bus>/<devnum>"
};

// The entry in umockdev's text form, with the device and configuration
// descriptors. It names the node (N: and DEVNAME): libusb lists only a device
// that has one.
std::string UsbDeviceText(const UsbDeviceEntry& entry, const UsbDescriptors& descriptors);

// Bytes in lower-case hex, as umockdev takes descriptors.
std::string Hex(const uint8_t* bytes, size_t n);

} // namespace usbemu
