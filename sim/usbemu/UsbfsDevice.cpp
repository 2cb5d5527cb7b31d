/*
 * Emulates a usbfs device node. Clients' ioctl calls arrive through umockdev's handler and are
 * answered from the device's descriptors or by a UsbfsFunction that decides control, IN and OUT
 * behaviour. Each transfer (Urb) is kept per client: in pending_ while an IN waits for data, and
 * in finished_ until the client reaps it. send and sendReport queue input, and feedIn hands it to
 * parked INs. The pty slave's output is turned on while any finished transfer awaits reaping, so
 * poll() on the node shows readiness. mutex_ guards the device state and a file-wide lock
 * serialises testbed calls; unplug releases mutex_ around its testbed calls.
 */
#include "UsbfsDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace usbemu {

struct UsbfsDevice::Urb {
    // The reference taken at submit is released once, at reap, when the client vanishes, or at
    // unplug.
    UMockdevIoctlData* data = nullptr; // resolved at submit, owned here
    gulong address = 0;                // the client's urb address
    std::vector<uint8_t> bytes;        // IN bytes to hand over at reap
    int status = 0;
    int actual = 0;
    // The buffer_length the client gave, with a negative value taken as 0. IN bytes never grow
    // past it.
    size_t capacity = 0;
};

namespace {

// A testbed is not made for several threads: devices that come and go on
// their own clocks take turns at it.
std::mutex sTestbedLock;

// bmRequestType 0x80 is device-to-host, standard type, device recipient; GET_DESCRIPTOR is request
// 6 in USB.
constexpr uint8_t kStandardIn = 0x80;
constexpr uint8_t kGetDescriptor = 6;

void sComplete(UMockdevIoctlClient* client, int error) {
    // umockdev gets -1 with errno set to `error`, or 0 on success.
    umockdev_ioctl_client_complete(client, error ? -1 : 0, error);
}

} // namespace

// The defaults: control requests stall (-EPIPE), IN transfers are accepted and parked, and OUT
// transfers stall.
int UsbfsFunction::control(const uint8_t*, uint8_t*, size_t, int&, Lock&) {
    return -EPIPE;
}

int UsbfsFunction::in(uint8_t) {
    return 0;
}

int UsbfsFunction::out(uint8_t, const std::vector<uint8_t>&, Lock&) {
    return -EPIPE;
}

UsbfsDevice::UsbfsDevice(UMockdevTestbed* testbed, std::mutex& mutex, UsbfsFunction& function)
    : testbed_(testbed), mutex_(mutex), function_(function) {}

UsbfsDevice::~UsbfsDevice() = default;

bool UsbfsDevice::plug(const UsbDeviceEntry& entry, UsbDescriptors descriptors,
                       std::string* error) {
    // Plugging an already plugged device does nothing and reports success.
    if (plugged_) return true;
    std::lock_guard<std::mutex> turn(sTestbedLock);
    if (!OpenNode(
            testbed_, node_, entry.nodePath(),
            {{"handle-ioctl", G_CALLBACK(sOnIoctl)}, {"client-vanished", G_CALLBACK(sOnVanished)}},
            this, error))
        return false;
    // Output is suspended so the node polls as not ready until some transfer finishes.
    tcflow(node_.slave, TCOOFF);
    // The pty replaces the plain-file node so poll() tells readiness.
    if (!AddDevice(testbed_, UsbDeviceText(entry, descriptors), error) ||
        !LinkNode(testbed_, node_, error))
        return false;
    // The device state is reset only after the device and its link exist.
    descriptors_ = std::move(descriptors);
    sysPath_ = "/sys" + entry.devicePath();
    claimedBy_ = nullptr;
    input_.clear();
    inputTaken_ = 0;
    gone_ = false;
    plugged_ = true;
    return true;
}

void UsbfsDevice::unplug(Lock& lock) {
    if (!plugged_) return;
    gone_ = true;
    // Parked transfers end with -ESHUTDOWN and no data, and move to finished_ so clients can still
    // reap them.
    for (auto& [client, q] : pending_)
        for (auto& u : q) {
            u->status = -ESHUTDOWN;
            u->actual = 0;
            finished_[client].push_back(u);
        }
    pending_.clear();
    updateReadiness();
    std::string sys = sysPath_, path = node_.path;
    // mutex_ is released because the ioctl handlers take it, and clients must be able to reap
    // while the device goes away.
    lock.unlock();
    {
        std::lock_guard<std::mutex> turn(sTestbedLock);
        RemoveDevice(testbed_, sys);
    }
    // Give the clients a moment to reap the shut-down transfers.
    for (int i = 0; i < 50; i++) {
        lock.lock();
        bool done = reaped();
        lock.unlock();
        if (done) break;
        usleep(2000);
    }
    {
        std::lock_guard<std::mutex> turn(sTestbedLock);
        DetachNode(testbed_, path);
    }
    lock.lock();
    // Transfers that were never reaped are dropped here, each releasing its data reference once.
    for (auto* m : {&pending_, &finished_})
        for (auto& [client, q] : *m)
            for (auto& u : q)
                g_object_unref(u->data);
    pending_.clear();
    finished_.clear();
    CloseNode(node_);
    input_.clear();
    inputTaken_ = 0;
    plugged_ = false;
}

void UsbfsDevice::allowOpens(bool allow) {
    // Sets the mode of the slave that the node symlink leads to: 0600 lets its owner open it, 0
    // refuses opens that go through permission checks.
    if (node_.slave >= 0) fchmod(node_.slave, allow ? 0600 : 0);
}

void UsbfsDevice::send(const uint8_t* bytes, size_t n) {
    if (n == 0) return;
    // Stream bytes: feedIn may split them or join them with neighbouring pieces. An empty send is
    // ignored.
    input_.push_back({std::vector<uint8_t>(bytes, bytes + n), false});
    feedIn();
}

void UsbfsDevice::sendReport(std::vector<uint8_t> report) {
    input_.push_back({std::move(report), true});
    feedIn();
}

bool UsbfsDevice::drained() const {
    // True when no input is queued and no finished transfer waits to be reaped.
    return input_.empty() && reaped();
}

size_t UsbfsDevice::parked() const {
    size_t n = 0;
    for (auto& [client, q] : pending_)
        n += q.size();
    return n;
}

unsigned UsbfsDevice::failParked(unsigned n, int status) {
    // Fails up to n parked transfers with `status`, taking clients in map order and each client's
    // oldest transfer first; returns how many were failed.
    unsigned failed = 0;
    for (auto& [client, q] : pending_)
        while (failed < n && !q.empty()) {
            q.front()->status = status;
            finished_[client].push_back(q.front());
            q.pop_front();
            failed++;
        }
    updateReadiness();
    return failed;
}

bool UsbfsDevice::reaped() const {
    for (auto& [client, q] : finished_)
        if (!q.empty()) return false;
    return true;
}

void UsbfsDevice::updateReadiness() {
    // Output stays on while any client has a finished transfer to reap; this is what poll() on the
    // node sees.
    if (node_.slave >= 0) tcflow(node_.slave, reaped() ? TCOOFF : TCOON);
}

// Hands queued input to parked transfers: stream bytes run together up to a
// transfer's length, a report goes alone.
void UsbfsDevice::feedIn() {
    // Example with capacity 4 and stream pieces "abc" and "def": the first transfer gets "abcd"
    // and leaves inputTaken_ at 1; the next gets "ef". A report only goes into an empty transfer
    // and fills at most one; a report larger than the capacity spreads over several transfers. A
    // transfer with capacity 0 finishes empty as soon as any input is queued.
    for (auto& [client, q] : pending_) {
        while (!q.empty() && !input_.empty()) {
            std::shared_ptr<Urb> u = q.front();
            q.pop_front();
            while (!input_.empty() && u->bytes.size() < u->capacity) {
                Piece& p = input_.front();
                if (p.report && !u->bytes.empty()) break;
                size_t n = std::min(p.bytes.size() - inputTaken_, u->capacity - u->bytes.size());
                auto from = p.bytes.begin() + long(inputTaken_);
                u->bytes.insert(u->bytes.end(), from, from + long(n));
                inputTaken_ += n;
                bool report = p.report;
                if (inputTaken_ == p.bytes.size()) {
                    input_.pop_front();
                    inputTaken_ = 0;
                }
                if (report) break;
            }
            u->actual = int(u->bytes.size());
            u->status = 0;
            finished_[client].push_back(u);
        }
    }
    updateReadiness();
}

gboolean UsbfsDevice::sOnIoctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client,
                               gpointer self) {
    // Static trampoline: `self` is the UsbfsDevice passed to OpenNode as the signal's user data.
    return static_cast<UsbfsDevice*>(self)->ioctl(base, client);
}

void UsbfsDevice::sOnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    UsbfsDevice* d = static_cast<UsbfsDevice*>(self);
    std::lock_guard<std::mutex> lock(d->mutex_);
    // A client that goes away loses its claim and every transfer it still had, pending or
    // finished.
    if (d->claimedBy_ == client) d->claimedBy_ = nullptr;
    for (auto* m : {&d->pending_, &d->finished_}) {
        auto it = m->find(client);
        if (it == m->end()) continue;
        for (auto& u : it->second)
            g_object_unref(u->data);
        m->erase(it);
    }
    d->updateReadiness();
}

gboolean UsbfsDevice::ioctl(UMockdevIoctlBase* base, UMockdevIoctlClient* client) {
    gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    Lock lock(mutex_);
    // A descriptor opened before a replug still reaches us through the old
    // handler: that device is gone for good, as a real one would be. After an
    // unplug finished transfers can still be reaped, nothing else.
    if (base != node_.handler || (gone_ && request != USBDEVFS_REAPURBNDELAY)) {
        sComplete(client, ENODEV);
        return TRUE;
    }
    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        // Writes the capability bits into the client's 32-bit value.
        UMockdevIoctlData* caps = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        uint32_t value = USBDEVFS_CAP_BULK_SCATTER_GATHER | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                         USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_ZERO_PACKET |
                         USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        memcpy(caps->data, &value, sizeof(value));
        sComplete(client, 0);
        g_object_unref(caps);
        break;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_RELEASEINTERFACE:
        claim(client, arg, request == USBDEVFS_CLAIMINTERFACE);
        break;
    case USBDEVFS_GETDRIVER:
    case USBDEVFS_IOCTL:
        // Both are refused with ENODATA.
        sComplete(client, ENODATA);
        break;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_SETINTERFACE:
    case USBDEVFS_SETCONFIGURATION:
        // These are accepted and ignored.
        sComplete(client, 0);
        break;
    case USBDEVFS_SUBMITURB:
        submit(client, arg, lock);
        break;
    case USBDEVFS_REAPURBNDELAY:
        reap(client, arg);
        break;
    case USBDEVFS_DISCARDURB:
        discard(client, arg);
        break;
    default:
        sComplete(client, ENOTTY);
        break;
    }
    return TRUE;
}

void UsbfsDevice::claim(UMockdevIoctlClient* client, UMockdevIoctlData* arg, bool take) {
    UMockdevIoctlData* n = umockdev_ioctl_data_resolve(arg, 0, sizeof(unsigned), nullptr);
    unsigned number = 0;
    memcpy(&number, n->data, sizeof(number));
    g_object_unref(n);
    // Byte 4 of the configuration descriptor is bNumInterfaces. A configuration shorter than 5
    // bytes counts as having none, so every claim fails with ENOENT.
    unsigned interfaces = descriptors_.config.size() > 4 ? descriptors_.config[4] : 0;
    // claimErrno_ can make a valid claim fail, while a release of a valid number never fails. For
    // example, claiming interface 0 of 1 while another client holds it gives EBUSY.
    int failure = number >= interfaces ? ENOENT : take ? claimErrno_ : 0;
    if (!failure && take) {
        if (claimedBy_ && claimedBy_ != client)
            failure = EBUSY;
        else
            claimedBy_ = client;
    } else if (!failure && claimedBy_ == client) {
        claimedBy_ = nullptr;
    }
    sComplete(client, failure);
}

void UsbfsDevice::submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg, Lock& lock) {
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data) {
        sComplete(client, EFAULT);
        return;
    }
    auto u = std::make_shared<Urb>();
    u->data = data;
    u->address = data->client_addr;
    const usbdevfs_urb* urb = reinterpret_cast<const usbdevfs_urb*>(data->data);
    u->capacity = urb->buffer_length > 0 ? size_t(urb->buffer_length) : 0;
    const uint8_t endpoint = urb->endpoint;
    const bool isControl = urb->type == USBDEVFS_URB_TYPE_CONTROL;
    // A non-control transfer with bit 7 of the endpoint set is an IN.
    if (!isControl && (endpoint & 0x80)) {
        // 0 parks the transfer for input. Any other status finishes it at once with no data, ready
        // to reap.
        u->status = function_.in(endpoint);
        if (u->status == 0) {
            pending_[client].push_back(u);
            feedIn();
        } else {
            finished_[client].push_back(u);
        }
    } else {
        // The setup packet and the data stage, or the bytes going out.
        UMockdevIoctlData* buffer =
            u->capacity ? umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer),
                                                      u->capacity, nullptr)
                        : nullptr;
        if (isControl) {
            control(*u, buffer, lock);
        } else {
            std::vector<uint8_t> bytes(buffer ? buffer->data : nullptr,
                                       buffer ? buffer->data + u->capacity : nullptr);
            u->status = function_.out(endpoint, bytes, lock);
            u->actual = u->status == 0 ? int(bytes.size()) : 0;
        }
        if (buffer) g_object_unref(buffer);
        finished_[client].push_back(u);
    }
    updateReadiness();
    // Once the urb itself can be read, submission succeeds; the transfer's outcome shows only in
    // its status at reap.
    sComplete(client, 0);
}

// Standard GET_DESCRIPTOR is answered here, every other request by the function.
void UsbfsDevice::control(Urb& u, UMockdevIoctlData* buffer, Lock& lock) {
    u.status = -EPIPE;
    // Every request stalls unless there is a buffer of at least the 8-byte setup packet.
    if (!buffer || u.capacity < 8) return;
    const uint8_t* setup = buffer->data;
    uint16_t value = uint16_t(setup[2] | setup[3] << 8);
    uint16_t length = uint16_t(setup[6] | setup[7] << 8);
    // The data stage fits after the setup packet: wLength 255 with a 64-byte buffer leaves room
    // for 56 bytes.
    size_t room = std::min<size_t>(length, u.capacity - 8);
    if (setup[0] == kStandardIn && setup[1] == kGetDescriptor) {
        std::vector<uint8_t> d = descriptor(value);
        if (d.empty()) return;
        size_t n = std::min(d.size(), room);
        memcpy(buffer->data + 8, d.data(), n);
        u.status = 0;
        u.actual = int(n);
        return;
    }
    int actual = 0;
    u.status = function_.control(setup, buffer->data + 8, room, actual, lock);
    u.actual = actual;
}

// Empty for one the device does not have.
std::vector<uint8_t> UsbfsDevice::descriptor(uint16_t value) const {
    // Type 1 is the device descriptor, 2 the configuration, 3 a string. Any other type, or a
    // missing string, gives an empty result, and control() then stalls.
    uint8_t type = uint8_t(value >> 8), index = uint8_t(value & 0xFF);
    if (type == 1) return descriptors_.device;
    if (type == 2) return descriptors_.config;
    // String index 0 is the language list and index n is strings[n-1]; a higher index has no
    // string.
    if (type != 3 || index > descriptors_.strings.size()) return {};
    // bLength 4, type 3, then LANGID 0x0409 in little-endian order.
    if (index == 0) return {4, 3, 0x09, 0x04};
    const std::string& text = descriptors_.strings[index - 1];
    // Each character becomes a low byte and a zero high byte, so "AB" gives {6, 3, 'A', 0, 'B',
    // 0}.
    std::vector<uint8_t> d{uint8_t(2 + 2 * text.size()), 3};
    for (char c : text) {
        d.push_back(uint8_t(c));
        d.push_back(0);
    }
    return d;
}

void UsbfsDevice::reap(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    auto& q = finished_[client];
    if (q.empty()) {
        // An empty queue gives EAGAIN, or ENODEV once the device is gone.
        sComplete(client, gone_ ? ENODEV : EAGAIN);
        return;
    }
    std::shared_ptr<Urb> u = q.front();
    q.pop_front();
    // Status and length are written into the client's urb; IN bytes go into the buffer that
    // urb->buffer points to.
    usbdevfs_urb* urb = reinterpret_cast<usbdevfs_urb*>(u->data->data);
    urb->status = u->status;
    urb->actual_length = u->actual;
    if (!u->bytes.empty()) {
        UMockdevIoctlData* buf = umockdev_ioctl_data_resolve(
            u->data, offsetof(usbdevfs_urb, buffer), u->bytes.size(), nullptr);
        memcpy(buf->data, u->bytes.data(), u->bytes.size());
        g_object_unref(buf);
    }
    UMockdevIoctlData* slot = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    // The client's urb address is handed back through the pointer the argument points to.
    umockdev_ioctl_data_set_ptr(slot, 0, u->data);
    sComplete(client, 0);
    g_object_unref(slot);
    // Reap is the last use of the transfer, so its data reference is released here.
    g_object_unref(u->data);
    updateReadiness();
}

void UsbfsDevice::discard(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    gulong address = 0;
    // The argument's value is compared with the client urb address recorded at submit.
    memcpy(&address, arg->data, sizeof(address));
    auto& q = pending_[client];
    auto it = std::find_if(q.begin(), q.end(),
                           [&](const std::shared_ptr<Urb>& u) { return u->address == address; });
    // Only parked transfers can be discarded. A finished or unknown one gives EINVAL.
    if (it == q.end()) {
        sComplete(client, EINVAL);
        return;
    }
    (*it)->status = -ENOENT;
    (*it)->actual = 0;
    // The discarded transfer becomes reapable with -ENOENT and no data.
    finished_[client].push_back(*it);
    q.erase(it);
    updateReadiness();
    sComplete(client, 0);
}

} // namespace usbemu
