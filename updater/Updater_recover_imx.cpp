// Recovery and fingerprints through the i.MX boot ROM's serial download
// protocol: a recovery loader goes into the chip's RAM, then runs as a module
// on USB that reports the chip identifier and takes firmware through the
// upgrade protocol. recovery/imx/ talks to the ROM; this chooses and reports.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "Module.h"
#include "SDPRecovery.h"
#include "SystemClass.h"
#include "UpdateInterrupt.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "UsbPlace.h"
#include "WaitNotice.h"
#include "aTime.h"
#include "aUpgrade.h"

using Vazizori::Vuviridor::Module;
using Vazizori::Vuviridor::SystemClass;

namespace {

constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr uint8_t kChipIdOption = 39;
// The loader needs a moment to come up on USB after the jump; it is looked
// for this often, this long.
constexpr unsigned kLoaderPollMs = 100;
constexpr uint64_t kLoaderWaitMs = 15000;

// Waits for the loader the jump started: at the ROM's port when that is
// known, else the one loader with this serial number that arrived since
// `before` was listed. Another module may sit in that loader already.
LoaderChoice sAwaitLoader(UpdaterDisplayInterface& display, uint32_t serial,
                          const std::string& romPort, const std::vector<std::string>& before) {
    char what[96];
    snprintf(what, sizeof(what),
             "waiting for the recovery loader to appear on USB as [%08X], up to %u s", serial,
             unsigned(kLoaderWaitMs / 1000));
    WaitNotice notice(display, what);
    const uint64_t deadline = aTime_GetMonotonicMS() + kLoaderWaitMs;
    for (;;) {
        LoaderChoice choice = ChooseLoader(UsbPortsOf(serial), romPort, before);
        if (choice.kind != LoaderChoice::NONE || aTime_GetMonotonicMS() >= deadline) return choice;
        aTime_MSSleep(kLoaderPollMs);
        notice.tick();
    }
}

// Connects to the loader at port under one of these serial numbers; where its
// place cannot be told ("" port) only while it is the one module with that
// serial. Tried for a while: a loader may still be coming up.
bool sConnectLoader(Module& module, const std::vector<uint32_t>& serials, const std::string& port) {
    const uint64_t deadline = aTime_GetMonotonicMS() + kLoaderWaitMs;
    for (;;) {
        for (uint32_t serial : serials) {
            if (serial == 0) continue;
            aErr error = aErrNotFound;
            if (!port.empty())
                error = module.connectAtUSBPort(serial, port);
            else if (UsbPortsOf(serial).size() == 1)
                error = module.connect(USB, serial);
            if (error == aErrNone && module.isConnected()) return true;
            module.disconnect();
        }
        if (aTime_GetMonotonicMS() >= deadline) return false;
        aTime_MSSleep(kLoaderPollMs);
    }
}

// The ROM a port names could not be had; nothing was sent to it.
aErr sRomNotOpen(UpdaterDisplayInterface& display, const SDP_Port& rom, const std::string& port) {
    switch (rom.status) {
    case SDP_Port::MANY_ROMS:
        display.message(kError,
                        "More than one i.MX boot ROM found on USB (%04X:%04X); disconnect all "
                        "but the one to recover and try again",
                        SDP_ROM_VENDOR, SDP_ROM_PRODUCT);
        return aErrBusy;
    case SDP_Port::NO_ROM:
        display.message(kError, "No i.MX boot ROM found on USB (%04X:%04X)", SDP_ROM_VENDOR,
                        SDP_ROM_PRODUCT);
        return aErrNotReady;
    default:
        display.message(kError, "Cannot open %s for the i.MX boot ROM", port.c_str());
        return aErrNotReady;
    }
}

// The build to recover with: the store's newest download for a module it knows,
// else the newest build fetched from the server into entry. "" when there is
// none, and then why says why.
std::string sNewestImageName(Updater& updater, UpdaterStore& store, uint32_t serialNumber,
                             bool known, UpdaterStoreItem& entry, std::string& why) {
    if (known) return entry.settings.GetString("LATEST_DOWNLOAD", "");
    // The download's own steps are no news here; only its failure is.
    Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
    const FetchedBuild fetched = updater.Fetch_Build(serialNumber, "", false, false, false);
    why = fetched.cause;
    if (fetched.build == 0) return "";
    store.FindDevice(serialNumber, entry);
    return std::to_string(fetched.build) + ".bird";
}

// The image whose loader goes into RAM: the file named, else the newest
// download the store holds for the serial number, fetched when it has none.
bool sRecoveryImage(UpdaterDisplayInterface& display, Updater& updater, UpdaterStore& store,
                    uint32_t serialNumber, const std::string& birdFile, BirdFile& image) {
    UpdaterStoreItem entry;
    bool known = store.FindDevice(serialNumber, entry);

    if (!birdFile.empty() && serialNumber == UPGRADE_DEFAULT_SERIAL) {
        display.message(kError, "Add serial number or remove the bird filename to use a default "
                                "recovery image.");
        return false;
    }
    try {
        if (!birdFile.empty()) {
            image = BirdFile(birdFile);
            return true;
        }
        std::string why;
        const std::string name = sNewestImageName(updater, store, serialNumber, known, entry, why);
        if (name.empty()) {
            display.message(kError,
                            "No recovery image for [%08X] in the store or on the update server",
                            serialNumber);
            if (!why.empty()) Log::log(DEBUG_APP, "Download: %s\n", why.c_str());
            return false;
        }
        image = entry.ReadBirdFile(name);
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        // Without this the user would only see the command fail.
        display.message(kError, "No recovery image for [%08X]: %s", serialNumber, e.what());
        return false;
    }
    return true;
}

// Connects module to the loader the jump started and tells where it came up.
bool sConnectStartedLoader(UpdaterDisplayInterface& display, Module& module, uint32_t serial,
                           const std::string& romPort, const std::vector<std::string>& before,
                           std::string& loaderPort) {
    LoaderChoice loader = sAwaitLoader(display, serial, romPort, before);
    if (loader.kind == LoaderChoice::UNDECIDED) {
        display.message(kError,
                        "More than one recovery loader appeared on USB as [%08X]; disconnect all "
                        "but the module to recover and try again",
                        serial);
        return false;
    }
    if (loader.kind != LoaderChoice::OURS || !sConnectLoader(module, {serial}, loader.port)) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        display.message(kError, "The recovery loader did not appear on USB as [%08X]", serial);
        return false;
    }
    loaderPort = loader.port;
    return true;
}

// The chip identifier as the loader gives it: the fingerprint's last word first.
bool sReadChipId(UpdaterDisplayInterface& display, SystemClass& system, Fingerprint& fingerprint) {
    for (uint8_t subindex = 0; subindex < 4; subindex++) {
        aErr error = system.getUEI32(kChipIdOption, subindex, &fingerprint.words[3 - subindex]);
        if (error != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
            display.message(kError, "The recovery loader did not give its chip identifier [%d, %s]",
                            error, aError_GetErrorText(error));
            return false;
        }
    }
    return true;
}

} // namespace

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                   const std::string& serialPort, uint32_t serialNumber,
                                   const std::string& birdFile, Fingerprint& fingerprint,
                                   bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.store_directory, "_get_fingerprint_imx");
    if (!store) return false;
    if (serialNumber == 0) serialNumber = UPGRADE_DEFAULT_SERIAL;
    BirdFile image;
    if (!sRecoveryImage(display, updater, *store, serialNumber, birdFile, image)) return false;

    // Loaders already on the bus belong to other modules.
    const std::vector<std::string> before = UsbPortsOf(serialNumber);
    std::string romPort;
    if (_transfer_recovery_loader(display, image, serialPort, &romPort) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) return false;
    if (!sConnectStartedLoader(display, module, serialNumber, romPort, before, updater.loader_port))
        return false;
    SystemClass system;
    system.init(&module, 0);
    if (!sReadChipId(display, system, fingerprint)) return false;
    if (resetAfter) system.reset();
    return true;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image,
                                        const std::string& serialPort, std::string* romPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    SDP_Port rom = SDP_OpenPort(serialPort);
    if (rom.status != SDP_Port::OPEN) {
        Log::log(DEBUG_Updater, "%s\n", rom.cause.c_str());
        return sRomNotOpen(display, rom, serialPort);
    }
    if (romPort) *romPort = rom.usbPortPath;

    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    // Jumping into RAM that holds no loader would leave the chip hanging.
    if (blocks.empty()) {
        display.message(kError, "The recovery image holds no loader");
        return aErrConnection;
    }
    std::vector<SDP_Piece> pieces;
    for (size_t i = 0; i < blocks.size(); i++) {
        const BirdBlock& block = blocks[i];
        if (block.length < 4) {
            display.message(kError, "Recovery loader block %d has no load address", (int)i + 1);
            return aErrConnection;
        }
        pieces.push_back({BirdFile::GetInt(block.data), block.data + 4, block.length - 4});
    }

    uint32_t entry = SDP_DEFAULT_ENTRY;
    std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!starts.empty() && starts[0].length >= 4) entry = BirdFile::GetInt(starts[0].data);
    SDP_Run run = SDP_RunLoader(*rom.sdp, pieces, entry);
    if (run.result != SDPLoader::OK) {
        display.message(kError, "Recovery loader block %d failed: %s", (int)run.piece + 1,
                        run.cause.c_str());
        return aErrConnection;
    }
    return aErrNone;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image,
                                    uint32_t serialNumber, const std::string& loaderPort,
                                    bool ueiBytesLoad) {
    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    // The recovery loader, or the device itself in case it already runs.
    if (!sConnectLoader(module, {UPGRADE_DEFAULT_SERIAL, serialNumber}, loaderPort)) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, image, false, ueiBytesLoad) != aErrNone) {
        if (!UpdateInterrupt::Requested()) display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}
