// Recovery and fingerprints through the i.MX boot ROM's serial download
// protocol: a recovery loader goes into the chip's RAM, then runs as a module
// on USB that reports the chip identifier and takes firmware through the
// upgrade protocol.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "HID_SDPLoader.h"
#include "Log.h"
#include "Module.h"
#include "SDPLoader.h"
#include "Serial_SDPLoader.h"
#include "SystemClass.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "aTime.h"

using Vazizori::Vuviridor::Module;
using Vazizori::Vuviridor::SystemClass;

namespace {

constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

constexpr uint32_t kDefaultSerial = 0xCBFFBBEF;
constexpr uint16_t kRomVendor = 0x1FC9;
constexpr uint16_t kRomProduct = 0x0130;
constexpr unsigned kDefaultEntry = 0x20000400;
constexpr uint8_t kChipIdOption = 39;
// The loader needs a moment to come up on USB after the jump.
constexpr int kConnectTries = 15;
constexpr unsigned kConnectPauseMs = 1000;

// Unmutes the display however the download ends.
struct MutedDisplay {
    UpdaterDisplayInterface& display;
    explicit MutedDisplay(UpdaterDisplayInterface& d) : display(d) { display.mute_messages(true); }
    ~MutedDisplay() { display.mute_messages(false); }
};

// Tries each serial number in turn, a bounded number of rounds; true when connected.
bool sConnectUsb(Module& module, const std::vector<uint32_t>& serials) {
    for (int attempt = 0; attempt < kConnectTries; attempt++) {
        for (uint32_t serial : serials) {
            if (module.discoverAndConnect(USB, serial) == aErrNone && module.isConnected())
                return true;
            module.disconnect();
        }
        if (attempt + 1 < kConnectTries) aTime_MSSleep(kConnectPauseMs);
    }
    return false;
}

} // namespace

bool Updater::_get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                   const std::string& serialPort, uint32_t serialNumber,
                                   const std::string& birdFile, Fingerprint& fingerprint,
                                   bool resetAfter) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, updater.store_directory, "_get_fingerprint_imx");
    if (!store) return false;
    if (serialNumber == 0) serialNumber = kDefaultSerial;
    UpdaterStoreItem entry;
    bool known = store->FindDevice(serialNumber, entry);

    if (!birdFile.empty() && serialNumber == kDefaultSerial) {
        display.message(kError, "Add serial number or remove the bird filename to use a default "
                                "recovery image.");
        return false;
    }
    BirdFile image;
    try {
        if (!birdFile.empty()) {
            image = BirdFile(birdFile);
        } else {
            std::string name;
            if (known) {
                name = entry.settings.GetString("LATEST_DOWNLOAD", "");
            } else {
                MutedDisplay muted(display);
                Log::log(DEBUG_APP, "Existing loader device not found. Downloading.\n");
                uint32_t build = updater.Download_Firmware(serialNumber, "", false, false);
                if (build != 0) {
                    name = std::to_string(build) + ".bird";
                    store->FindDevice(serialNumber, entry);
                }
            }
            if (name.empty()) {
                display.message(kError,
                                "No recovery image for [%08X] in the store or on the update server",
                                serialNumber);
                return false;
            }
            image = entry.ReadBirdFile(name);
        }
    } catch (const std::runtime_error& e) {
        Log::log(DEBUG_APP, "%s\n", e.what());
        // Without this the user would only see the command fail.
        display.message(kError, "No recovery image for [%08X]: %s", serialNumber, e.what());
        return false;
    }

    if (_transfer_recovery_loader(display, image, serialPort) != aErrNone) {
        Log::log(DEBUG_APP, "Error loading liveloader.\n");
        return false;
    }

    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) return false;
    if (!sConnectUsb(module, {serialNumber})) {
        Log::log(DEBUG_APP, "Could not connect to device.\n");
        display.message(kError, "The recovery loader did not appear on USB as [%08X]",
                        serialNumber);
        return false;
    }
    SystemClass system;
    system.init(&module, 0);
    for (uint8_t subindex = 0; subindex < 4; subindex++) {
        aErr error = system.getUEI32(kChipIdOption, subindex, &fingerprint.words[3 - subindex]);
        if (error != aErrNone) {
            Log::log(DEBUG_APP, "Error getting Identifier %d.\n", subindex);
            display.message(kError, "The recovery loader did not give its chip identifier [%d, %s]",
                            error, aError_GetErrorText(error));
            return false;
        }
    }
    if (resetAfter) system.reset();
    return true;
}

aErr Updater::_transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image,
                                        const std::string& serialPort) {
    Log::log(DEBUG_Updater, "Transfer Loader via Serial Interface (iMX):\n");
    const bool hid = serialPort == "USB";
    SDPLoader sdp;
    if (hid)
        sdp.setLoader(new HID_SDPLoader(kRomVendor, kRomProduct));
    else
        sdp.setLoader(new Serial_SDPLoader(serialPort));
    if (sdp.init() != SDPLoader::OK) {
        if (hid)
            display.message(kError, "No i.MX boot ROM found on USB (%04X:%04X)", kRomVendor,
                            kRomProduct);
        else
            display.message(kError, "Cannot open %s for the i.MX boot ROM", serialPort.c_str());
        return aErrNotReady;
    }

    std::vector<BirdBlock> blocks = image.FindBlocks(BirdFile::BLOCK_LOADER);
    // Jumping into RAM that holds no loader would leave the chip hanging.
    if (blocks.empty()) {
        display.message(kError, "The recovery image holds no loader");
        return aErrConnection;
    }
    for (size_t i = 0; i < blocks.size(); i++) {
        const BirdBlock& block = blocks[i];
        if (block.length < 4) {
            display.message(kError, "Recovery loader block %d has no load address", (int)i + 1);
            return aErrConnection;
        }
        uint32_t address = BirdFile::GetInt(block.data);
        std::vector<uint8_t> bytes(block.data + 4, block.data + block.length);
        Log::log(DEBUG_Updater, "Writting Block: %d, size %zu, address: %d\b", (int)i, bytes.size(),
                 (int)address);
        int result = sdp.writeLoader(std::move(bytes), address);
        if (result != SDPLoader::OK) {
            display.message(kError, "Recovery loader block %d failed: %s", (int)i + 1,
                            SDPLoader::resultText(result));
            return aErrConnection;
        }
    }

    unsigned entry = kDefaultEntry;
    std::vector<BirdBlock> starts = image.FindBlocks(BirdFile::BLOCK_LOADER_START);
    if (!starts.empty() && starts[0].length >= 4) entry = BirdFile::GetInt(starts[0].data);
    sdp.startLoader(entry);
    return aErrNone;
}

bool Updater::_recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image,
                                    uint32_t serialNumber, bool ueiBytesLoad) {
    Module module(0, 0);
    if (_disableEther(module, display) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    // The recovery loader, or the device itself in case it already runs.
    if (!sConnectUsb(module, {kDefaultSerial, serialNumber})) {
        display.message(kError, "Could not connect to device");
        return false;
    }
    if (_transfer_firmware(display, module, image, false, ueiBytesLoad) != aErrNone) {
        display.message(kError, "Failed to transfer firmware");
        return false;
    }
    return true;
}
