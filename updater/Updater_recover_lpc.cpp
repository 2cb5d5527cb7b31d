// Recovery and fingerprints through the LPC boot ROM's in-system programming
// protocol: the programmer does the chip's steps, this chooses and reports.
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "LpcProgrammer.h"
#include "UpdateInterrupt.h"
#include "Updater.h"

namespace {

const auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
using Step = LpcProgrammer::Step;

// The blocks to write, in file order: the firmware blocks up to the 8-byte
// block that ends the list.
std::vector<LpcProgrammer::Piece> sPieces(const BirdFile& image) {
    std::vector<LpcProgrammer::Piece> pieces;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (block.length == 8) break;
        pieces.push_back({block.address, block.data + 4, block.length - 4});
    }
    return pieces;
}

// Everything the ROM would refuse halfway, found before anything is erased.
bool sWritable(UpdaterDisplayInterface& display, const std::vector<LpcProgrammer::Piece>& pieces) {
    if (pieces.empty()) {
        display.message(kError, "The recovery image holds no firmware to write");
        return false;
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        const LpcProgrammer::Piece& p = pieces[i];
        if (!LpcProgrammer::Fits(p)) {
            display.message(kError,
                            "Firmware block %d (%u bytes at 0x%08X) cannot be written: a block "
                            "must hold data, start on a 256-byte boundary and fit in the flash",
                            (int)i + 1, p.length, p.address);
            return false;
        }
    }
    return true;
}

// The steps whose failure reads "what: cause", with their log lines.
struct StepReport {
    Step step;
    uint32_t mask;
    const char* logLine;
    const char* what;
};

const StepReport kReports[] = {
    {Step::Rate, DEBUG_Network, "Could not change the rate\n", "The device refused the baud rate"},
    {Step::Reopen, DEBUG_Network, "Could not reconnect\n",
     "Could not reopen the serial port at the new rate"},
    {Step::Unlock, DEBUG_Network, "Could not unlock\n", "Could not unlock the device"},
    {Step::RamProbe, DEBUG_Network, "\t Write to RAM failed\n",
     "The device refuses writes to its RAM, nothing was erased"},
    {Step::PrepareAll, DEBUG_Network, "Could not prepare\n", "Could not prepare the flash"},
    {Step::EraseAll, DEBUG_Network, "Could not erase\n", "Could not erase the flash"},
    {Step::Write, DEBUG_Updater, "\t Write to RAM failed\n", "Write to RAM failed"},
    {Step::Prepare, DEBUG_Updater, "\t Prepare failed\n", "Prepare failed"},
    {Step::Copy, DEBUG_Updater, "\t Transfer to flash failed\n", "Transfer to flash failed"},
    {Step::Verify, DEBUG_Updater, "\t Verify failed\n", "Verify failed"},
};

// A failed step: its log line and the message with its cause. A stop asked
// for by Ctrl+C was already answered by the handler.
bool sFailed(UpdaterDisplayInterface& display, const LpcProgrammer& chip, const std::string& port) {
    const LpcProgrammer::Failure& f = chip.failure();
    switch (f.step) {
    case Step::Stopped:
        return false;
    case Step::Connect:
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(kError, "Could not connect to %s: %s", port.c_str(), f.cause.c_str());
        return false;
    case Step::Echo:
        // The new code is in flash but the ROM no longer answers as it should:
        // the device is not started, and this is no success.
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]",
                        (int)f.err, aError_GetErrorText(f.err));
        return false;
    case Step::Start:
        display.message(kError, "Could not start the device: %s", f.cause.c_str());
        return false;
    default:
        break;
    }
    if (f.step == Step::Verify && f.mismatch) {
        Log::log(DEBUG_Updater, "\t Verify failed\n");
        display.message(kError, "Verify failed: the flash at 0x%08X differs from what was written",
                        f.address);
        return false;
    }
    for (const StepReport& r : kReports)
        if (r.step == f.step) {
            Log::log(r.mask, "%s", r.logLine);
            display.message(kError, "%s: %s", r.what, f.cause.c_str());
            return false;
        }
    display.message(kError, "Recovery failed: %s", f.cause.c_str());
    return false;
}

// Each block in turn, with its own progress bar; the count shown is the file's own.
bool sProgramBlocks(UpdaterDisplayInterface& display, LpcProgrammer& chip, const BirdFile& image,
                    const std::vector<LpcProgrammer::Piece>& pieces,
                    const LpcProgrammer::ShouldStop& stop, const std::string& port) {
    const int announced = (int)image.FindBlocks(BirdFile::BLOCK_FIRMWARE).size() - 1;
    uint32_t total = 0;
    for (size_t n = 0; n < pieces.size(); n++) {
        const LpcProgrammer::Piece& piece = pieces[n];
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", (int)n + 1,
                        announced, (int)piece.length);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 (int)piece.length, piece.address);
        const aErr err = chip.Program(
            piece,
            [&](uint32_t done) {
                display.update_progress((double)done / (double)piece.length, nullptr);
            },
            stop);
        display.display_progress(false);
        if (err != aErrNone) return sFailed(display, chip, port);
        total += piece.length;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", announced, (int)total);
    return true;
}

} // namespace

bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud,
                                   Fingerprint& fingerprint) {
    // Found at a rate an earlier run left it at, the ROM goes back to where
    // the next run looks first, whatever the answer.
    LpcProgrammer chip;
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    // A ROM synchronised by an earlier run stays in command mode, at its last
    // rate, until reset.
    const aErr err = chip.Locate(port, baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 (int)err);
        return false;
    }
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (chip.Identify(fingerprint.words) != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    return true;
}

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image,
                                    const std::string& port, uint32_t baud, const Fingerprint&) {
    if (!LpcProgrammer::RateUsable(baud)) {
        display.message(kError, "Baud rate %u cannot be used for recovery: use %s", baud,
                        IspRateList().c_str());
        return false;
    }
    const std::vector<LpcProgrammer::Piece> pieces = sPieces(image);
    if (!sWritable(display, pieces)) return false;

    // The ROM runs at the rate it was synchronised at (or the rate an earlier
    // run left it at); another rate is asked of it.
    LpcProgrammer chip;
    if (chip.Locate(port, LpcProgrammer::SYNC_RATE) != aErrNone ||
        chip.SwitchRate(baud) != aErrNone)
        return sFailed(display, chip, port);
    // From here a Ctrl+C waits for the chunk in hand, so the ROM can be put back to its rate.
    UpdateInterrupt::SetPhase(UpdateInterrupt::Phase::RomWrite);
    const LpcProgrammer::ShouldStop stop = [] { return UpdateInterrupt::Requested(); };
    if (chip.Unlock() != aErrNone || chip.Erase(stop) != aErrNone)
        return sFailed(display, chip, port);
    Log::log(DEBUG_Updater, "Updating device firmware from [%s]\n", image.path.c_str());

    if (!sProgramBlocks(display, chip, image, pieces, stop, port)) return false;
    if (chip.Finish() != aErrNone) return sFailed(display, chip, port);
    display.message(kInfo, "Rebooting Device");
    if (chip.Start(0) != aErrNone) return sFailed(display, chip, port);
    return true;
}
