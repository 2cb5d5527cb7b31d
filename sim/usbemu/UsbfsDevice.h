// An emulated USB device as libusb reaches it through usbfs: the node answers
// the ioctls (capabilities, claim, descriptors, URB submit, reap and discard)
// and keeps each client's URBs, and a function supplies what differs from one
// device to the next: its control requests, what it does with OUT data and
// which IN transfers it takes. The node is a pty slave whose output is stopped
// while no URB is finished, so poll() shows readiness as real usbfs does.
//
// The front end's mutex guards the device as well: the node's handlers take
// it, the front end holds it for every call below, and the function runs
// under it. Make the testbed before any libusb context that should see the
// device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "EmulatedNode.h"

namespace usbemu {

using Lock = std::unique_lock<std::mutex>;

// What a device does with its transfers. Each hook runs with the lock held; one
// that calls into a model may release it for the call and takes it back before
// it returns.
class UsbfsFunction {
  public:
    virtual ~UsbfsFunction() = default;
    // A request on endpoint 0 other than a standard GET_DESCRIPTOR: setup is the
    // 8-byte setup packet, data its data stage of room bytes. Returns the URB's
    // status (-EPIPE stalls) and sets actual.
    virtual int control(const uint8_t* setup, uint8_t* data, size_t room, int& actual, Lock& lock);
    // An IN transfer on a bulk or interrupt endpoint: 0 parks it until input is
    // queued, anything else ends it at once with that status.
    virtual int in(uint8_t endpoint);
    // The bytes of an OUT transfer on a bulk or interrupt endpoint: 0 takes them
    // all, anything else ends the transfer with that status.
    virtual int out(uint8_t endpoint, const std::vector<uint8_t>& bytes, Lock& lock);
};

class UsbfsDevice {
  public:
    // Unplug it before it goes.
    UsbfsDevice(UMockdevTestbed* testbed, std::mutex& mutex, UsbfsFunction& function);
    ~UsbfsDevice();
    UsbfsDevice(const UsbfsDevice&) = delete;
    UsbfsDevice& operator=(const UsbfsDevice&) = delete;

    // Adds the device at entry and announces it; input and claims start afresh.
    bool plug(const UsbDeviceEntry& entry, UsbDescriptors descriptors, std::string* error);
    // Pending transfers end with -ESHUTDOWN and the device goes away; its
    // clients get a moment to reap them. The lock is released meanwhile.
    void unplug(Lock& lock);
    // From plug to the end of unplug.
    bool plugged() const { return plugged_; }
    // Plugged, and no unplug has begun.
    bool present() const { return plugged_ && !gone_; }

    // Claiming an interface fails with this errno (0: claims succeed, one
    // client at a time, as a kernel hands them out).
    void refuseClaims(int error) { claimErrno_ = error; }
    // Opens of the node fail without CAP_DAC_OVERRIDE (mode 0, as before udev
    // applied its rules) or succeed again.
    void allowOpens(bool allow);

    // Bytes for the IN transfers that run together as a bulk stream: a
    // transfer takes what there is, up to its length.
    void send(const uint8_t* bytes, size_t n);
    // A report of its own: a transfer takes this one alone, or when shorter
    // its first part, the next transfer the rest (as full packets on the wire).
    void sendReport(std::vector<uint8_t> report);
    // No input waits for a transfer and no finished URB waits to be reaped.
    bool drained() const;
    // IN transfers parked for input.
    size_t parked() const;
    // Up to n parked IN transfers end now with status; returns how many did.
    unsigned failParked(unsigned n, int status);

  private:
    struct Urb;

    static gboolean sOnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client, gpointer self);
    static void sOnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
    gboolean ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client);
    void claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool take);
    void submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Lock& lock);
    void control(Urb& u, UMockdevIoctlData* buffer, Lock& lock);
    void reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void feedIn();
    void updateReadiness();
    bool reaped() const;
    std::vector<uint8_t> descriptor(uint16_t value) const;

    UMockdevTestbed* testbed_;
    std::mutex& mutex_;
    UsbfsFunction& function_;
    UsbDescriptors descriptors_;
    std::string sysPath_;
    EmulatedNode node_;
    bool plugged_ = false;
    bool gone_ = false; // unplugged: every call but a reap fails with ENODEV
    int claimErrno_ = 0;
    // A kernel gives an interface to one client at a time.
    UMockdevIoctlClient* claimedBy_ = nullptr;
    struct Piece {
        std::vector<uint8_t> bytes;
        bool report;
    };
    std::deque<Piece> input_; // for the host, not yet in a transfer
    size_t inputTaken_ = 0;   // of the first piece
    std::map<UMockdevIoctlClient*, std::deque<std::shared_ptr<Urb>>> pending_, finished_;
};

} // namespace usbemu
