// The boot ROM as an emulated USB HID device 1FC9:0130 for tests: umockdev
// supplies the sysfs chain (usb device, interface, hid, hidraw) and the node,
// and this front end answers the hidraw calls hidapi makes: output reports 1
// (command) and 2 (data), input reports 3 (security status) and 4 (response).
// The node is a symlink to a pty slave that holds one byte per queued input
// report, so poll() shows readiness as a real hidraw node does.
//
// After a jump the device leaves the bus once the host has read what was due
// (at most 1 s later). Make the testbed before hid_init in this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ImxRomModel.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace imxrom {

class HidRomFrontEnd {
  public:
    // port: on the emulated root hub of bus 1, as for modules (0: one of its own).
    HidRomFrontEnd(UMockdevTestbed* testbed, ImxRomModel& model, uint8_t port = 0);
    ~HidRomFrontEnd();
    HidRomFrontEnd(const HidRomFrontEnd&) = delete;
    HidRomFrontEnd& operator=(const HidRomFrontEnd&) = delete;

    // refuseAccess: the node lets nobody without CAP_DAC_OVERRIDE open it (its
    // rules are missing) for as long as it is plugged.
    bool plug(std::string* error, bool refuseAccess = false);
    void unplug();
    bool plugged() const;
    // The hidraw node of the last plug, e.g. /dev/hidraw40.
    std::string node() const;
    // Where it sits, as the host names it ("1-<port>"): the loader it starts
    // comes up there.
    std::string portPath() const;
    uint8_t port() const;
    // Sizes of the output reports the host wrote, report number included.
    std::vector<size_t> outReports() const;
    // The node shows input even when none is queued (a spurious wake-up);
    // a read then finds nothing.
    void spuriousReadiness();
    // Reads that found nothing after the host had taken a whole reply and
    // before it wrote again: a host that knows where a reply ends makes none.
    unsigned readsBeyondReply() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace imxrom
