/*
 * Serves the ROM model through a umockdev-emulated hidraw node. plugDevice adds the usb,
 * interface, hid and hidraw records and links a pty-backed node whose ioctl, read and write calls
 * reach Impl's handlers. A write hands output report 1 or 2 to the model outside the lock, then
 * queues the replies as input reports with one byte per report on the pty master. A read pops a
 * report and drains one byte from the slave, so poll readiness follows the queue. A clock thread
 * unplugs the device after the model's jump, and one mutex guards all of Impl's changing state.
 */
#include "HidRomFrontEnd.h"
#include "EmulatedNode.h"
#include "RomUsbDevice.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <umockdev.h>
#include <unistd.h>

namespace imxrom {
namespace {

// Counts plugs across every front end in the process; plug number n gives devnum 122 + n % 6, node
// hidraw(40 + n), minor n and hid instance n + 1.
std::atomic<int> sNextDevice{0};

// How long the clock thread waits after a jump for the host to drain the input queue before it
// unplugs anyway.
constexpr int kLeaveWithinMs = 1000;

} // namespace

// The mutex guards every field below that changes. wake is notified when a read drains a report,
// when a write queues replies, and when the destructor stops the clock.
struct HidRomFrontEnd::Impl {
    UMockdevTestbed* testbed;
    ImxRomModel& model;
    const uint8_t port; // on bus 1, kept across plugs
    const usbemu::UsbDescriptors descriptors = RomDescriptors();
    // The second descriptor string; HIDIOCGRAWNAME, the hid record's HID_NAME and the product
    // attribute all report it.
    const std::string name = descriptors.strings[1];
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool plugged = false, gone = false;
    std::string usbPath;
    usbemu::EmulatedNode node;
    std::deque<std::vector<uint8_t>> input; // reports for the host, number first
    // Size of each output report the host wrote, in order; plug and unplug leave it as it is.
    std::vector<size_t> outSizes;
    // Once set by spuriousReadiness, each later plug writes one extra byte to the pty, so the node
    // polls readable with an empty queue.
    bool spurious = false;
    bool replyTaken = false; // the host read the last queued report and wrote nothing since
    // Counts EAGAIN reads while replyTaken holds; nothing here resets it.
    unsigned readsBeyondReply = 0;
    // Runs runClock from construction until the destructor sets stopClock under the mutex.
    std::thread clock;
    bool stopClock = false;

    // Port 0 draws one from usbemu::TakePort once, here, so unplugging and plugging again keeps
    // the device on the same port.
    Impl(UMockdevTestbed* tb, ImxRomModel& m, uint8_t p)
        : testbed(tb), model(m), port(p ? p : usbemu::TakePort()) {}

    // Mutex held.
    void queue(const std::vector<Reply>& replies) {
        // Each reply becomes one queued input report plus one byte on the pty master, keeping a
        // readable byte per queued report.
        for (const Reply& r : replies) {
            input.push_back(InputReport(r));
            uint8_t one = 1;
            (void)!::write(node.master, &one, 1);
        }
    }

    // Bridges umockdev's signals, connected in plugDevice with this as user data, to the member
    // handlers.
    static gboolean onIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* c, gpointer self) {
        return static_cast<Impl*>(self)->ioctl(base, c);
    }
    static gboolean onRead(UMockdevIoctlBase* base, UMockdevIoctlClient* c, gpointer self) {
        return static_cast<Impl*>(self)->read(base, c);
    }
    static gboolean onWrite(UMockdevIoctlBase* base, UMockdevIoctlClient* c, gpointer self) {
        return static_cast<Impl*>(self)->write(base, c);
    }

    // Resolves the pointer argument to sizeof(T) bytes of the client's memory, copies value there
    // and drops the reference resolve returned.
    template <class T> static void put(UMockdevIoctlData* arg, const T& value) {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(T), nullptr);
        memcpy(d->data, &value, sizeof(T));
        g_object_unref(d);
    }

    // Copies text into a buffer of room bytes, cut to fit and always ending in a zero. For
    // example, room 8 and a 20-character name give 7 characters and the terminator.
    static void putText(UMockdevIoctlData* arg, size_t room, const char* text) {
        size_t n = std::min(room, strlen(text) + 1);
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, n, nullptr);
        memcpy(d->data, text, n);
        d->data[n - 1] = 0;
        g_object_unref(d);
    }

    // Answers the hidraw ioctls hidapi issues: descriptor size and bytes, raw info (bus type 3,
    // vendor, product), name and physical path. Any other request fails with ENOTTY.
    gboolean ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> lock(mutex);
        // A call from a node of an earlier plug, or one made once unplug has begun, gets ENODEV,
        // as from a removed device.
        if (base != node.handler || gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        gulong request = umockdev_ioctl_client_get_request(client);
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        if (request == HIDIOCGRDESCSIZE) {
            put(arg, int(sizeof(kRomReportDescriptor)));
        } else if (request == HIDIOCGRDESC) {
            hidraw_report_descriptor d{};
            d.size = sizeof(kRomReportDescriptor);
            memcpy(d.value, kRomReportDescriptor, sizeof(kRomReportDescriptor));
            put(arg, d);
        } else if (request == HIDIOCGRAWINFO) {
            hidraw_devinfo info{3, int16_t(kRomVendor), int16_t(kRomProduct)};
            put(arg, info);
        } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == 0x04) { // HIDIOCGRAWNAME
            putText(arg, _IOC_SIZE(request), name.c_str());
        } else if (_IOC_TYPE(request) == 'H' && _IOC_NR(request) == 0x05) { // HIDIOCGRAWPHYS
            putText(arg, _IOC_SIZE(request), "usb-imxrom/input0");
        } else {
            umockdev_ioctl_client_complete(client, -1, ENOTTY);
            return TRUE;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }

    // Hands out the oldest queued input report, report number first; an empty queue gives EAGAIN
    // instead of blocking.
    gboolean read(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
        std::lock_guard<std::mutex> lock(mutex);
        if (base != node.handler || gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        if (input.empty()) {
            // An empty read after the host took the last report of a reply counts toward
            // readsBeyondReply.
            if (replyTaken) readsBeyondReply++;
            umockdev_ioctl_client_complete(client, -1, EAGAIN);
            return TRUE;
        }
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report = std::move(input.front());
        input.pop_front();
        // True only when this read emptied the queue; the next write clears it again.
        replyTaken = input.empty();
        uint8_t one;
        (void)!::read(node.slave, &one, 1); // readiness follows the queue
        // A buffer shorter than the report gets only its head, and the rest is dropped rather than
        // kept for the next read.
        size_t n = std::min(report.size(), size_t(arg->data_len));
        memcpy(arg->data, report.data(), n);
        umockdev_ioctl_client_complete(client, glong(n), 0);
        // Wakes the clock thread, which may be waiting for the queue to drain after a jump.
        wake.notify_all();
        return TRUE;
    }

    // Records the report's size and passes it to the model. Report 1 with at least 16 command
    // bytes is a command, and report 2 with any payload is data. Any other report is only counted
    // and acknowledged with its full length.
    gboolean write(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
        std::unique_lock<std::mutex> lock(mutex);
        if (base != node.handler || gone) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
        std::vector<uint8_t> report(arg->data, arg->data + arg->data_len);
        outSizes.push_back(report.size());
        replyTaken = false;
        // The model runs without this lock, so its work, including an onJump callback it may call,
        // does not hold up reads and ioctls on this node.
        lock.unlock();
        std::vector<Reply> replies;
        if (report.size() >= 17 && report[0] == 1)
            model.command(report.data() + 1, replies);
        else if (report.size() > 1 && report[0] == 2)
            model.data(report.data() + 1, report.size() - 1, replies);
        // Replies are queued only after the model returns, so the host sees a whole reply at once.
        lock.lock();
        queue(replies);
        umockdev_ioctl_client_complete(client, glong(report.size()), 0);
        wake.notify_all();
        return TRUE;
    }

    // After a jump: leave once the host read its answer, or after a second.
    void runClock() {
        // Polls every 20 ms. Once the model has jumped while plugged, it waits up to
        // kLeaveWithinMs for an empty queue or a stop, then unplugs with the lock released because
        // unplugDevice takes it. A plug made after the jump is undone on a later round, since the
        // model reports jumped from then on.
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopClock) {
            if (plugged && !gone && model.jumped()) {
                wake.wait_for(lock, std::chrono::milliseconds(kLeaveWithinMs),
                              [&] { return stopClock || input.empty(); });
                lock.unlock();
                unplugDevice();
                lock.lock();
                continue;
            }
            wake.wait_for(lock, std::chrono::milliseconds(20));
        }
    }

    // Builds the device under the lock: opens a pty-backed node with the three handlers, adds the
    // sysfs records to the testbed and then links the node path. A plug while already plugged
    // succeeds without doing anything.
    bool plugDevice(std::string* error, bool refuseAccess) {
        std::lock_guard<std::mutex> lock(mutex);
        if (plugged) return true;
        int n = sNextDevice++;
        // Above the addresses the module front end hands out on this bus.
        int devnum = 122 + n % 6;
        // A number of its own: umockdev keeps /sys/dev/char links of removed
        // devices, and pty numbers come back.
        unsigned maj = 240, min = unsigned(n);
        char path[64];
        snprintf(path, sizeof(path), "/dev/hidraw%d", 40 + n);
        if (!usbemu::OpenNode(testbed, node, path,
                              {{"handle-ioctl", G_CALLBACK(onIoctl)},
                               {"handle-read", G_CALLBACK(onRead)},
                               {"handle-write", G_CALLBACK(onWrite)}},
                              this, error))
            return false;
        // The read handler drains one byte per report and must not block when the slave holds
        // fewer bytes than that.
        fcntl(node.slave, F_SETFL, fcntl(node.slave, F_GETFL) | O_NONBLOCK);
        usbemu::UsbDeviceEntry entry;
        entry.root = "imxrom";
        entry.port = port;
        entry.devnum = unsigned(devnum);
        entry.speed = 12;
        entry.charDevice = false;
        entry.attributes = {"idVendor=1fc9", "idProduct=0130", "bcdDevice=0001",
                            "manufacturer=" + descriptors.strings[0], "product=" + name};
        // devicePath is relative to /sys; usbPath keeps the full path that RemoveDevice is given
        // at unplug.
        std::string usb = entry.devicePath();
        usbPath = "/sys" + usb;
        // Each later AddDevice runs only while the earlier ones succeeded, so error keeps the
        // first failure.
        bool ok = usbemu::AddDevice(testbed, usbemu::UsbDeviceText(entry, descriptors), error);
        char text[1024];
        // The interface is named 1-<port>:1.0, configuration 1 and interface 0 of the device on
        // bus 1.
        std::string intf = usb + "/1-" + std::to_string(port) + ":1.0";
        snprintf(text, sizeof(text),
                 "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n"
                 "A: bInterfaceClass=03\n",
                 intf.c_str());
        ok = ok && usbemu::AddDevice(testbed, text, error);
        char hidName[32];
        // The hid instance is n + 1 in four hex digits; for example, the first plug (n 0) gives
        // 0003:1FC9:0130.0001.
        snprintf(hidName, sizeof(hidName), "0003:1FC9:0130.%04X", n + 1);
        std::string hid = intf + "/" + hidName;
        snprintf(text, sizeof(text),
                 "P: %s\nE: SUBSYSTEM=hid\nE: HID_ID=0003:00001FC9:00000130\nE: HID_NAME=%s\n"
                 "E: HID_PHYS=usb-imxrom/input0\nE: HID_UNIQ=\nH: report_descriptor=%s\n",
                 hid.c_str(), name.c_str(),
                 usbemu::Hex(kRomReportDescriptor, sizeof(kRomReportDescriptor)).c_str());
        ok = ok && usbemu::AddDevice(testbed, text, error);
        // The hidraw record names node 40 + n with its own major and minor, plus a device link up
        // to the hid record.
        snprintf(text, sizeof(text),
                 "P: %s/hidraw/hidraw%d\nN: hidraw%d\nE: SUBSYSTEM=hidraw\nE: DEVNAME=%s\n"
                 "E: MAJOR=%u\nE: MINOR=%u\nA: dev=%u:%u\nL: device=../../../%s\n",
                 hid.c_str(), 40 + n, 40 + n, path, maj, min, maj, min, hidName);
        ok = ok && usbemu::AddDevice(testbed, text, error);
        // The node appears at its /dev path only after every sysfs record is in.
        if (!ok || !usbemu::LinkNode(testbed, node, error)) return false;
        if (refuseAccess) fchmod(node.slave, 0);
        // One byte more than reports queued keeps the node readable.
        if (spurious) {
            uint8_t one = 1;
            (void)!::write(node.master, &one, 1);
        }
        // Reports queued before this plug never reach the new node, and gone clears only now that
        // the handlers may answer.
        input.clear();
        gone = false;
        plugged = true;
        return true;
    }

    // Marks the device gone first, so handler calls arriving meanwhile get ENODEV. It then removes
    // the sysfs tree and detaches the node with the lock released, so those handlers can take it.
    // Only after retaking the lock does it close the pty and drop queued reports.
    void unplugDevice() {
        std::unique_lock<std::mutex> lock(mutex);
        if (!plugged) return;
        gone = true;
        std::string usb = usbPath, path = node.path;
        lock.unlock();
        usbemu::RemoveDevice(testbed, usb);
        usbemu::DetachNode(testbed, path);
        lock.lock();
        usbemu::CloseNode(node);
        input.clear();
        plugged = false;
    }
};

// The clock thread starts at once and watches for a jump even before the first plug.
HidRomFrontEnd::HidRomFrontEnd(UMockdevTestbed* testbed, ImxRomModel& model, uint8_t port)
    : impl_(std::make_unique<Impl>(testbed, model, port)) {
    impl_->clock = std::thread(&Impl::runClock, impl_.get());
}

std::string HidRomFrontEnd::portPath() const {
    return "1-" + std::to_string(impl_->port);
}

uint8_t HidRomFrontEnd::port() const {
    return impl_->port;
}

// The clock is stopped and joined before the final unplug, so runClock cannot unplug at the same
// time as the object goes away.
HidRomFrontEnd::~HidRomFrontEnd() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopClock = true;
        impl_->wake.notify_all();
    }
    impl_->clock.join();
    unplug();
}

bool HidRomFrontEnd::plug(std::string* error, bool refuseAccess) {
    return impl_->plugDevice(error, refuseAccess);
}

void HidRomFrontEnd::unplug() {
    impl_->unplugDevice();
}

bool HidRomFrontEnd::plugged() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->plugged;
}

std::string HidRomFrontEnd::node() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->node.path;
}

std::vector<size_t> HidRomFrontEnd::outReports() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->outSizes;
}

// Takes effect once: a plugged node gets its extra byte now, and an unplugged one gets it at its
// next plug.
void HidRomFrontEnd::spuriousReadiness() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->spurious) return;
    impl_->spurious = true;
    if (impl_->plugged) {
        uint8_t one = 1;
        (void)!::write(impl_->node.master, &one, 1);
    }
}

unsigned HidRomFrontEnd::readsBeyondReply() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->readsBeyondReply;
}

} // namespace imxrom
