#include "UsbRomFrontEnd.h"
#include "EmulatedNode.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <linux/usbdevice_fs.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <termios.h>
#include <umockdev.h>
#include <unistd.h>
#include <vector>

namespace imxrom {
namespace {

// Bus 2, so that these never meet the bus addresses of other emulated devices.
std::atomic<int> sNextDevnum{0};

constexpr size_t kResponseBytes = 64;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kSetIdle = 0x0A;

// Vendor page; output reports 1 (16 bytes) and 2 (1024), input 3 (4) and 4 (64).
const uint8_t kReportDescriptor[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x85, 0x01,
    0x95, 0x10, 0x09, 0x01, 0x91, 0x02, 0x85, 0x02, 0x96, 0x00, 0x04, 0x09, 0x01, 0x91, 0x02, 0x85,
    0x03, 0x95, 0x04, 0x09, 0x01, 0x81, 0x02, 0x85, 0x04, 0x95, 0x40, 0x09, 0x01, 0x81, 0x02, 0xC0};
const uint8_t kDeviceDescriptor[] = {18,   1,    0x00, 0x02, 0,    0, 0, 64, 0xC9,
                                     0x1F, 0x30, 0x01, 0x01, 0x00, 1, 2, 0,  1};
const uint8_t kConfigDescriptor[] = {9,  2,    34,   0,    1,  1, 0,    0x80,
                                     50, // configuration
                                     9,  4,    0,    0,    1,  3, 0,    0,
                                     0, // HID interface
                                     9,  0x21, 0x10, 0x01, 0,  1, 0x22, sizeof(kReportDescriptor),
                                     0,                               // HID descriptor
                                     7,  5,    0x81, 3,    64, 0, 1}; // interrupt IN

struct Urb {
    UMockdevIoctlData* data = nullptr; // resolved at submit, owned here
    gulong address = 0;                // the client's urb address
    bool in = false;
    std::vector<uint8_t> bytes; // IN bytes to hand over at reap
    int status = 0;
    int actual = 0;
    size_t capacity = 0;
};

std::vector<uint8_t> sStringDescriptor(uint8_t index) {
    if (index == 0) return {4, 3, 0x09, 0x04};
    std::string text = index == 1 ? "Simulated" : "Simulated boot ROM";
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

} // namespace

struct UsbRomFrontEnd::Impl {
    UMockdevTestbed* testbed;
    ImxRomModel& model;
    std::mutex mutex;
    bool plugged = false, gone = false;
    std::string syspath;
    usbemu::EmulatedNode node;
    std::deque<std::vector<uint8_t>> input; // reports for the host, number first
    std::map<UMockdevIoctlClient*, std::deque<std::shared_ptr<Urb>>> pending, finished;

    Impl(UMockdevTestbed* tb, ImxRomModel& m) : testbed(tb), model(m) {}

    // Mutex held: readiness follows the finished queues.
    void updateReadiness() {
        bool any = false;
        for (auto& [client, q] : finished)
            any = any || !q.empty();
        if (node.slave >= 0) tcflow(node.slave, any ? TCOON : TCOOFF);
    }

    // Mutex held: hands queued reports to waiting interrupt transfers. A
    // transfer shorter than the report takes its first part, as full packets
    // would on the wire; the rest goes to the next one.
    void feedIn() {
        for (auto& [client, q] : pending) {
            for (auto it = q.begin(); it != q.end() && !input.empty();) {
                std::shared_ptr<Urb> u = *it;
                std::vector<uint8_t>& report = input.front();
                size_t n = std::min(report.size(), u->capacity);
                u->bytes.assign(report.begin(), report.begin() + long(n));
                report.erase(report.begin(), report.begin() + long(n));
                if (report.empty()) input.pop_front();
                u->actual = int(n);
                u->status = 0;
                finished[client].push_back(u);
                it = q.erase(it);
            }
        }
        updateReadiness();
    }

    // Mutex held.
    void queue(const std::vector<Reply>& replies) {
        for (const Reply& r : replies) {
            std::vector<uint8_t> report{r.report};
            report.insert(report.end(), r.bytes.begin(), r.bytes.end());
            if (r.report == 4) report.resize(1 + kResponseBytes, 0);
            input.push_back(report);
        }
        feedIn();
    }

    static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self) {
        return static_cast<Impl*>(self)->ioctl(base, client);
    }

    gboolean ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
        gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::unique_lock<std::mutex> lock(mutex);
        if (base != node.handler || (gone && request != USBDEVFS_REAPURBNDELAY)) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            UMockdevIoctlData* caps =
                umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
            uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                             USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET |
                             USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
            memcpy(caps->data, &value, sizeof(value));
            g_object_unref(caps);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case USBDEVFS_CLAIMINTERFACE:
        case USBDEVFS_RELEASEINTERFACE: {
            UMockdevIoctlData* n = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
            unsigned number = 0;
            memcpy(&number, n->data, sizeof(number));
            g_object_unref(n);
            umockdev_ioctl_client_complete(client, number ? -1 : 0, number ? ENOENT : 0);
            return TRUE;
        }
        case USBDEVFS_GETDRIVER:
        case USBDEVFS_IOCTL:
            umockdev_ioctl_client_complete(client, -1, ENODATA);
            return TRUE;
        case USBDEVFS_CLEAR_HALT:
        case USBDEVFS_RESETEP:
        case USBDEVFS_SETINTERFACE:
        case USBDEVFS_SETCONFIGURATION:
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        case USBDEVFS_SUBMITURB:
            return submit(client, arg, lock);
        case USBDEVFS_REAPURBNDELAY:
            return reap(client, arg);
        case USBDEVFS_DISCARDURB: {
            gulong address = 0;
            memcpy(&address, arg->data, sizeof(address));
            auto& q = pending[client];
            auto it = std::find_if(q.begin(), q.end(), [&](const std::shared_ptr<Urb>& u) {
                return u->address == address;
            });
            if (it == q.end()) {
                umockdev_ioctl_client_complete(client, -1, EINVAL);
                return TRUE;
            }
            (*it)->status = -ENOENT;
            (*it)->actual = 0;
            finished[client].push_back(*it);
            q.erase(it);
            updateReadiness();
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        default:
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
    }

    gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                    std::unique_lock<std::mutex>& lock) {
        UMockdevIoctlData* data =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
        if (!data) {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto u = std::make_shared<Urb>();
        u->data = data;
        u->address = data->client_addr;
        usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(data->data);
        u->capacity = urb->buffer_length > 0 ? size_t(urb->buffer_length) : 0;
        if (urb->type == USBDEVFS_URB_TYPE_CONTROL) {
            UMockdevIoctlData* buffer =
                u->capacity ? umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                          u->capacity, nullptr)
                            : nullptr;
            control(*u, buffer, lock);
            if (buffer) g_object_unref(buffer);
            finished[client].push_back(u);
        } else if (urb->endpoint == 0x81) {
            u->in = true;
            pending[client].push_back(u);
            feedIn();
        } else {
            u->status = -EPIPE;
            finished[client].push_back(u);
        }
        updateReadiness();
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    // Endpoint 0: descriptors and the output reports; everything else stalls.
    // Mutex held; released while the model takes a report.
    void control(Urb& u, UMockdevIoctlData* buffer, std::unique_lock<std::mutex>& lock) {
        u.status = -EPIPE;
        if (!buffer || u.capacity < 8) return;
        const uint8_t* setup = buffer->data;
        uint8_t requestType = setup[0], request = setup[1];
        uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        uint16_t length = uint16_t(setup[6] | setup[7] << 8);
        size_t room = std::min<size_t>(length, u.capacity - 8);
        if (requestType == 0x21 && request == kSetIdle) {
            u.status = 0;
            return;
        }
        if (requestType == 0x21 && request == kSetReport && (value >> 8) == 2 && room > 1) {
            std::vector<uint8_t> bytes(buffer->data + 8, buffer->data + 8 + room);
            const uint8_t* report = bytes.data();
            std::vector<Reply> replies;
            lock.unlock();
            if (report[0] == 1 && room >= 17)
                model.command(report + 1, replies);
            else if (report[0] == 2)
                model.data(report + 1, room - 1, replies);
            lock.lock();
            queue(replies);
            // The kernel reports what went through; clients check it.
            u.status = 0;
            u.actual = int(room);
            return;
        }
        if (requestType != 0x80 || request != 6) return;
        std::vector<uint8_t> d;
        switch (value >> 8) {
        case 1:
            d.assign(kDeviceDescriptor, kDeviceDescriptor + sizeof(kDeviceDescriptor));
            break;
        case 2:
            d.assign(kConfigDescriptor, kConfigDescriptor + sizeof(kConfigDescriptor));
            break;
        case 3:
            if ((value & 0xFF) > 2) return;
            d = sStringDescriptor(uint8_t(value & 0xFF));
            break;
        default:
            return;
        }
        size_t n = std::min(d.size(), room);
        memcpy(buffer->data + 8, d.data(), n);
        u.status = 0;
        u.actual = int(n);
    }

    gboolean reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
        auto& q = finished[client];
        if (q.empty()) {
            umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : EAGAIN);
            return TRUE;
        }
        std::shared_ptr<Urb> u = q.front();
        q.pop_front();
        usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(u->data->data);
        urb->status = u->status;
        urb->actual_length = u->actual;
        if (u->in && !u->bytes.empty()) {
            UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
                u->data, offsetof(usbdevfs_urb, buffer), u->bytes.size(), nullptr);
            memcpy(buf->data, u->bytes.data(), u->bytes.size());
            g_object_unref(buf);
        }
        UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
        umockdev_ioctl_data_set_ptr(slot, 0, u->data);
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(slot);
        g_object_unref(u->data);
        updateReadiness();
        return TRUE;
    }

    bool plugDevice(std::string* error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (plugged) return true;
        // umockdev keeps the bus links of removed devices: every plug takes a new name.
        int devnum = 2 + sNextDevnum++ % 120;
        char path[64], sys[64];
        snprintf(path, sizeof(path), "/dev/bus/usb/002/%03d", devnum);
        snprintf(sys, sizeof(sys), "/devices/imxrom/usb2/2-%d", devnum);
        if (!usbemu::OpenNode(testbed, node, path, {{"handle-ioctl", G_CALLBACK(onIoctl)}}, this,
                              error))
            return false;
        tcflow(node.slave, TCOOFF);
        std::string descriptors = usbemu::Hex(kDeviceDescriptor, sizeof(kDeviceDescriptor)) +
                                  usbemu::Hex(kConfigDescriptor, sizeof(kConfigDescriptor));
        char text[1024];
        snprintf(text, sizeof(text),
                 "P: %s\nN: bus/usb/002/%03d\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n"
                 "E: BUSNUM=002\nE: DEVNUM=%03d\nE: DEVNAME=%s\nA: busnum=2\nA: devnum=%d\n"
                 "A: idVendor=1fc9\nA: idProduct=0130\nA: bConfigurationValue=1\nA: speed=12\n"
                 "A: dev=189:%d\nH: descriptors=%s\n",
                 sys, devnum, devnum, path, devnum, 128 + devnum, descriptors.c_str());
        if (!usbemu::AddDevice(testbed, text, error) || !usbemu::LinkNode(testbed, node, error))
            return false;
        syspath = std::string("/sys") + sys;
        input.clear();
        gone = false;
        plugged = true;
        return true;
    }

    void unplugDevice() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!plugged) return;
        gone = true;
        for (auto& [client, q] : pending)
            for (auto& u : q) {
                u->status = -ESHUTDOWN;
                u->actual = 0;
                finished[client].push_back(u);
            }
        pending.clear();
        updateReadiness();
        std::string sys = syspath, path = node.path;
        lock.unlock();
        usbemu::RemoveDevice(testbed, sys);
        usbemu::DetachNode(testbed, path);
        lock.lock();
        for (auto* m : {&pending, &finished})
            for (auto& [client, q] : *m)
                for (auto& u : q)
                    g_object_unref(u->data);
        pending.clear();
        finished.clear();
        usbemu::CloseNode(node);
        input.clear();
        plugged = false;
    }
};

UsbRomFrontEnd::UsbRomFrontEnd(UMockdevTestbed* testbed, ImxRomModel& model)
    : impl_(std::make_unique<Impl>(testbed, model)) {}

UsbRomFrontEnd::~UsbRomFrontEnd() {
    unplug();
}

bool UsbRomFrontEnd::plug(std::string* error) {
    return impl_->plugDevice(error);
}

void UsbRomFrontEnd::unplug() {
    impl_->unplugDevice();
}

} // namespace imxrom
