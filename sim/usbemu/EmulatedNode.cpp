/*
 * Wraps umockdev testbed calls for an emulated device node. A node is a raw pty pair plus an ioctl
 * handler attached at the node's path. A device is added from umockdev's text form, and the plain
 * file its "N:" line creates is then replaced by a symlink to the pty slave. UsbfsDevice sets up
 * with OpenNode, AddDevice, LinkNode and tears down with RemoveDevice, DetachNode, CloseNode.
 * Failures return false and, when `error` is given, copy the GLib message or a short fallback
 * naming the call. UsbDeviceText and Hex build the text record of a USB device.
 */
#include "EmulatedNode.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "RawPty.h"

namespace usbemu {
namespace {

// Copies the GError's message, or the failed call's name when there is none, and frees the error.
// It always returns false so callers can return it directly.
bool sFail(GError*& gerror, const char* what, std::string* error) {
    if (error) *error = gerror ? gerror->message : what;
    g_clear_error(&gerror);
    return false;
}

} // namespace

bool OpenNode(UMockdevTestbed* testbed, EmulatedNode& node, const std::string& path,
              std::initializer_list<NodeSignal> signals, gpointer self, std::string* error) {
    if (!simpty::OpenRawPty(node.master, node.slave, node.ptyName, "", error)) return false;
    node.path = path;
    // The signals are connected before the handler is attached, so the first call through the path
    // already reaches the callbacks.
    node.handler = umockdev_ioctl_base_new();
    for (const NodeSignal& s : signals)
        g_signal_connect(node.handler, s.name, s.callback, self);
    GError* gerror = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed, path.c_str(), node.handler, &gerror))
        return sFail(gerror, "attach_ioctl", error);
    return true;
}

bool AddDevice(UMockdevTestbed* testbed, const std::string& text, std::string* error) {
    GError* gerror = nullptr;
    if (umockdev_testbed_add_from_string(testbed, text.c_str(), &gerror)) return true;
    return sFail(gerror, "add_from_string", error);
}

bool LinkNode(UMockdevTestbed* testbed, const EmulatedNode& node, std::string* error) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    std::string path = std::string(root) + node.path;
    g_free(root);
    // This removes whatever file the "N:" line made. A failed unlink, when nothing is there, is
    // ignored, and only a failing symlink is reported.
    unlink(path.c_str());
    if (symlink(node.ptyName.c_str(), path.c_str()) != 0) {
        if (error) *error = "symlink " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void RemoveDevice(UMockdevTestbed* testbed, const std::string& sysPath) {
    // The "remove" uevent is emitted before the removal, while the device still exists in the
    // testbed.
    umockdev_testbed_uevent(testbed, sysPath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, sysPath.c_str());
}

void DetachNode(UMockdevTestbed* testbed, const std::string& path) {
    umockdev_testbed_detach_ioctl(testbed, path.c_str(), nullptr);
}

uint8_t TakePort() {
    static std::atomic<unsigned> next{0};
    // The counter wraps modulo 100, so ports run 20 to 119 and then start over. Being atomic, it
    // gives each call its own step even across threads.
    return uint8_t(20 + next++ % 100);
}

bool PortInUse(UMockdevTestbed* testbed, uint8_t port) {
    gchar* root = umockdev_testbed_get_root_dir(testbed);
    // The device's sysfs name is "1-<port>". lstat also counts a link whose target is gone.
    std::string link = std::string(root) + "/sys/bus/usb/devices/1-" + std::to_string(port);
    g_free(root);
    struct stat st;
    return lstat(link.c_str(), &st) == 0;
}

void CloseNode(EmulatedNode& node) {
    simpty::CloseRawPty(node.master, node.slave);
    // The handler is cleared after its unref, so calling CloseNode again does not unref it twice.
    if (node.handler) g_object_unref(node.handler);
    node.handler = nullptr;
}

std::string UsbDeviceEntry::devicePath() const {
    return "/devices/" + root + "/usb" + std::to_string(bus) + "/" + std::to_string(bus) + "-" +
           std::to_string(port);
}

std::string UsbDeviceEntry::nodePath() const {
    char path[32];
    // With %03u, bus 1 and devnum 5 give "/dev/bus/usb/001/005".
    snprintf(path, sizeof(path), "/dev/bus/usb/%03u/%03u", bus, devnum);
    return path;
}

std::string UsbDeviceText(const UsbDeviceEntry& entry, const UsbDescriptors& descriptors) {
    char head[256];
    // The udev properties and attributes are built from bus and devnum; DEVNAME repeats the node
    // path.
    snprintf(head, sizeof(head),
             "N: bus/usb/%03u/%03u\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=%03u\n"
             "E: DEVNUM=%03u\nE: DEVNAME=%s\nA: busnum=%u\nA: devnum=%u\n",
             entry.bus, entry.devnum, entry.bus, entry.devnum, entry.nodePath().c_str(), entry.bus,
             entry.devnum);
    std::string text = "P: " + entry.devicePath() + "\n" + head;
    for (const std::string& a : entry.attributes)
        text += "A: " + a + "\n";
    text += "A: bConfigurationValue=1\nA: speed=" + std::to_string(entry.speed) + "\n";
    // 128 minors to a bus, as the kernel gives usbfs nodes (major 189).
    if (entry.charDevice)
        text += "A: dev=189:" + std::to_string((entry.bus - 1) * 128 + entry.devnum) + "\n";
    const std::vector<uint8_t>& device = descriptors.device;
    const std::vector<uint8_t>& config = descriptors.config;
    // The device descriptor bytes come first, then the configuration bytes, as one continuous hex
    // string.
    return text + "H: descriptors=" + Hex(device.data(), device.size()) +
           Hex(config.data(), config.size()) + "\n";
}

std::string Hex(const uint8_t* bytes, size_t n) {
    std::string out;
    char b[3];
    for (size_t i = 0; i < n; i++) {
        // Three bytes hold the two hex digits and the terminating nul.
        snprintf(b, sizeof(b), "%02x", bytes[i]);
        out += b;
    }
    return out;
}

} // namespace usbemu
