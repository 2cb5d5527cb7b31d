// The module as an emulated USB device for tests: umockdev supplies the sysfs
// entry and the device node, the usbfs device of sim/usbemu answers the ioctls
// that libusb issues, and this front end moves the bulk bytes to and from a
// session of the module model.
//
// Make the testbed before any libusb context: a context made earlier never
// sees emulated devices.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ModuleModel.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace vzsim {

struct UsbDeviceSpec {
    uint16_t product = 0;   // 0: the model code (low byte) under 0x8000
    std::string serialText; // empty: the serial number as "%08X"
    uint16_t maxPacket = 512;
    bool streamInterface = true; // false: a vendor interface without the stream protocol
    int claimErrno = 0;          // claiming the interface fails with this (EBUSY, EACCES, ...)
    // After each plug the node refuses opens (mode 0, as before udev applied
    // its rules) for this long; -1: for ever. Needs a host without
    // CAP_DAC_OVERRIDE to show.
    int refuseAccessMs = 0;
    // Its port on the emulated root hub of bus 1, kept across plugs (a module
    // that restarts comes back where it was); 0: a port of its own.
    uint8_t port = 0;
    // A restart keeps it off the bus for the time the module asks (its
    // restartMs) instead of coming straight back.
    bool awayOnRestart = false;
};

class UsbFrontEnd {
  public:
    UsbFrontEnd(UMockdevTestbed* testbed, ModuleModel& model, UsbDeviceSpec shape = {});
    ~UsbFrontEnd();
    UsbFrontEnd(const UsbFrontEnd&) = delete;
    UsbFrontEnd& operator=(const UsbFrontEnd&) = delete;

    // Adds the device (a new bus address each time) and announces it.
    bool plug(std::string* error);
    // Pending transfers end with -ESHUTDOWN, the device goes away.
    void unplug();
    bool plugged() const;
    // Where it sits, as the host names it ("1-<port>").
    std::string portPath() const;

    // Bulk IN transfers the host has submitted that wait for the module.
    size_t parkedInTransfers() const;
    // Sizes of the bulk OUT transfers the host made so far.
    std::vector<size_t> outTransfers() const;
    // The next n bulk IN transfers fail with this status (-EPROTO: I/O error,
    // -EPIPE: stall).
    void failInTransfers(unsigned n, int status);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace vzsim
