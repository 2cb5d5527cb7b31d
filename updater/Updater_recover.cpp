// The recovery entry points: which boot ROM answers, and recovering a module
// through it with an image for exactly that chip.
#include <stdexcept>

#include "BirdFile.h"
#include "IspRates.h"
#include "Log.h"
#include "UpdateInterrupt.h"
#include "UpdateServerRequest.h"
#include "Updater.h"
#include "WaitNotice.h"
#include "aTime.h"

namespace {
const auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
} // namespace

// Tries an LPC boot ROM first, at baudRate and under a wait notice. If none answers, it falls back
// to the i.MX path, which alone uses serialNumber, birdFile and resetAfter. chip_kind records
// which path answered, for _recover_chip.
bool Updater::Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort,
                              unsigned serialNumber, std::string birdFile, unsigned baudRate,
                              bool resetAfter) {
    bool lpc = false;
    {
        WaitNotice notice(display, "waiting for an LPC boot ROM to answer on " + serialPort);
        lpc = _get_fingerprint_lpc(serialPort, baudRate, fingerprint);
    }
    if (lpc) {
        chip_kind = 2;
        return true;
    }
    // chip_kind is set to 1 before the i.MX attempt, whether or not that attempt succeeds.
    chip_kind = 1;
    return _get_fingerprint_imx(display, *this, serialPort, serialNumber, birdFile, fingerprint,
                                resetAfter);
}

bool Updater::Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud,
                               uint32_t serial, const std::string& bird_file, bool) {
    const uint64_t start = aTime_GetMonotonicMS();
    UpdateInterrupt::Guard interrupt(true);
    Fingerprint fingerprint;
    // The fingerprint is taken at ISP_SYNC_RATE, and baud is used only for the recovery itself.
    // resetAfter is false so that the i.MX loader keeps running for the firmware transfer.
    if (!Get_Fingerprint(fingerprint, port, serial, bird_file, ISP_SYNC_RATE, false)) {
        display.message(kError, "Could not get Device Identifier");
        return false;
    }
    BirdFile image;
    if (!_load_recovery_image(image, fingerprint, serial, build, bird_file)) return false;
    const bool recovered = _recover_chip(image, port, baud, serial, fingerprint);
    // A stop by Ctrl+C skips the timing line. Other failures still print it and return false.
    if (!recovered && UpdateInterrupt::Requested()) {
        display.message(kError, "Recovery stopped by Ctrl+C");
        return false;
    }
    // Elapsed milliseconds are shown as seconds, so 12345 ms prints as 12.3450 sec.
    display.message(kInfo, "Update time: %.4f sec",
                    (double)(aTime_GetMonotonicMS() - start) / 1000.0);
    return recovered;
}

bool Updater::_load_recovery_image(BirdFile& image, const Fingerprint& fingerprint, uint32_t serial,
                                   uint32_t build, const std::string& bird_file) {
    // Without a bird file, the server is asked for recovery information keyed by the fingerprint
    // words and serial. Its build is taken only when the caller gave build 0; for example, build 0
    // and a server build of 1234 load 1234.
    if (bird_file.empty()) {
        uint32_t serverBuild = 0;
        if (!UpdateServerRequest::GetRecoveryInfo(fingerprint.words, serial, serverBuild,
                                                  server_url)) {
            display.message(kError, "Failed to retrieve recovery information from Vazizori server");
            return false;
        }
        if (build == 0) build = serverBuild;
    }
    try {
        image = load_bird("Recovering", bird_file, serial, build, true);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_Updater, "%s\n", e.what());
        // A load that throws is treated like an empty image, so both reach the same failure report
        // below.
        image = BirdFile();
    }
    if (image.blocks.empty()) {
        display.message(kError, "Failed to load bird file");
        if (!load_failure.empty()) display.message(kError, "%s", load_failure.c_str());
        return false;
    }
    if (image.hasSerialBlock) {
        display.message(kError, "Updater does not support offline recovery");
        return false;
    }
    return true;
}

bool Updater::_recover_chip(BirdFile& image, const std::string& port, uint32_t baud,
                            uint32_t serial, const Fingerprint& fingerprint) {
    // The i.MX case reuses loader_port, recorded while the fingerprint was taken. The LPC case
    // decodes the firmware blocks with the fingerprint words before writing.
    switch (chip_kind) {
    case 1:
        return _recover_firmware_imx(display, image, serial, loader_port, uei_bytes_load);
    case 2:
        image.DecodeFirmwareBlocks(fingerprint.words);
        return _recover_firmware_lpc(display, image, port, baud, fingerprint);
    default:
        display.message(kError, "Unknown device");
        return false;
    }
}
