#include "UsbRomFrontEnd.h"
#include "RomUsbDevice.h"
#include "UsbfsDevice.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <vector>

namespace imxrom {
namespace {

// Bus 2, so that these never meet the bus addresses of other emulated devices.
std::atomic<int> sNextDevnum{0};

constexpr uint8_t kClassToInterface = 0x21;
constexpr uint8_t kSetReport = 0x09;
constexpr uint8_t kSetIdle = 0x0A;

} // namespace

struct UsbRomFrontEnd::Impl : usbemu::UsbfsFunction {
    ImxRomModel& model;
    std::mutex mutex;
    usbemu::UsbfsDevice device;

    Impl(UMockdevTestbed* tb, ImxRomModel& m) : model(m), device(tb, mutex, *this) {}

    // The output reports come as SET_REPORT; the lock is released while the
    // model takes one.
    int control(const uint8_t* setup, uint8_t* data, size_t room, int& actual,
                usbemu::Lock& lock) override {
        uint8_t requestType = setup[0], request = setup[1];
        uint16_t value = uint16_t(setup[2] | setup[3] << 8);
        if (requestType == kClassToInterface && request == kSetIdle) return 0;
        if (requestType != kClassToInterface || request != kSetReport || (value >> 8) != 2 ||
            room <= 1)
            return -EPIPE;
        std::vector<uint8_t> bytes(data, data + room);
        const uint8_t* report = bytes.data();
        std::vector<Reply> replies;
        lock.unlock();
        if (report[0] == 1 && room >= 17)
            model.command(report + 1, replies);
        else if (report[0] == 2)
            model.data(report + 1, room - 1, replies);
        lock.lock();
        for (const Reply& r : replies)
            device.sendReport(InputReport(r));
        // The kernel reports what went through; clients check it.
        actual = int(room);
        return 0;
    }

    // Input reports go out on the one interrupt endpoint.
    int in(uint8_t endpoint) override { return endpoint == kRomInterruptIn ? 0 : -EPIPE; }

    bool plugDevice(std::string* error) {
        std::lock_guard<std::mutex> lock(mutex);
        if (device.plugged()) return true;
        // umockdev keeps the bus links of removed devices: every plug takes a new name.
        usbemu::UsbDeviceEntry entry;
        entry.root = "imxrom";
        entry.bus = 2;
        entry.devnum = entry.port = unsigned(2 + sNextDevnum++ % 120);
        entry.speed = 12;
        entry.attributes = {"idVendor=1fc9", "idProduct=0130"};
        return device.plug(entry, RomDescriptors(), error);
    }

    void unplugDevice() {
        usbemu::Lock lock(mutex);
        device.unplug(lock);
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
