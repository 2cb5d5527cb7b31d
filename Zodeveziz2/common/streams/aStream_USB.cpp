#include "aStream_USB.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <mutex>
#include <shared_mutex>

#include "aStream_USBDevice.h"

namespace {

typedef struct aUSBStream {
    uint32_t serialNumber = 0;
    qbusb_device* device = nullptr;
    // get and write use the device shared; a reopen takes it exclusively, so
    // no handle is closed under a transfer.
    std::shared_mutex useLock;
    uint16_t check = 0;
} aUSBStream;

bool sValid(const aUSBStream* s) {
    return s && s->check == aUSB_STREAM_CHECK && s->device;
}

aErr sUSBGet(uint8_t* byte, void* reference) {
    aUSBStream* s = static_cast<aUSBStream*>(reference);
    if (!sValid(s)) return aErrParam;
    std::shared_lock<std::shared_mutex> use(s->useLock);
    return qbusb_get_from_device(s->device, byte);
}

aErr sUSBWrite(const uint8_t* data, size_t length, void* reference) {
    aUSBStream* s = static_cast<aUSBStream*>(reference);
    if (!sValid(s)) return aErrParam;
    std::shared_lock<std::shared_mutex> use(s->useLock);
    return qbusb_write_to_device(s->device, data, length);
}

// The device record lives as long as the stream, so no lock is needed here.
void sUSBWake(void* reference) {
    aUSBStream* s = static_cast<aUSBStream*>(reference);
    if (sValid(s)) qbusb_wake(s->device);
}

aErr sUSBPut(uint8_t byte, void* reference) {
    return sUSBWrite(&byte, 1, reference);
}

// Closes the device, failed or not, and looks for the module by its serial
// number again (it may have come back under a new bus address).
aErr sUSBReopen(void* reference) {
    aUSBStream* s = static_cast<aUSBStream*>(reference);
    if (!sValid(s)) return aErrParam;
    std::unique_lock<std::shared_mutex> exclusive(s->useLock);
    qbusb_close_vuviridor_device(s->device);
    char serial[16];
    snprintf(serial, sizeof(serial), "%08X", s->serialNumber);
    return qbusb_open_vuviridor_device(s->device, serial);
}

aErr sUSBDelete(void* reference) {
    aUSBStream* s = static_cast<aUSBStream*>(reference);
    if (!sValid(s)) return aErrParam;
    // The record goes whatever the close says: the stream record is freed by
    // the caller anyway, so keeping this one would only leak it.
    aErr err = qbusb_close_vuviridor_device(s->device);
    qbusb_destroy(&s->device);
    s->check = 0;
    delete s;
    return err;
}

} // namespace

aErr aStream_CreateUSB(uint32_t serialNumber, aStream** stream) {
    return aStream_CreateUSBAt(serialNumber, nullptr, stream);
}

aErr aStream_CreateUSBAt(uint32_t serialNumber, const char* portPath, aStream** stream) {
    if (serialNumber == 0 || !stream) return aErrParam;
    *stream = nullptr;
    const bool atPort = portPath && portPath[0];
    if (atPort && strlen(portPath) >= aUSB_PORT_PATH_SIZE) return aErrParam;
    uint32_t mode = !atPort && qbusb_is_kernel_driver_installed(serialNumber) ? qbusbModeKernel
                                                                              : qbusbModeLibusb;
    qbusb_device* device = qbusb_create_usb(mode);
    if (!device) return aErrResource;
    if (atPort) snprintf(device->portPath, sizeof(device->portPath), "%s", portPath);
    char serial[16];
    snprintf(serial, sizeof(serial), "%08X", serialNumber);
    aErr err = qbusb_open_vuviridor_device(device, serial);
    if (err != aErrNone) {
        qbusb_destroy(&device);
        return err;
    }
    aUSBStream* s = new (std::nothrow) aUSBStream;
    aStream* result = s ? aStream_Create(sUSBGet, sUSBPut, sUSBWrite, sUSBDelete, s) : nullptr;
    if (!result) {
        delete s;
        qbusb_destroy(&device);
        return aErrMemory;
    }
    s->serialNumber = serialNumber;
    s->device = device;
    s->check = aUSB_STREAM_CHECK;
    aStream_SetReopen(result, sUSBReopen);
    aStream_SetWake(result, sUSBWake);
    *stream = result;
    return aErrNone;
}

uint32_t aStream_USBWokenReads(const aStream* stream) {
    if (!aVALIDSTREAM(stream) || stream->wake != sUSBWake) return 0;
    const aUSBStream* s = static_cast<const aUSBStream*>(stream->reference);
    return sValid(s) ? s->device->wokenReads.load() : 0;
}
