// The two phases of the upgrade protocol: the loader, block by block, then its
// start; the firmware, block by block with bounded retries, then the reboot.
// Each failure names its phase and block and what the module answered.
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "UpdateInterrupt.h"
#include "Updater.h"
#include "UpdaterEntity.h"

using Vazizori::Vuviridor::Module;

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr int kFirmwareAttempts = 5;

void sCause(std::string* cause, const std::string& where, const UpdaterEntity& entity) {
    if (cause) *cause = entity.Cause().empty() ? where : where + ": " + entity.Cause();
}

std::string sBlock(const char* phase, size_t number, size_t count) {
    return std::string(phase) + " block " + std::to_string(number) + " of " + std::to_string(count);
}

// The loader's blocks, each prepared then sent. Any block that failed fails
// the phase (the first failure is the one told): starting half a loader is
// worse than none.
aErr sSendLoaderBlocks(UpdaterDisplayInterface& display, UpdaterEntity& entity, BirdFile& file,
                       std::string* cause) {
    display.message(kInfo, "Transferring loader to device");
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
    display.display_progress(true);
    int sent = 0;
    uint32_t bytes = 0;
    aErr failed = aErrNone;
    for (size_t i = 0; i < blocks.size() && !UpdateInterrupt::Requested(); i++) {
        const BirdBlock& block = blocks[i];
        display.message(kInfo, "Transferring loader block %d of %d, %d bytes", (int)(i + 1),
                        (int)blocks.size(), (int)block.length);
        uint16_t chunk = 0;
        aErr error = entity.TransferPrepare(block.data, block.length, block.flags, chunk);
        if (error != aErrNone && error != aErrTimeout) {
            Log::log(DEBUG_Updater, "Error Preparing transfer [%d, %s].\n", error,
                     aError_GetErrorText(error));
            failed = error;
            sCause(cause, sBlock("loader", i + 1, blocks.size()), entity);
            break;
        }
        error = entity.LoaderTransfer(block.data, block.length, &display);
        if (error != aErrNone) {
            Log::log(DEBUG_Updater, "Error loader transfer [%d, %s].\n", error,
                     aError_GetErrorText(error));
            if (failed == aErrNone) {
                failed = error;
                sCause(cause, sBlock("loader", i + 1, blocks.size()), entity);
            }
            continue;
        }
        sent++;
        bytes += block.length;
    }
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, (int)bytes);
    display.display_progress(false);
    return failed;
}

aErr sStartLoader(UpdaterDisplayInterface& display, UpdaterEntity& entity, std::string* cause) {
    UpdateInterrupt::SetPhase(UpdateInterrupt::Phase::AwaitLoader);
    display.message(kInfo, "Starting Load on Device");
    aErr error = entity.LoaderStart();
    if (error == aErrTimeout) {
        Log::log(DEBUG_Updater,
                 "Timeout on LoaderStart. Usually indicates this is an iMX Load ignore err.\n");
        return aErrNone;
    }
    if (error != aErrNone) {
        display.message(kError, "Error starting loader [%d, %s]", error,
                        aError_GetErrorText(error));
        sCause(cause, "loader start", entity);
    }
    return error;
}

// One firmware block, tried again on a fresh link while attempts are left.
// Ctrl+C ends it without a cause.
aErr sSendFirmwareBlock(UpdaterDisplayInterface& display, UpdaterEntity& entity,
                        const BirdBlock& block, size_t number, size_t count, std::string* cause) {
    aErr error = aErrNone;
    int attempt = 0;
    for (; attempt < kFirmwareAttempts; attempt++) {
        display.message(kInfo, "Transferring firmware block %u of %u, %d bytes", (unsigned)number,
                        (unsigned)count, (int)block.length);
        if (attempt > 0) {
            display.message(kInfo, "  Retry %d", attempt);
            // Without this, a link that broke during the last attempt
            // would make every retry fail at once.
            entity.RestoreLink();
        }
        uint16_t chunk = 0;
        error = entity.TransferPrepare(block.data, block.length, block.flags, chunk);
        if (error != aErrNone) {
            Log::log(DEBUG_Updater, "Error firmware transfer init: [%d, %s].\n", error,
                     aError_GetErrorText(error));
            break;
        }
        error = entity.FirmwareTransfer(block.data, block.length, chunk, display);
        if (error == aErrNone || error == aErrCancel) break;
        Log::log(DEBUG_Updater, "Error firmware transfer [%d, %s].\n", error,
                 aError_GetErrorText(error));
    }
    if (error == aErrNone || error == aErrCancel) return error;
    Log::log(DEBUG_Updater, "Error firmware transfer block failed.\n");
    std::string where = sBlock("firmware", number, count);
    const int made = attempt < kFirmwareAttempts ? attempt + 1 : attempt;
    if (made > 1) where += " (" + std::to_string(made) + " attempts)";
    sCause(cause, where, entity);
    return error;
}

} // namespace

aErr Updater::_transfer_loader(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                               std::string* cause) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, false);
    UpdateInterrupt::SetPhase(UpdateInterrupt::Phase::Loader);
    aErr error = entity.LoaderInit();
    if (error != aErrNone) {
        Log::log(DEBUG_Updater, "Error starting loader [%d, %s].\n", error,
                 aError_GetErrorText(error));
        sCause(cause, "loader", entity);
        return error;
    }
    if ((error = sSendLoaderBlocks(display, entity, file, cause)) != aErrNone) return error;
    // Until LOAD the module runs its old firmware: stopping here changes nothing.
    if (UpdateInterrupt::Requested()) return aErrCancel;
    return sStartLoader(display, entity, cause);
}

aErr Updater::_transfer_firmware(UpdaterDisplayInterface& display, Module& module, BirdFile& file,
                                 bool through_router, bool uei_bytes, std::string* cause) {
    UpdaterEntity entity;
    entity.init(&module, 0, true, through_router);
    if (uei_bytes && entity.CheckUEIDataSupport() == aErrNone) entity.CheckPooledPacketsSupport();
    Log::log(DEBUG_Updater, "Transferring firmware to device %s\n", file.path.c_str());
    std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_FIRMWARE);
    aErr error = aErrNone;
    int sent = 0;
    uint32_t bytes = 0;
    UpdateInterrupt::SetPhase(UpdateInterrupt::Phase::Firmware);
    for (size_t i = 0; i < blocks.size(); i++) {
        // The loader takes a fresh INIT on the next run: any block boundary will do.
        if (UpdateInterrupt::Requested()) {
            error = aErrCancel;
            break;
        }
        error = sSendFirmwareBlock(display, entity, blocks[i], i + 1, blocks.size(), cause);
        if (error != aErrNone) break;
        sent++;
        bytes += blocks[i].length;
    }
    // From here on nothing is left to stop at but the module's restart.
    if (error == aErrNone) UpdateInterrupt::SetPhase(UpdateInterrupt::Phase::Restarting);
    display.message(kInfo, "Transferred %d blocks, %d total bytes", sent, (int)bytes);
    if (error != aErrNone) return error;
    error = entity.LoaderReboot(display);
    if (error == aErrTimeout)
        display.message(kError, "The module did not restart after the reboot request");
    if (error != aErrNone) sCause(cause, "reboot", entity);
    return error;
}
