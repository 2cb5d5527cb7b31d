// The update command: choose the BIRD file, connect to the module, check file
// and module, run the loader phase, find the module again, run the firmware
// phase and record the transfer once it succeeded.
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "BirdFile.h"
#include "BuildNumber.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "UpdateInterrupt.h"
#include "UpdateServerRequest.h"
#include "UpdateTarget.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aTime.h"

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

// A build of 1234 gives "1234.bird". This name is used to read the store's copy of a server build
// and, when no file path was given, as the name recorded for the transfer.
std::string sBirdName(uint32_t build) {
    return std::to_string(build) + ".bird";
}

} // namespace

// Runs the steps in order and returns false at the first one that fails; each step shows its own
// message first. A build is chosen only when neither a file nor a build was given.
bool Updater::Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_file_in,
                              uint8_t module_address, uint32_t router_serial,
                              bool override_model_check) {
    std::string bird_file = bird_file_in;
    UpdateInterrupt::Guard interrupt;
    // Resetting the outcome keeps fields from an earlier run from surviving a run that fails
    // early.
    if (outcome) *outcome = UpdateOutcome{};
    if (serial == 0) {
        display.message(kError, "Update command must specify the specific device");
        return false;
    }
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_directory, "Update_Firmware");
    if (!store) return false;
    UpdaterStoreItem entry;
    // For a serial the store has not seen, entry stays invalid; _choose_build and _record_transfer
    // both check IsValid before using it.
    store->FindDevice(serial, entry);
    // Taken before the build is chosen and the file is loaded, so the reported update time
    // includes the server query, file loading and connecting.
    const uint64_t start = aTime_GetMonotonicMS();

    if (bird_file.empty() && build == 0 && !_choose_build(entry, serial, build)) return false;
    BirdFile file;
    if (!_prepare_file(file, bird_file, serial, build)) return false;
    // Taken from the loaded file, so it can differ from the build argument when a file path was
    // given.
    if (outcome) outcome->build = file.GetBuild();

    UpdateTarget target(serial, module_address);
    if (!_open_target(target, module_address, router_serial, file, override_model_check))
        return false;
    // _check_restart runs only after both phases succeeded; it reports the time since start.
    if (!_send_update(target, file) || !_check_restart(target, file, start)) return false;
    // With no file path and build 1234, the recorded name is "1234.bird".
    const std::string transferred = bird_file.empty() ? sBirdName(build) : bird_file;
    // A failure to record is only shown; the update still returns true.
    _record_transfer(*store, entry, serial, transferred);
    Log::log(DEBUG_Updater, "Updated device firmware: %08X from %s\n", serial, transferred.c_str());
    return true;
}

bool Updater::_open_target(UpdateTarget& target, uint8_t module_address, uint32_t router_serial,
                           BirdFile& file, bool override_model_check) {
    if (!_connect_target(target, module_address, router_serial)) {
        // What went wrong was shown already.
        Log::log(DEBUG_Updater, "Failed _connect_target(): %d\n", aErrConnection);
        return false;
    }
    // Read before validation, so build_before is filled in even when the file is then rejected.
    if (outcome) outcome->build_before = _get_build_number(target.module);
    // The override skips the whole check, including the serial and model comparison.
    if (!override_model_check && !_validate_birdfile(display, file, target.module, target.serial)) {
        display.message(kError, "Birdfile failed validation");
        return false;
    }
    return true;
}

bool Updater::_send_update(UpdateTarget& target, BirdFile& file) {
    std::string cause;
    aErr error = _transfer_loader(display, target.module, file, &cause);
    // Nothing goes out before it is clear who answers now.
    if (error == aErrNone) error = _await_loader(target, cause);
    // Checking here means a Ctrl+C after the loader started sends no firmware.
    if (error == aErrNone && UpdateInterrupt::Requested()) error = aErrCancel;
    if (error == aErrNone)
        error = _transfer_firmware(display, target.module, file, target.throughRouter(),
                                   uei_bytes_load, &cause);
    // A cancel without a Ctrl+C request falls through to the generic failure message below.
    if (error == aErrCancel && UpdateInterrupt::Requested()) {
        display.message(kError, "Update stopped by Ctrl+C; run the same command again to "
                                "complete it");
        return false;
    }
    if (error != aErrNone) {
        Log::log(DEBUG_Updater, "Failed _transfer_firmware(): %d\n", error);
        // The user reads what failed, not only its code.
        if (cause.empty())
            display.message(kError, "Firmware update failed [%d, %s]", error,
                            aError_GetErrorText(error));
        else
            display.message(kError, "Firmware update failed [%d, %s]: %s", error,
                            aError_GetErrorText(error), cause.c_str());
        return false;
    }
    return true;
}

bool Updater::_check_restart(UpdateTarget& target, const BirdFile& file, uint64_t start) {
    // The module restarted into its new firmware, but the run was cut short.
    if (UpdateInterrupt::Requested()) {
        display.message(kError, "Update stopped by Ctrl+C after the module restarted; the "
                                "transfer is not recorded");
        return false;
    }
    display.message(kInfo, "Update time: %.4f sec",
                    (double)(aTime_GetMonotonicMS() - start) / 1000.0);
    // A transfer is recorded once the module runs it, or unchecked when asked.
    if (verify_update && !_confirm_update(target, file)) {
        // _confirm_update returns false on Ctrl+C without a message of its own, so the message is
        // given here.
        if (UpdateInterrupt::Requested())
            display.message(kError, "Update stopped by Ctrl+C while the module restarted; the "
                                    "transfer is not recorded");
        return false;
    }
    return true;
}

// Sources are tried in order: the server's build if the store holds its file, then
// LATEST_DOWNLOAD, then LATEST_TRANSFER. Each one yields build 0 when it has nothing, which passes
// control to the next.
bool Updater::_choose_build(UpdaterStoreItem& entry, uint32_t serial, uint32_t& build) {
    std::string build_text, firmware;
    UpdateServerRequest::QueryBuild(serial, build_text, firmware, server_url);
    // Text that does not parse counts as no server build at all, rather than as a failure.
    if (!build_text.empty() && !ParseBuildNumber(build_text, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", build_text.c_str());
        build = 0;
    }
    if (build != 0) {
        try {
            // Throwing sends an unknown device down the same path as a build whose file the store
            // lacks.
            if (!entry.IsValid()) throw std::runtime_error("no entry");
            entry.ReadBirdFile(sBirdName(build));
        } catch (const std::runtime_error&) {
            display.message(kInfo, "New firmware is available.  Updater will proceed if valid "
                                   "firmware is found locally.");
            build = 0;
        }
    }
    if (build == 0 && entry.IsValid()) {
        build = (uint32_t)entry.settings.GetInt("LATEST_DOWNLOAD");
        if (build != 0) display.message(kInfo, "Updating with the Latest Download");
    }
    if (build == 0 && entry.IsValid()) {
        build = (uint32_t)entry.settings.GetInt("LATEST_TRANSFER");
        if (build != 0) display.message(kInfo, "Updating with the Latest Transfer");
    }
    if (build == 0) {
        display.message(kError, "Could not find valid build for this device.");
        return false;
    }
    return true;
}

bool Updater::_prepare_file(BirdFile& file, const std::string& bird_file, uint32_t serial,
                            uint32_t build) {
    try {
        // The file is loaded from the path when one was given, and by serial and build otherwise;
        // load_failure carries the detail when loading fails.
        file = load_bird("Updating", bird_file, serial, build, false);
    } catch (const std::runtime_error&) {
        display.message(kError, "Failed to load bird file");
        if (!load_failure.empty()) display.message(kError, "%s", load_failure.c_str());
        return false;
    }
    // A file without a serial block is used as it is; _validate_birdfile then requires its serial
    // number to match the device instead.
    if (!file.hasSerialBlock) return true;
    Log::log(DEBUG_Updater, "Setting serial number into firmware... ");
    // The serial number is written into the file in memory before any connection is made, so a
    // failure here leaves the module untouched.
    if (!file.ReplaceSerialNumber(serial)) {
        Log::log(DEBUG_Updater, "Error: Unable to modify serial number in bird.\n");
        // A log line alone would leave the user with a bare exit status.
        display.message(kError, "Unable to set serial number [%08X] into the firmware", serial);
        return false;
    }
    Log::log(DEBUG_Updater, " Serial Number inserted into firmware.\n");
    return true;
}

void Updater::_record_transfer(UpdaterStore& store, UpdaterStoreItem& entry, uint32_t serial,
                               const std::string& bird_file) {
    try {
        // A file given with -f may be for a device the store has not seen yet.
        if (!entry.IsValid()) entry = store.AddDevice(serial);
        entry.settings.Add("LATEST_TRANSFER", bird_file);
        entry.settings.Add("LAST_TRANSFER_DATE", KeyValueStore::TimeStamp());
        // Both keys are saved together; an error from any step lands in the catch and is only
        // shown.
        entry.settings.Save();
    } catch (const std::runtime_error& e) {
        display.message(kError, "Could not record the transfer: %s", e.what());
    }
}
