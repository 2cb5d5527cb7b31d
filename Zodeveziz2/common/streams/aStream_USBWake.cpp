// A USB get that another thread can end: the IN transfer runs asynchronously
// and a wake cancels it, so a link stops or syncs at once instead of after the
// transfer's time-out.
#include <libusb.h>

#include "aStream_USBDevice.h"
#include "aWaker.h"

namespace {

void LIBUSB_CALL sInDone(libusb_transfer* transfer) {
    // Read by the waiting thread while other threads may handle the events.
    __atomic_store_n(static_cast<int*>(transfer->user_data), 1, __ATOMIC_RELEASE);
}

int sResult(const libusb_transfer* transfer) {
    switch (transfer->status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_CANCELLED:
        return LIBUSB_ERROR_INTERRUPTED;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

} // namespace

void qbusb_wake(qbusb_device* device) {
    if (!device) return;
    if (device->mode == qbusbModeKernel) {
        aWaker_Signal(device->wakeFd);
        return;
    }
    std::lock_guard<std::mutex> lock(device->wakeLock);
    // A transfer that completes meanwhile cannot be cancelled: its get ends anyway.
    if (device->inFlight)
        libusb_cancel_transfer(device->inFlight);
    else
        device->wakePending = true;
}

int qbusb_bulk_in(qbusb_device* device, int* got, bool* woken) {
    *got = 0;
    *woken = false;
    libusb_context* context = Vuviridor_libusb_context();
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    if (!context || !transfer) {
        libusb_free_transfer(transfer);
        return LIBUSB_ERROR_NO_MEM;
    }
    int completed = 0;
    libusb_fill_bulk_transfer(transfer, device->handle, device->inEndpoint, device->receive,
                              aUSB_RECEIVE_SIZE, sInDone, &completed, aUSB_READ_TIMEOUT_MS);
    {
        std::lock_guard<std::mutex> lock(device->wakeLock);
        if (device->wakePending) {
            device->wakePending = false;
            device->wokenReads++;
            *woken = true;
            libusb_free_transfer(transfer);
            return LIBUSB_ERROR_INTERRUPTED;
        }
        int r = libusb_submit_transfer(transfer);
        if (r != LIBUSB_SUCCESS) {
            libusb_free_transfer(transfer);
            return r;
        }
        device->inFlight = transfer;
    }
    // As libusb's own synchronous transfers wait: whichever thread handles the
    // events completes ours.
    while (!__atomic_load_n(&completed, __ATOMIC_ACQUIRE)) {
        int r = libusb_handle_events_completed(context, &completed);
        if (r < 0 && r != LIBUSB_ERROR_INTERRUPTED) {
            std::lock_guard<std::mutex> lock(device->wakeLock);
            libusb_cancel_transfer(transfer);
        }
    }
    {
        std::lock_guard<std::mutex> lock(device->wakeLock);
        device->inFlight = nullptr;
    }
    *got = transfer->actual_length;
    int result = sResult(transfer);
    libusb_free_transfer(transfer);
    if (result == LIBUSB_ERROR_INTERRUPTED) {
        *woken = true;
        device->wokenReads++;
    }
    return result;
}
