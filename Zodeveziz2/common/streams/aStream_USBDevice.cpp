/*
 * Reaches a module over USB either through libusb bulk endpoints or through a kernel driver's
 * device node, and each public qbusb call dispatches on the device's mode to one of the two paths.
 * A device is made by qbusb_create_usb, opened by serial number, written, read a byte at a time,
 * closed and destroyed, in that order. To open in libusb mode, the code walks the bus, opens each
 * module to read its serial string, then finds and claims the stream interface. The libusb path
 * keeps a receive buffer that one bulk transfer fills and later gets drain, and its writes and
 * reads share an error counter that hides short runs of I/O errors before marking the device
 * failed. The libusb context is shared by the whole process behind a mutex, and the atomic state
 * field tells the reader and writer threads whether the device may be used.
 */
#include "aStream_USBDevice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <libusb.h>
#include <mutex>
#include <poll.h>
#include <unistd.h>

#include "aAccess.h"
#include "aFile.h"
#include "aTime.h"
#include "aWaker.h"

namespace {

// Guards sContext so that several threads making their first call create only one libusb context;
// Vuviridor_libusb_context and Vuviridor_libusb_exit both take it.
std::mutex sContextMutex;
libusb_context* sContext = nullptr;

// Maps the shared state to the error that a write, or a read with an empty buffer, returns: only
// an open device proceeds, a closed one gives aErrConnection, one not yet opened or mid-open gives
// aErrNotReady, and qbusbStateFailed or any other value gives aErrIO.
aErr sStateCheck(const qbusb_device* device) {
    switch (device->state.load()) {
    case qbusbStateOpen:
        return aErrNone;
    case qbusbStateClosed:
        return aErrConnection;
    case qbusbStateCreated:
    case qbusbStateOpening:
        return aErrNotReady;
    default:
        return aErrIO;
    }
}

// Hides up to four consecutive I/O errors; the fifth fails the device for good.
aErr _handleErrorTolerance(qbusb_device* device, aErr err, bool read) {
    // Any result other than aErrIO, success included, ends a run of errors, so only consecutive
    // I/O failures count toward the limit.
    if (err != aErrIO) {
        device->errorCount = 0;
        return err;
    }
    uint8_t before = device->errorCount.fetch_add(1);
    // fetch_add returns the count before this error. With a tolerance of 4, the errors that find
    // 0, 1, 2 and 3 are hidden: a read as aErrNotReady so the caller polls again, a write as
    // success. The fifth error finds 4 and falls through.
    if (before < aUSB_ERROR_TOLERANCE) return read ? aErrNotReady : aErrNone;
    device->errorCount = aUSB_ERROR_TOLERANCE + 1; // no wrap-around back to "tolerated"
    // From here sStateCheck returns aErrIO for every later libusb write, and for every read with
    // an empty buffer, until a libusb open resets both state and count.
    device->state = qbusbStateFailed;
    return aErrIO;
}

// The usbfs node of a device, the path a user can look at and fix.
void sNodePath(libusb_device* device, char* node, size_t size) {
    // For bus 1, address 5 this gives "/dev/bus/usb/001/005", well inside the 32-byte buffers the
    // callers pass.
    snprintf(node, size, "/dev/bus/usb/%03u/%03u", libusb_get_bus_number(device),
             libusb_get_device_address(device));
}

} // namespace

libusb_context* Vuviridor_libusb_context() {
    std::lock_guard<std::mutex> lock(sContextMutex);
    // A failed libusb_init leaves sContext null, so the next call tries again instead of keeping a
    // broken context; callers must handle a null return.
    if (!sContext && libusb_init(&sContext) != 0) sContext = nullptr;
    return sContext;
}

// Same as Vuviridor_libusb_context: calling it twice makes no second context.
libusb_context* Vuviridor_libusb_init() {
    return Vuviridor_libusb_context();
}

void Vuviridor_libusb_exit() {
    std::lock_guard<std::mutex> lock(sContextMutex);
    // Resetting to null lets a later Vuviridor_libusb_context build a fresh context.
    if (sContext) libusb_exit(sContext);
    sContext = nullptr;
}

bool is_vuviridor_device(libusb_device* device) {
    struct libusb_device_descriptor desc;
    // A null device or an unreadable descriptor counts as not a module.
    if (!device || libusb_get_device_descriptor(device, &desc) != 0) return false;
    return desc.idVendor == aUSB_VENDOR_ID && desc.idProduct < aUSB_PRODUCT_LIMIT;
}

bool qbusb_is_kernel_driver_installed(uint32_t serialNumber) {
    char path[64];
    // The node name carries the serial as eight upper-case hex digits, so serial 0x1234 gives
    // "/dev/vuviridor.00001234"; only the node's existence is checked, not whether it can be
    // opened.
    snprintf(path, sizeof(path), aUSB_KERNEL_NODE, serialNumber);
    return aFile_Exists(path);
}

bool qbusb_port_path(libusb_device* device, char* text, size_t size) {
    // The text is emptied first, so every false return leaves an empty string.
    if (size > 0) text[0] = 0;
    uint8_t ports[7];
    int depth = device ? libusb_get_port_numbers(device, ports, sizeof(ports)) : 0;
    if (depth <= 0 || size == 0) return false;
    // snprintf returns the length it wanted, not what fit, so used can pass size; the loop then
    // stops and the check below catches the truncation. Bus 1 with ports 4 then 2 gives "1", then
    // "-4", then ".2": "1-4.2".
    size_t used = size_t(snprintf(text, size, "%u", libusb_get_bus_number(device)));
    for (int i = 0; i < depth && used < size; i++)
        used += size_t(snprintf(text + used, size - used, "%c%u", i == 0 ? '-' : '.', ports[i]));
    if (used >= size) {
        text[0] = 0;
        return false;
    }
    return true;
}

int qbusb_open_handle(libusb_device* device, libusb_device_handle** handle) {
    char node[32];
    sNodePath(device, node, sizeof(node));
    // Retries only on LIBUSB_ERROR_ACCESS, sleeping 100 ms between tries, for up to 3000 ms of
    // monotonic time; any other result, success or not, ends the loop at once.
    const uint64_t deadline = aTime_GetMonotonicMS() + aUSB_ACCESS_RETRY_MS;
    int r;
    while ((r = libusb_open(device, handle)) == LIBUSB_ERROR_ACCESS &&
           aTime_GetMonotonicMS() < deadline)
        aTime_MSSleep(aUSB_ACCESS_RETRY_STEP_MS);
    // Only the final outcome is recorded: an access refusal that outlasted the retries is noted as
    // denied, a success as granted, and other errors are not noted.
    if (r == LIBUSB_ERROR_ACCESS)
        aAccess_NoteDenied(aAccessUSB, node);
    else if (r == LIBUSB_SUCCESS)
        aAccess_NoteGranted(node);
    return r;
}

qbusb_device* qbusb_create_usb(uint32_t mode) {
    // Any mode value other than the two known ones is refused with null.
    if (mode != qbusbModeKernel && mode != qbusbModeLibusb) return nullptr;
    // libusb mode needs the shared context up front, so that open and reads can count on it.
    if (mode == qbusbModeLibusb && !Vuviridor_libusb_context()) return nullptr;
    // The () value-initializes the struct, so fields not set below, such as available and
    // portPath, start zeroed; an empty portPath means any port.
    qbusb_device* device = new (std::nothrow) qbusb_device();
    if (!device) return nullptr;
    device->mode = mode;
    device->descriptor = -1;
    device->handle = nullptr;
    device->state = qbusbStateCreated;
    device->errorCount = 0;
    device->readPosition = device->receive;
    device->inFlight = nullptr;
    device->wakePending = false;
    // Only kernel mode gets a waker to poll beside the node; libusb mode is woken by cancelling
    // its transfer instead.
    device->wakeFd = mode == qbusbModeKernel ? aWaker_Create() : -1;
    device->wokenReads = 0;
    // Without a waker a kernel-mode get could not be woken, so creation fails and the half-built
    // device is freed.
    if (mode == qbusbModeKernel && device->wakeFd < 0) {
        delete device;
        return nullptr;
    }
    return device;
}

aErr qbusb_destroy(qbusb_device** device) {
    if (!device || !*device) return aErrParam;
    qbusb_device* d = *device;
    // A device still holding a handle or a descriptor is closed first, so nothing outlives the
    // struct.
    if (d->handle || d->descriptor >= 0) qbusb_close_vuviridor_device(d);
    if (d->wakeFd >= 0) close(d->wakeFd);
    delete d;
    *device = nullptr;
    return aErrNone;
}

aErr qbusb_open_vuviridor_device(qbusb_device* device, const char* serial) {
    if (!device || !serial) return aErrParam;
    // The serial is copied, truncated to 255 characters if longer, before the call dispatches on
    // mode.
    snprintf(device->serial, sizeof(device->serial), "%s", serial);
    return device->mode == qbusbModeKernel ? qbusb_open_vuviridor_kernel_device(device, serial)
                                           : qbusb_open_vuviridor_USBlib_device(device, serial);
}

aErr qbusb_close_vuviridor_device(qbusb_device* device) {
    if (!device) return aErrParam;
    return device->mode == qbusbModeKernel ? qbusb_close_vuviridor_kernel_device(device)
                                           : qbusb_close_vuviridor_USBlib_device(device);
}

aErr qbusb_write_to_device(qbusb_device* device, const uint8_t* data, size_t length) {
    if (!device || !data) return aErrParam;
    return device->mode == qbusbModeKernel ? qbusb_write_to_kernel_device(device, data, length)
                                           : qbusb_write_to_USBlib_device(device, data, length);
}

aErr qbusb_get_from_device(qbusb_device* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    return device->mode == qbusbModeKernel ? qbusb_get_from_kernel_device(device, byte)
                                           : qbusb_get_from_USBlib_device(device, byte);
}

bool find_usb_endpoints(qbusb_device* device) {
    if (!device || !device->handle) return false;
    struct libusb_config_descriptor* config = nullptr;
    if (libusb_get_config_descriptor(libusb_get_device(device->handle), 0, &config) != 0)
        return false;
    bool haveIn = false, haveOut = false;
    // Every interface and alternate setting is scanned; when several match, the last one's
    // interface number and endpoints are the ones kept.
    for (int i = 0; i < config->bNumInterfaces; i++) {
        const struct libusb_interface& interface = config->interface[i];
        for (int a = 0; a < interface.num_altsetting; a++) {
            const struct libusb_interface_descriptor& alt = interface.altsetting[a];
            if (alt.bInterfaceClass != aUSB_STREAM_CLASS ||
                alt.bInterfaceSubClass != aUSB_STREAM_SUBCLASS ||
                alt.bInterfaceProtocol != aUSB_STREAM_PROTOCOL)
                continue;
            device->interfaceNumber = alt.bInterfaceNumber;
            for (int e = 0; e < alt.bNumEndpoints; e++) {
                const struct libusb_endpoint_descriptor& ep = alt.endpoint[e];
                if (!(ep.bmAttributes & 0x02)) continue; // bulk or interrupt only
                if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
                    device->inEndpoint = ep.bEndpointAddress;
                    device->inMaxPacket = ep.wMaxPacketSize;
                    haveIn = true;
                } else {
                    device->outEndpoint = ep.bEndpointAddress;
                    device->outMaxPacket = ep.wMaxPacketSize;
                    haveOut = true;
                }
            }
        }
    }
    libusb_free_config_descriptor(config);
    // Both directions must be found; a configuration with only IN or only OUT counts as no module
    // stream.
    return haveIn && haveOut;
}

aErr qbusb_open_vuviridor_USBlib_device(qbusb_device* device, const char* serial) {
    if (!device || !serial) return aErrParam;
    libusb_context* context = Vuviridor_libusb_context();
    if (!context) return aErrInitialization;
    libusb_device** list = nullptr;
    ssize_t count = libusb_get_device_list(context, &list);
    // A negative count is a libusb error, and no list was allocated.
    if (count < 0) return aErrIO;
    libusb_device_handle* match = nullptr;
    for (ssize_t i = 0; i < count && !match; i++) {
        if (!is_vuviridor_device(list[i])) continue;
        // The port filter runs before opening, so modules at other ports are never opened.
        if (device->portPath[0]) {
            char at[aUSB_PORT_PATH_SIZE];
            if (!qbusb_port_path(list[i], at, sizeof(at)) || strcmp(at, device->portPath) != 0)
                continue;
        }
        libusb_device_handle* handle = nullptr;
        // The serial string can only be read through an open handle, so every candidate is opened;
        // an open that fails, after any access retries, just skips that device.
        if (qbusb_open_handle(list[i], &handle) != 0) continue;
        struct libusb_device_descriptor desc;
        unsigned char text[256];
        int n = -1;
        if (libusb_get_device_descriptor(list[i], &desc) == 0 && desc.iSerialNumber != 0)
            n = libusb_get_string_descriptor_ascii(handle, desc.iSerialNumber, text,
                                                   sizeof(text) - 1);
        if (n > 0) {
            text[n] = 0;
            if (strcmp(reinterpret_cast<char*>(text), serial) == 0) {
                match = handle;
                break;
            }
        }
        // A handle whose serial did not match or could not be read is closed before the next
        // device is tried.
        libusb_close(handle);
    }
    // Unreferencing the listed devices is allowed here because the matched open handle holds its
    // own reference to its device.
    libusb_free_device_list(list, 1);
    if (!match) {
        device->state = qbusbStateClosed;
        return aErrNotFound;
    }
    device->handle = match;
    // Until the claim succeeds, another thread's sStateCheck sees aErrNotReady rather than a
    // usable device.
    device->state = qbusbStateOpening;
    aErr err = aErrNone;
    if (!find_usb_endpoints(device)) {
        err = aErrConfiguration;
    } else {
        switch (libusb_claim_interface(match, device->interfaceNumber)) {
        case 0:
            break;
        case LIBUSB_ERROR_BUSY:
        // A device that vanished between listing and claiming is reported as busy, like one
        // claimed elsewhere.
        case LIBUSB_ERROR_NO_DEVICE:
            err = aErrBusy;
            break;
        case LIBUSB_ERROR_ACCESS: {
            err = aErrPermission;
            char node[32];
            sNodePath(libusb_get_device(match), node, sizeof(node));
            aAccess_NoteDenied(aAccessUSB, node);
            break;
        }
        default:
            err = aErrUnknown;
            break;
        }
    }
    // Any failure undoes the open: the handle is closed and the device goes back to Closed, so a
    // later open starts clean.
    if (err != aErrNone) {
        libusb_close(match);
        device->handle = nullptr;
        device->state = qbusbStateClosed;
        return err;
    }
    // Drops any bytes left from an earlier session and clears the error run before readers see
    // Open.
    device->available = 0;
    device->readPosition = device->receive;
    device->errorCount = 0;
    device->state = qbusbStateOpen;
    return aErrNone;
}

aErr qbusb_write_to_USBlib_device(qbusb_device* device, const uint8_t* data, size_t length) {
    if (!device || !data) return aErrParam;
    aErr err = sStateCheck(device);
    if (err != aErrNone) return err;
    // An endpoint that reports no packet size still moves bytes; never loop on 0.
    size_t packet = device->outMaxPacket ? device->outMaxPacket : 64;
    size_t sent = 0;
    int failures = 0;
    // failures counts every failed transfer in the call, not only consecutive ones. After ten
    // failures, or after a stall whose halt cannot be cleared, the loop stops with whatever was
    // sent.
    while (sent < length && failures < aUSB_WRITE_FAILURES && err == aErrNone) {
        size_t chunk = length - sent < packet ? length - sent : packet;
        // A chunk of exactly 512 bytes is cut to 511, and the last byte goes in the next round:
        // with a 512-byte packet and 600 bytes to send, the chunks are 511, then 89.
        if (chunk == 512) chunk = 511;
        int done = 0;
        int r = libusb_bulk_transfer(device->handle, device->outEndpoint,
                                     const_cast<uint8_t*>(data + sent), (int)chunk, &done,
                                     aUSB_WRITE_TIMEOUT_MS);
        // Bytes moved by a transfer that then timed out or failed still count, so the next round
        // resumes after them.
        if (done > 0) sent += (size_t)done;
        if (r != 0) {
            failures++;
            if (r == LIBUSB_ERROR_PIPE &&
                libusb_clear_halt(device->handle, device->outEndpoint) != 0)
                err = aErrIO;
        }
    }
    // A short write that hit the failure limit is aErrWrite, which resets the error run rather
    // than adding to it; only aErrIO from an uncleared halt counts.
    if (err == aErrNone && sent < length) err = aErrWrite;
    return _handleErrorTolerance(device, err, false);
}

aErr qbusb_get_from_USBlib_device(qbusb_device* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    aErr err = aErrNone;
    // A bulk transfer of up to 1024 bytes fills receive only when it is empty; later gets take
    // bytes from it without touching the bus.
    if (device->available == 0) {
        err = sStateCheck(device);
        if (err != aErrNone) return err;
        int got = 0;
        bool woken = false;
        int r = qbusb_bulk_in(device, &got, &woken);
        // Bytes that came in before a time-out or a wake are kept.
        if (r == 0 || ((r == LIBUSB_ERROR_TIMEOUT || woken) && got > 0)) {
            device->available = (uint32_t)got;
            device->readPosition = device->receive;
        } else if (r == LIBUSB_ERROR_TIMEOUT || woken) {
            err = aErrNotReady;
        } else if (r == LIBUSB_ERROR_PIPE) {
            libusb_clear_halt(device->handle, device->inEndpoint);
            err = aErrNotReady;
        } else {
            err = aErrIO;
        }
        // aErrNotReady and success end any error run here; an aErrIO is turned into aErrNotReady
        // for the first four in a row.
        err = _handleErrorTolerance(device, err, true);
    }
    if (device->available > 0) {
        *byte = *device->readPosition++;
        device->available--;
        return aErrNone;
    }
    // A transfer that completed with zero bytes leaves err at aErrNone but gives no byte, which is
    // reported as not ready.
    return err == aErrNone ? aErrNotReady : err;
}

aErr qbusb_close_vuviridor_USBlib_device(qbusb_device* device) {
    if (!device) return aErrParam;
    if (device->handle) {
        // Fails after an unplug; the handle must be closed all the same.
        libusb_release_interface(device->handle, device->interfaceNumber);
        libusb_close(device->handle);
        device->handle = nullptr;
    }
    // Zeroing the endpoints and available makes a later get refill from a new session instead of
    // returning stale bytes.
    device->inEndpoint = device->outEndpoint = 0;
    device->available = 0;
    device->state = qbusbStateClosed;
    return aErrNone;
}

aErr qbusb_open_vuviridor_kernel_device(qbusb_device* device, const char* serial) {
    if (!device || !serial) return aErrParam;
    char path[300];
    snprintf(path, sizeof(path), "/dev/vuviridor.%s", serial);
    // Non-blocking, and no controlling terminal should the node be a tty.
    device->descriptor = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (device->descriptor < 0) {
        const int error = errno;
        aAccess_NoteOpenError(aAccessUSB, path, error);
        device->state = qbusbStateClosed;
        // Only EBUSY is told apart; every other open error, a missing node or refused access
        // alike, is noted and then returned as aErrIO.
        return error == EBUSY ? aErrBusy : aErrIO;
    }
    device->state = qbusbStateOpen;
    return aErrNone;
}

aErr qbusb_write_to_kernel_device(qbusb_device* device, const uint8_t* data, size_t length) {
    if (!device || !data) return aErrParam;
    // aErrMode here means the node is not open.
    if (device->descriptor < 0) return aErrMode;
    // Writes share the read time-out, 1000 ms from the start of the call, and make at most 1000
    // write calls, so a node that keeps refusing cannot hold the writer for ever.
    uint64_t deadline = aTime_GetMonotonicMS() + aUSB_READ_TIMEOUT_MS;
    size_t done = 0;
    for (int calls = 0; done < length && calls < 1000; calls++) {
        ssize_t n = write(device->descriptor, data + done, length - done);
        // Partial writes are normal on a non-blocking node: the loop goes on from where the last
        // one stopped.
        if (n > 0) {
            done += (size_t)n;
            continue;
        }
        // EAGAIN, EINTR and a write of zero bytes wait until the node is writable or the deadline
        // passes; any other errno fails at once.
        if (n < 0 && errno != EAGAIN && errno != EINTR) return aErrIO;
        uint64_t now = aTime_GetMonotonicMS();
        if (now >= deadline) break;
        struct pollfd p = {device->descriptor, POLLOUT, 0};
        poll(&p, 1, (int)(deadline - now));
    }
    // Anything short of the whole buffer is aErrIO; there is no error tolerance on this path.
    return done == length ? aErrNone : aErrIO;
}

aErr qbusb_get_from_kernel_device(qbusb_device* device, uint8_t* byte) {
    if (!device || !byte) return aErrParam;
    if (device->descriptor < 0) return aErrMode;
    // Wait as the libusb read does, never for ever; a wake ends the wait.
    struct pollfd p[2] = {{device->descriptor, POLLIN, 0}, {device->wakeFd, POLLIN, 0}};
    // Waits up to 1000 ms for either the node to have data or the waker to be signalled.
    int ready = poll(p, 2, aUSB_READ_TIMEOUT_MS);
    // A time-out or an interrupted poll is just no byte yet.
    if (ready == 0 || (ready < 0 && errno == EINTR)) return aErrNotReady;
    // The wake is checked before the data: when both are ready the get still returns aErrNotReady,
    // and the byte stays for the next get.
    if (p[1].revents & POLLIN) {
        // Reading the eventfd resets its counter, so several signals sent before this get end only
        // this one get.
        aWaker_Take(device->wakeFd);
        device->wokenReads++;
        return aErrNotReady;
    }
    // One byte per read call: this path has no buffer of its own.
    ssize_t n = read(device->descriptor, byte, 1);
    if (n == 1) return aErrNone;
    // End of file and the listed transient errnos count as not ready; other errors are aErrIO.
    if (n == 0 || errno == EFAULT || errno == EAGAIN || errno == EINTR) return aErrNotReady;
    return aErrIO;
}

aErr qbusb_close_vuviridor_kernel_device(qbusb_device* device) {
    if (!device) return aErrParam;
    aErr err = aErrNone;
    // A failing close is reported as aErrCancel.
    if (device->descriptor >= 0 && close(device->descriptor) != 0) err = aErrCancel;
    device->descriptor = -1; // closed either way: retrying would hit a reused number
    device->state = qbusbStateClosed;
    return err;
}
