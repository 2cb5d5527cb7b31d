/*
 * Brings up the recovery loader once the ROM jumps. attach hooks the ROM's jump, and the jump runs
 * start on a thread of its own. start checks the jumped-to image against the recovery BIRD's
 * loader blocks, builds a module model with the upgrade protocol installed, and plugs it on
 * emulated USB. Every reader first calls settle, which joins that thread, so results are read only
 * after a start has finished. No reader waits for a jump that has not come.
 */
#include "RecoveryLoader.h"

#include <chrono>

#include "BirdFile.h"
#include "EmulatedNode.h"
#include "SimConfig.h"

namespace imxrom {

namespace {

// The module simulator takes what a file must bring as raw images; this
// loader is given a BIRD file, so it reads those images out of it.
vzsim::ExpectedImage sExpected(const std::string& path) {
    // Without a firmware file the expectation stays default-constructed and is not marked given.
    // Each loader or firmware block lands in its map under its address, with its first 4 bytes
    // left out. A later block at the same address replaces an earlier one. A file that cannot be
    // read throws to the caller.
    vzsim::ExpectedImage expected;
    if (path.empty()) return expected;
    BirdFile file(path);
    for (const BirdBlock& b : file.blocks) {
        if ((b.type != BirdFile::BLOCK_LOADER && b.type != BirdFile::BLOCK_FIRMWARE) ||
            b.length < 4)
            continue;
        auto& into = b.type == BirdFile::BLOCK_LOADER ? expected.loader : expected.firmware;
        into[b.address].assign(b.data + 4, b.data + b.length);
    }
    if (file.hasSerialBlock) {
        expected.serialAddress = file.serialNumberOffset;
        expected.descriptorAddress = file.descriptorOffset;
    }
    expected.build = file.GetBuild();
    // A version that does not parse is taken as 0.
    if (!vzsim::parseVersion(file.GetVersion(), &expected.version)) expected.version = 0;
    expected.given = true;
    return expected;
}

} // namespace

RecoveryLoader::RecoveryLoader(UMockdevTestbed* testbed, LoaderSpec spec)
    : testbed_(testbed), spec_(std::move(spec)) {
    // Failures reading the recovery file are kept in note_ rather than thrown, so the loader still
    // comes up under the generic serial.
    identity_.serial = kDefaultLoaderSerial;
    identity_.name = "Recovery loader";
    for (int i = 0; i < 4; i++)
        identity_.chipId[i] = spec_.chipId[i];
    if (spec_.recoveryBird.empty()) return;
    try {
        BirdFile file(spec_.recoveryBird);
        // An image built for one device carries its serial number.
        if (uint32_t serial = file.GetSerialNumber(); serial != 0) identity_.serial = serial;
    } catch (const std::exception& e) {
        note_ = "cannot read " + spec_.recoveryBird + ": " + e.what();
    }
}

// Joins a start still under way before the front end that start creates is reset, so that thread
// never works on a destroyed member.
RecoveryLoader::~RecoveryLoader() {
    settle();
    usb_.reset();
}

void RecoveryLoader::attach(ImxRomModel& rom) {
    // The jump callback only starts the thread. A second jump finds started_ set and is ignored.
    rom.onJump([this](uint32_t address, const std::vector<uint8_t>& image) {
        // Not on the caller's thread: that may be the emulation's own worker.
        std::lock_guard<std::mutex> lock(startMutex_);
        if (started_) return; // one chip, one loader
        started_ = true;
        starter_ = std::thread(&RecoveryLoader::start, this, address, image);
    });
}

void RecoveryLoader::start(uint32_t address, std::vector<uint8_t> image) {
    // With no recovery file any image counts as a match. Otherwise each loader block at the jump
    // address is compared with the image, and the last such block decides. If no block is there,
    // the result stays false.
    loaderMatches_ = spec_.recoveryBird.empty();
    if (!spec_.recoveryBird.empty()) {
        try {
            BirdFile file(spec_.recoveryBird);
            std::vector<BirdBlock> blocks = file.FindBlocks(BirdFile::BLOCK_LOADER);
            for (const BirdBlock& b : blocks)
                if (b.address == address && b.length >= 4)
                    loaderMatches_ = std::vector<uint8_t>(b.data + 4, b.data + b.length) == image;
            if (!loaderMatches_) note_ = "the image the ROM ran is not the recovery loader";
        } catch (const std::exception& e) {
            note_ = e.what();
        }
    }
    // The loader appears appearAfterMs after the jump, 300 ms by default.
    std::this_thread::sleep_for(std::chrono::milliseconds(spec_.appearAfterMs));
    model_ = std::make_unique<vzsim::ModuleModel>(identity_);
    vzsim::UpgradeConfig config;
    config.loaderRunning = true;
    try {
        // An unreadable firmware file leaves the expectation as it was and is only noted.
        config.expected = sExpected(spec_.firmwareBird);
    } catch (const std::exception& e) {
        note_ = "cannot read " + spec_.firmwareBird + ": " + e.what();
    }
    upgrade_ = model_->locked(
        [&](vzsim::ModuleModel& m) { return vzsim::installUpgrade(*m.primary(), config); });
    vzsim::UsbDeviceSpec shape;
    // The wait is bounded to at most 500 polls of 10 ms, about 5 s. After that the port is taken
    // whether or not it is still in use.
    if (port_ != 0) {
        // A real chip leaves the bus before its loader enumerates at the same port.
        for (int i = 0; i < 500 && usbemu::PortInUse(testbed_, port_); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        shape.port = port_;
    }
    usb_ = std::make_unique<vzsim::UsbFrontEnd>(testbed_, *model_, shape);
    std::string error;
    appeared_ = usb_->plug(&error);
    if (!appeared_) note_ = "plug: " + error;
}

// Empty when plugging failed or no start has run.
std::string RecoveryLoader::portPath() {
    settle();
    return appeared_ ? usb_->portPath() : "";
}

unsigned RecoveryLoader::restarts() {
    settle();
    // Gives 0, or empty stats in upgrade, when no jump ever started the loader, since model_ then
    // stays null.
    if (!model_) return 0;
    return model_->locked([](vzsim::ModuleModel& m) { return m.primary()->restarts(); });
}

vzsim::UpgradeStats RecoveryLoader::upgrade() {
    settle();
    if (!model_) return {};
    return model_->locked([&](vzsim::ModuleModel&) { return upgrade_->stats(); });
}

} // namespace imxrom
