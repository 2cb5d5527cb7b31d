/*
 * Asks the access layer which device open, if any, was refused, then shows an error naming the
 * device node and how to gain access. USB and boot ROM HID denials share the udev advice, and a
 * serial port gets the dialout group advice.
 */
#include "PermissionHint.h"

#include "aAccess.h"

namespace {

const auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

void sUdevAdvice(UpdaterDisplayInterface& display) {
    display.message(ERROR,
                    "  The udev rules %s give access to members of the plugdev group and to the "
                    "user at the seat: install them (the Updater package does), join the group "
                    "(sudo usermod -aG plugdev $USER, then log in again) and replug the device.",
                    UPDATER_UDEV_RULES);
}

} // namespace

bool _display_permission_hint(UpdaterDisplayInterface& display) {
    // aAccess_TakeDenied writes the refused node's path into this buffer.
    char node[4096];
    switch (aAccess_TakeDenied(node, sizeof(node))) {
    case aAccessUSB:
        display.message(ERROR, "Permission denied opening the module's USB device %s.", node);
        sUdevAdvice(display);
        return true;
    case aAccessHID:
        display.message(ERROR, "Permission denied opening the boot ROM's HID device %s.", node);
        sUdevAdvice(display);
        return true;
    case aAccessSerial:
        display.message(ERROR, "Permission denied opening the serial port %s.", node);
        display.message(ERROR,
                        "  Serial ports belong to the dialout group: join it (sudo usermod -aG "
                        "dialout $USER) and log in again.");
        return true;
    // Any other value, including no denial at all, shows nothing and returns false.
    default:
        return false;
    }
}
