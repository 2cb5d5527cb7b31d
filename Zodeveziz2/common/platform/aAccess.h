// Device nodes the library could not open for lack of permission. The library
// never prints: it notes the refusal here, and the command line asks after a
// command what was refused and tells the user how to get access.
#pragma once

#include <cstddef>

typedef enum {
    aAccessNone = 0,
    aAccessUSB = 1,    // a module's USB device (libusb or the kernel driver's node)
    aAccessHID = 2,    // the i.MX boot ROM's hidraw node
    aAccessSerial = 3, // a serial port
} aAccessKind;

// Notes node as refused when errnoValue is EACCES or EPERM; true when noted.
bool aAccess_NoteOpenError(aAccessKind kind, const char* node, int errnoValue);
// Notes node as refused, whatever the cause code said.
void aAccess_NoteDenied(aAccessKind kind, const char* node);
// node opened after all (its rules came late): its refusal is forgotten.
void aAccess_NoteGranted(const char* node);
// The last refusal not granted since, forgotten once taken; aAccessNone when
// there is none. node gets the device path.
aAccessKind aAccess_TakeDenied(char* node, size_t size);
