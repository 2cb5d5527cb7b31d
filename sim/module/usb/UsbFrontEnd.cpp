/*
 * Presents a module model as an emulated USB device: Impl owns a usbfs device that calls back into
 * in() and out() for the bulk endpoints, and a clock thread that polls the model's session for due
 * bytes and sends them to the host. Each plug opens a fresh session and takes a new bus address,
 * and each unplug drops the session. When the session asks to close, the clock unplugs the device
 * once its output has drained or a second has passed. It then plugs it back after the module's
 * away time, unless the primary device went offline. One mutex guards all Impl state and is
 * released around the session's receive and polling calls and around replugging.
 */
#include "UsbFrontEnd.h"
#include "UsbfsDevice.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "FrontEndLoop.h"

namespace vzsim {
namespace {

// Shared by every front end in the process, so consecutive plugs get different bus addresses; it
// is wrapped into 2..121 where it is used.
std::atomic<int> sNextDevnum{2};

} // namespace

struct UsbFrontEnd::Impl : usbemu::UsbfsFunction {
    UMockdevTestbed* testbed;
    ModuleModel& model;
    UsbDeviceSpec shape;
    std::string serialText;
    uint16_t product;

    // Declared before device, which is built with a reference to it, so the mutex exists first; it
    // guards every field here.
    mutable std::mutex mutex;
    std::condition_variable wake;
    usbemu::UsbfsDevice device;
    std::shared_ptr<ModuleSession> session; // copied under the mutex before use
    std::vector<size_t> outSizes;
    unsigned failIn = 0;
    int failStatus = -EPROTO;
    std::thread clock;
    bool stopClock = false;
    uint64_t plugAt = 0;    // back on the bus then, after a restart
    uint64_t restartAt = 0; // a restart waits for the last answer, until then
    uint64_t accessAt = 0;  // the node refuses opens until then

    Impl(UMockdevTestbed* tb, ModuleModel& m, UsbDeviceSpec s)
        : testbed(tb), model(m), shape(s), device(tb, mutex, *this) {
        uint32_t serial = 0;
        uint8_t modelCode = 0;
        model.locked([&](ModuleModel& mm) {
            if (ModuleDevice* d = mm.primary()) {
                serial = d->identity().serial;
                modelCode = d->identity().model;
            }
            return 0;
        });
        char text[16];
        snprintf(text, sizeof(text), "%08X", serial);
        // A fixed serialText in the spec wins; otherwise serial 0x1234 gives "00001234", and 0 is
        // used when the model has no primary device.
        serialText = shape.serialText.empty() ? text : shape.serialText;
        product = shape.product ? shape.product : modelCode;
        // The chosen port is written back into shape, so every later plug reuses it.
        if (shape.port == 0) shape.port = usbemu::TakePort();
        device.refuseClaims(shape.claimErrno);
    }

    usbemu::UsbDescriptors descriptors() const {
        // Product and maxPacket go into the tables low byte first: 512 gives lo 0x00, hi 0x02; sub
        // and proto are 0 when streamInterface is false.
        uint8_t lo = uint8_t(shape.maxPacket), hi = uint8_t(shape.maxPacket >> 8);
        uint8_t sub = shape.streamInterface ? 0x88 : 0, proto = shape.streamInterface ? 0x10 : 0;
        return {{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0xFF, 0x24, uint8_t(product),
                 uint8_t(product >> 8), 0x00, 1, 1, 2, 3, 1},
                {9, 2, 32,   0, 1,  1,    0,   0x80,  50, // configuration
                 9, 4, 0,    0, 2,  0xFF, sub, proto, 0,  // interface
                 7, 5, 0x81, 2, lo, hi,   0,              // bulk IN
                 7, 5, 0x02, 2, lo, hi,   0},             // bulk OUT
                {"Simulated", "Simulated module", serialText}};
    }

    // Bulk IN: parked for the module's bytes unless told to fail.
    int in(uint8_t) override {
        // Each call with failures pending consumes one: with failIn 2, the next two submissions
        // get failStatus and the third parks.
        if (failIn == 0) return 0;
        failIn--;
        return failStatus;
    }

    // Bulk OUT: to the module's session, outside the lock.
    int out(uint8_t, const std::vector<uint8_t>& bytes, usbemu::Lock& lock) override {
        outSizes.push_back(bytes.size());
        // The local copy keeps the session alive while the lock is released, even if unplugDevice
        // resets the member meanwhile; empty writes are counted but not forwarded.
        if (std::shared_ptr<ModuleSession> session = this->session; session && !bytes.empty()) {
            lock.unlock();
            session->receive(bytes.data(), bytes.size(), simcommon::nowMs());
            lock.lock();
            wake.notify_all();
        }
        return 0;
    }

    void runClock() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopClock) {
            if (plugAt && simcommon::nowMs() >= plugAt) {
                plugAt = 0;
                lock.unlock();
                // plugDevice takes the mutex itself and asks the model first, hence the unlock;
                // continue rechecks state that may have changed meanwhile.
                plugDevice(nullptr);
                lock.lock();
                continue;
            }
            if (accessAt && simcommon::nowMs() >= accessAt) {
                accessAt = 0;
                device.allowOpens(true);
            }
            if (std::shared_ptr<ModuleSession> session = this->session) {
                lock.unlock();
                uint64_t now = simcommon::nowMs();
                std::vector<uint8_t> out = session->takeDue(now);
                int due = session->msUntilDue(now);
                bool close = session->closeRequested();
                lock.lock();
                device.send(out.data(), out.size());
                // One close request starts one restart, with a deadline a second ahead; the
                // restart itself waits for the drain or that deadline, and only while the device
                // is on the bus.
                if (close && !restartAt) restartAt = simcommon::nowMs() + 1000;
                if (restartAt && (device.drained() || simcommon::nowMs() >= restartAt) &&
                    device.present()) {
                    // The module restarts once its last answer went out: it
                    // leaves the bus and comes back.
                    restartAt = 0;
                    // away is 0 unless awayOnRestart, so by default the device returns on the next
                    // pass.
                    unsigned away = shape.awayOnRestart ? session->awayMs() : 0;
                    lock.unlock();
                    unplugDevice();
                    // When the primary went offline, plugAt stays 0 and the device stays off the
                    // bus.
                    bool gone = model.locked(
                        [](ModuleModel& m) { return m.primary() && m.primary()->offline(); });
                    lock.lock();
                    if (!gone) plugAt = simcommon::nowMs() + away;
                    continue;
                }
                // -1 (nothing due) or anything over 100 becomes 100 ms; during a pending restart
                // or replug the clock polls every 2 ms.
                if (due < 0 || due > 100) due = 100;
                if (restartAt || plugAt) due = 2;
                wake.wait_for(lock, std::chrono::milliseconds(due));
            } else {
                uint64_t now = simcommon::nowMs(), wait = 100;
                // Sleeps until plugAt, capped at 100 ms: plugAt 30 ms ahead waits 30, one already
                // past waits 0.
                if (plugAt) wait = plugAt > now ? std::min<uint64_t>(plugAt - now, 100) : 0;
                wake.wait_for(lock, std::chrono::milliseconds(wait));
            }
        }
    }

    bool plugDevice(std::string* error) {
        // A module may come back under another serial number (a loader with a
        // serial of its own); the model is asked before our lock is taken.
        uint32_t serial = model.locked(
            [](ModuleModel& m) { return m.primary() ? m.primary()->identity().serial : 0u; });
        std::unique_lock<std::mutex> lock(mutex);
        // A plug while plugged succeeds without a new address or session.
        if (device.plugged()) return true;
        if (shape.serialText.empty()) {
            char digits[16];
            snprintf(digits, sizeof(digits), "%08X", serial);
            serialText = digits;
        }
        usbemu::UsbDeviceEntry entry;
        entry.root = "vzsim";
        entry.port = shape.port;
        // Counter 2 gives address 2, 121 gives 121, and 122 wraps back to 2.
        entry.devnum = unsigned(2 + (sNextDevnum++ - 2) % 120); // bus addresses stay below 128
        if (!device.plug(entry, descriptors(), error)) return false;
        // Positive ms refuses opens until the clock lifts it, negative refuses them for good, 0
        // not at all.
        if (shape.refuseAccessMs != 0) {
            device.allowOpens(false);
            if (shape.refuseAccessMs > 0)
                accessAt = simcommon::nowMs() + uint64_t(shape.refuseAccessMs);
        }
        session = model.openSession();
        wake.notify_all();
        return true;
    }

    void unplugDevice() {
        std::unique_lock<std::mutex> lock(mutex);
        device.unplug(lock);
        session.reset();
    }
};

UsbFrontEnd::UsbFrontEnd(UMockdevTestbed* testbed, ModuleModel& model, UsbDeviceSpec shape)
    : impl_(std::make_unique<Impl>(testbed, model, shape)) {
    impl_->clock = std::thread(&Impl::runClock, impl_.get());
}

UsbFrontEnd::~UsbFrontEnd() {
    // The clock first: a restart it is running would otherwise unplug alongside.
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->stopClock = true;
        impl_->wake.notify_all();
    }
    impl_->clock.join();
    unplug();
}

bool UsbFrontEnd::plug(std::string* error) {
    return impl_->plugDevice(error);
}
void UsbFrontEnd::unplug() {
    impl_->unplugDevice();
}

std::string UsbFrontEnd::portPath() const {
    return "1-" + std::to_string(impl_->shape.port);
}

bool UsbFrontEnd::plugged() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->device.plugged();
}

size_t UsbFrontEnd::parkedInTransfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->device.parked();
}

std::vector<size_t> UsbFrontEnd::outTransfers() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->outSizes;
}

void UsbFrontEnd::failInTransfers(unsigned n, int status) {
    // failParked fails the transfers already waiting, and the count it returns is subtracted from
    // n, so with n 3 and one reported, failIn becomes 2; failIn is replaced, not added to.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->failStatus = status;
    // Transfers already waiting fail now.
    impl_->failIn = n - impl_->device.failParked(n, status);
}

} // namespace vzsim
