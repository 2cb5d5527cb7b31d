// The boot ROM as an emulated USB device 1FC9:0130 for libusb clients (such as
// imx_usb) that talk HID reports through usbfs rather than hidraw: output
// reports 1 (command) and 2 (data) come as SET_REPORT control transfers, input
// reports 3 and 4 go out on interrupt endpoint 0x81, one report per transfer.
// The usbfs calls are answered by the usbfs device of sim/usbemu.
//
// The device stays on the bus until unplugged. Make the testbed before any
// libusb context that should see it.
#pragma once

#include <memory>
#include <string>

#include "ImxRomModel.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace imxrom {

class UsbRomFrontEnd {
  public:
    UsbRomFrontEnd(UMockdevTestbed* testbed, ImxRomModel& model);
    ~UsbRomFrontEnd();
    UsbRomFrontEnd(const UsbRomFrontEnd&) = delete;
    UsbRomFrontEnd& operator=(const UsbRomFrontEnd&) = delete;

    bool plug(std::string* error);
    // Pending transfers end with -ESHUTDOWN, the device goes away.
    void unplug();

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace imxrom
