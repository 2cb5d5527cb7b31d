/*
 * Opens an i.MX boot ROM from a port name and runs a loader on it. SDP_OpenPort picks the HID
 * transport for the USB port name and a serial transport for any other name. It opens nothing when
 * more than one ROM is enumerated on USB, and it hands back an SDPLoader only when that loader's
 * init succeeded. SDP_RunLoader writes each piece through that loader, turns the first failing
 * piece into a record with its index and result text, and calls startLoader only after every piece
 * returned OK.
 */
#include "SDPRecovery.h"

#include <cstdio>

#include "HID_SDPLoader.h"
#include "Log.h"
#include "Serial_SDPLoader.h"
#include "UsbPorts.h"

namespace {

// %04X of each 16-bit id gives at most four digits, so "VVVV:PPPP" and its terminator take 10
// bytes of the 16.
std::string sRomName() {
    char name[16];
    snprintf(name, sizeof(name), "%04X:%04X", SDP_ROM_VENDOR, SDP_ROM_PRODUCT);
    return name;
}

// Joins the names with ", " and shows an empty name as "?", so two ROMs at unknown ports read "?,
// ?".
std::string sJoined(const std::vector<std::string>& ports) {
    std::string text;
    for (const std::string& port : ports)
        text += (text.empty() ? "" : ", ") + (port.empty() ? std::string("?") : port);
    return text;
}

} // namespace

SDP_Port SDP_OpenPort(const std::string& port) {
    SDP_Port opened;
    opened.usb = port == SDP_USB_PORT;
    std::vector<std::string> roms;
    if (opened.usb) {
        // The loader comes up where the ROM was; with two ROMs there is no
        // telling which chip the user meant.
        roms = UsbPortsOfDevice(SDP_ROM_VENDOR, SDP_ROM_PRODUCT);
        if (roms.size() > 1) {
            opened.status = SDP_Port::MANY_ROMS;
            opened.cause = std::to_string(roms.size()) + " boot ROMs " + sRomName() +
                           " on USB, at " + sJoined(roms);
            return opened;
        }
        opened.usbPortPath = UsbOnlyPort(roms);
    }
    auto sdp = std::make_unique<SDPLoader>();
    if (opened.usb)
        sdp->setLoader(new HID_SDPLoader(SDP_ROM_VENDOR, SDP_ROM_PRODUCT));
    else
        sdp->setLoader(new Serial_SDPLoader(port));
    // For USB the cause depends on the enumeration: an empty roms list means no ROM was seen at
    // all, and a non-empty one means it was seen but could not be opened.
    if (sdp->init() != SDPLoader::OK) {
        if (!opened.usb) {
            opened.status = SDP_Port::NO_DEVICE;
            opened.cause = port + " could not be opened as a serial line";
        } else {
            opened.status = SDP_Port::NO_ROM;
            opened.cause = roms.empty() ? "no device " + sRomName() + " on USB"
                                        : "the boot ROM " + sRomName() + " at " + sJoined(roms) +
                                              " could not be opened";
        }
        return opened;
    }
    opened.status = SDP_Port::OPEN;
    opened.sdp = std::move(sdp);
    return opened;
}

SDP_Run SDP_RunLoader(SDPLoader& sdp, const std::vector<SDP_Piece>& pieces, uint32_t entry,
                      const SDP_Progress& progress) {
    SDP_Run run;
    for (size_t i = 0; i < pieces.size(); i++) {
        const SDP_Piece& piece = pieces[i];
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", (int)i, piece.length,
                 (int)piece.address);
        SDPLoader::Progress chunk;
        // The callback stays empty when the caller gave no progress; otherwise each chunk reports
        // this piece's index and length along with the bytes done so far.
        if (progress) chunk = [&](size_t done) { progress(i, done, piece.length); };
        int result = sdp.writeLoader(std::vector<uint8_t>(piece.data, piece.data + piece.length),
                                     piece.address, chunk);
        if (result != SDPLoader::OK) {
            run.result = result;
            run.piece = i;
            run.cause = SDPLoader::resultText(result);
            return run;
        }
    }
    // Reached only when every piece returned OK, so a failed piece never leaves a partly written
    // loader running.
    sdp.startLoader(entry);
    return run;
}
