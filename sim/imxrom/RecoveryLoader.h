// What runs after the ROM jumped into a loader image: the recovery loader, a
// module on emulated USB (the module simulator with its USB front end) that
// answers the chip identifier (option 39) and takes firmware through the
// upgrade protocol. It comes up under the serial number of the recovery image
// it was built from, or CBFFBBEF for the generic one.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "ModuleModel.h"
#include "UpgradeCommand.h"
#include "UsbFrontEnd.h"

namespace imxrom {

constexpr uint32_t kDefaultLoaderSerial = 0xCBFFBBEF;

struct LoaderSpec {
    std::string recoveryBird; // the recovery image; its loader must be what the ROM ran
    std::string firmwareBird; // the firmware recovery must bring; empty: takes any
    uint32_t chipId[4] = {0xA0A1A2A3, 0xB0B1B2B3, 0xC0C1C2C3, 0xD0D1D2D3};
    unsigned appearAfterMs = 300; // after the jump
};

class RecoveryLoader {
  public:
    RecoveryLoader(UMockdevTestbed* testbed, LoaderSpec spec);
    ~RecoveryLoader();
    RecoveryLoader(const RecoveryLoader&) = delete;
    RecoveryLoader& operator=(const RecoveryLoader&) = delete;

    // The loader starts when this ROM jumps into an image.
    void attach(ImxRomModel& rom);
    // The chip is on USB through this ROM device: the loader comes up at its
    // port once the ROM has left the bus. Without it the loader takes a port
    // of its own (a chip whose ROM is reached over a serial line).
    void atPortOf(const HidRomFrontEnd& romDevice) { port_ = romDevice.port(); }
    // Where it came up ("1-<port>"); "" when it did not.
    std::string portPath();

    // Read once the tool is done (these wait for a start under way).
    bool appeared() {
        settle();
        return appeared_;
    }
    uint32_t serial() const { return identity_.serial; }
    // The image the ROM ran equals the recovery image's loader blocks.
    bool loaderMatches() {
        settle();
        return loaderMatches_;
    }
    std::string note() {
        settle();
        return note_;
    }
    unsigned restarts();
    vzsim::UpgradeStats upgrade();

  private:
    void start(uint32_t address, std::vector<uint8_t> image);
    // Waits for a start the ROM set off (the jump comes on another thread).
    void settle() {
        std::thread started;
        {
            std::lock_guard<std::mutex> lock(startMutex_);
            started = std::move(starter_);
        }
        if (started.joinable()) started.join();
    }

    UMockdevTestbed* testbed_;
    LoaderSpec spec_;
    uint8_t port_ = 0; // 0: one of its own
    vzsim::ModuleIdentity identity_;
    std::unique_ptr<vzsim::ModuleModel> model_;
    std::shared_ptr<vzsim::UpgradeCommand> upgrade_;
    std::unique_ptr<vzsim::UsbFrontEnd> usb_;
    std::mutex startMutex_;
    std::thread starter_;
    bool started_ = false;
    bool appeared_ = false, loaderMatches_ = false;
    std::string note_;
};

} // namespace imxrom
