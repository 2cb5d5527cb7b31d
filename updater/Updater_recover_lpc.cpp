// Recovery and fingerprints through the LPC boot ROM's in-system programming protocol.
#include <algorithm>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "NXPSerialClass.h"
#include "UpdateInterrupt.h"
#include "Updater.h"

namespace {

const auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
const auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr uint32_t kChunk = 4096;
constexpr uint32_t kSyncRate = 115200; // the identification session's rate

struct Piece {
    uint32_t address;
    const uint8_t* data;
    uint32_t length;
};

// The blocks to write, in file order: the firmware blocks up to the 8-byte
// block that ends the list.
std::vector<Piece> sPieces(const BirdFile& image) {
    std::vector<Piece> pieces;
    for (const BirdBlock& block : image.FindBlocks(BirdFile::BLOCK_FIRMWARE)) {
        if (block.length == 8) break;
        pieces.push_back({block.address, block.data + 4, block.length - 4});
    }
    return pieces;
}

// Everything the ROM would refuse halfway, found before anything is erased.
bool sWritable(UpdaterDisplayInterface& display, const std::vector<Piece>& pieces) {
    if (pieces.empty()) {
        display.message(kError, "The recovery image holds no firmware to write");
        return false;
    }
    for (size_t i = 0; i < pieces.size(); i++) {
        const Piece& p = pieces[i];
        const uint32_t lastChunk = p.length ? (p.length - 1) % kChunk + 1 : 0;
        const uint64_t end =
            (uint64_t)p.address + p.length - lastChunk + NXPSerialClass::CopyLength(lastChunk);
        if (p.length == 0 || p.address % 256 != 0 || end > NXPSerialClass::FLASH_SIZE) {
            display.message(kError,
                            "Firmware block %d (%u bytes at 0x%08X) cannot be written: a block "
                            "must hold data, start on a 256-byte boundary and fit in the flash",
                            (int)i + 1, p.length, p.address);
            return false;
        }
    }
    return true;
}

// A failed step: its log line, and the cause for the user.
bool sFailed(UpdaterDisplayInterface& display, const NXPSerialClass& isp, uint32_t mask,
             const char* logLine, const char* what) {
    Log::log(mask, "%s", logLine);
    display.message(kError, "%s: %s", what, isp.LastError().c_str());
    return false;
}

// A session at the recovery rate: the ROM runs at the rate it was
// synchronised at (or the rate an earlier run left it at), so another rate is
// asked of it ("B") and the port reopened.
// found: set once the ROM answers, as from then on its rate may need restoring.
bool sConnect(UpdaterDisplayInterface& display, NXPSerialClass& isp, const std::string& port,
              uint32_t baud, bool& found) {
    if (isp.Locate(port, kSyncRate) != aErrNone) {
        Log::log(DEBUG_Network, "Could not connect to %s\n", port.c_str());
        display.message(kError, "Could not connect to %s: %s", port.c_str(),
                        isp.LastError().c_str());
        return false;
    }
    found = true;
    if (isp.baudRate == baud) return true;
    if (isp.SetBaudRate(baud) != aErrNone)
        return sFailed(display, isp, DEBUG_Network, "Could not change the rate\n",
                       "The device refused the baud rate");
    if (isp.Connect(isp.portName, baud) != aErrNone)
        return sFailed(display, isp, DEBUG_Network, "Could not reconnect\n",
                       "Could not reopen the serial port at the new rate");
    return true;
}

// A chip keeps its last rate until reset, and the next run identifies at the
// synchronisation rate: a session that ends without starting the new code puts
// the ROM back there.
struct RateRestore {
    NXPSerialClass& isp;
    bool armed = false;
    ~RateRestore() {
        if (!armed || isp.baudRate == kSyncRate) return;
        const aErr err = isp.SetBaudRate(kSyncRate);
        Log::log(DEBUG_Updater, "Putting the device back to %u baud: %s\n", kSyncRate,
                 aError_GetErrorText(err));
    }
};

} // namespace

bool Updater::_get_fingerprint_lpc(const std::string& port, uint32_t baud,
                                   Fingerprint& fingerprint) {
    NXPSerialClass isp;
    Log::log(DEBUG_APP, "\n\tSync to Device:\n");
    // A ROM synchronised by an earlier run stays in command mode, at its last
    // rate, until reset.
    const aErr err = isp.Locate(port, baud);
    if (err != aErrNone) {
        Log::log(DEBUG_APP, "ERROR %d ==> Could not communicate with device over serial port\n",
                 (int)err);
        return false;
    }
    // Found at a rate an earlier run left it at: back to where the next run
    // looks first, whatever the answer.
    RateRestore restore{isp, true};
    Log::log(DEBUG_APP, "\n\tGet Info from Device:\n");
    if (isp.GetDeviceID() != aErrNone) {
        Log::log(DEBUG_APP, "\tERROR ==> Got no response from chip\n");
        return false;
    }
    std::copy(isp.deviceId, isp.deviceId + 4, fingerprint.words);
    return true;
}

bool Updater::_recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image,
                                    const std::string& port, uint32_t baud, const Fingerprint&) {
    if (NXPSerialClass::BaudCode(baud) < 0) {
        display.message(kError,
                        "Baud rate %u cannot be used for recovery: use 2400, 4800, 9600, 19200, "
                        "38400, 57600, 115200 or 230400",
                        baud);
        return false;
    }
    const std::vector<Piece> pieces = sPieces(image);
    if (!sWritable(display, pieces)) return false;

    NXPSerialClass isp;
    RateRestore restore{isp};
    if (!sConnect(display, isp, port, baud, restore.armed)) return false;
    // From here a Ctrl+C waits for the chunk in hand, so the ROM can be put back to its rate.
    UpdateInterrupt::SetPhase(UpdateInterrupt::Phase::RomWrite);
    Log::log(DEBUG_Updater, "\n\tUnlock Memory:\n");
    if (isp.Unlock() != aErrNone)
        return sFailed(display, isp, DEBUG_Network, "Could not unlock\n",
                       "Could not unlock the device");
    // Code read protection and the like refuse writes to RAM; find that out
    // while the chip still holds its old code.
    const uint8_t probe[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    if (isp.Write(NXPSerialClass::WRITE_ADDRESS, sizeof(probe), probe) != aErrNone)
        return sFailed(display, isp, DEBUG_Network, "\t Write to RAM failed\n",
                       "The device refuses writes to its RAM, nothing was erased");
    Log::log(DEBUG_Updater, "\n\tPrepare ALL memory for update:\n");
    if (isp.Prepare(0, NXPSerialClass::LAST_SECTOR) != aErrNone)
        return sFailed(display, isp, DEBUG_Network, "Could not prepare\n",
                       "Could not prepare the flash");
    if (UpdateInterrupt::Requested()) return false;
    Log::log(DEBUG_Updater, "\n\tErase all memory before update:\n");
    if (isp.Erase(0, NXPSerialClass::LAST_SECTOR) != aErrNone)
        return sFailed(display, isp, DEBUG_Network, "Could not erase\n",
                       "Could not erase the flash");

    // With echo off the lines stream without waiting for each echo.
    isp.SetEcho(false);
    Log::log(DEBUG_Updater, "Updating device firmware from [%s]\n", image.path.c_str());

    const int announced = (int)image.FindBlocks(BirdFile::BLOCK_FIRMWARE).size() - 1;
    uint32_t total = 0;
    std::vector<uint8_t> staged;
    for (size_t n = 0; n < pieces.size(); n++) {
        const Piece& piece = pieces[n];
        display.message(kInfo, "Transferring firmware block %d of %d, %d bytes", (int)n + 1,
                        announced, (int)piece.length);
        display.display_progress(true);
        Log::log(DEBUG_Updater, "Transferring firmware block: %d bytes to address 0x%08X\n",
                 (int)piece.length, piece.address);
        for (uint32_t done = 0; done < piece.length;) {
            const uint32_t chunk = std::min(kChunk, piece.length - done);
            const uint32_t target = piece.address + done;
            // A copy moves a whole copy size: pad with erased-flash bytes so
            // nothing stale from the staging buffer reaches the flash.
            const uint32_t length = NXPSerialClass::CopyLength(chunk);
            staged.assign(length, 0xFF);
            std::copy(piece.data + done, piece.data + done + chunk, staged.begin());
            Log::log(DEBUG_Updater, "Transferring firmware %d bytes to address 0x%08X\n",
                     (int)chunk, target);
            Log::log(DEBUG_Updater, "\t Write %d bytes to address 0x%08X\n", (int)length,
                     NXPSerialClass::WRITE_ADDRESS);
            if (isp.Write(NXPSerialClass::WRITE_ADDRESS, length, staged.data()) != aErrNone) {
                display.display_progress(false);
                return sFailed(display, isp, DEBUG_Updater, "\t Write to RAM failed\n",
                               "Write to RAM failed");
            }
            const uint32_t first = NXPSerialClass::SectorFromAddress(target);
            const uint32_t last = NXPSerialClass::SectorFromAddress(target + length - 1);
            Log::log(DEBUG_Updater, "\t Prepare to copy to sector(s) %d to %d\n", (int)first,
                     (int)last);
            if (isp.Prepare(first, last) != aErrNone) {
                display.display_progress(false);
                return sFailed(display, isp, DEBUG_Updater, "\t Prepare failed\n",
                               "Prepare failed");
            }
            Log::log(DEBUG_Updater, "\t Copy %d bytes from %08X to %08X\n", (int)length,
                     NXPSerialClass::WRITE_ADDRESS, target);
            if (isp.CopyToFlash(target, NXPSerialClass::WRITE_ADDRESS, length) != aErrNone) {
                display.display_progress(false);
                return sFailed(display, isp, DEBUG_Updater, "\t Transfer to flash failed\n",
                               "Transfer to flash failed");
            }
            done += chunk;
            display.update_progress((double)done / (double)piece.length, nullptr);
            if (UpdateInterrupt::Requested()) {
                display.display_progress(false);
                return false;
            }
        }
        display.display_progress(false);
        total += piece.length;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", announced, (int)total);

    const aErr echoed = isp.SetEcho(true);
    if (echoed != aErrNone) {
        // The new code is in flash but the ROM no longer answers as it should:
        // the device is not started, and this is no success.
        display.message(kError, "Recovery Error transfering data to device ==> [%d, %s]",
                        (int)echoed, aError_GetErrorText(echoed));
        return false;
    }
    display.message(kInfo, "Rebooting Device");
    if (isp.ExecuteFrom(0) != aErrNone) {
        display.message(kError, "Could not start the device: %s", isp.LastError().c_str());
        return false;
    }
    restore.armed = false;
    return true;
}
