// The module side of the upgrade command (95): a running firmware that takes a
// loader, the loader that takes the firmware chunk by chunk with running sums,
// and the restarts in between. The module checks what it received against the
// images it expects and, after the reboot, runs their build and version.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ExpectedImage.h"
#include "ModuleDevice.h"
#include "OptionTable.h"

namespace vzsim {

struct UpgradeFaults {
    bool wrongSumOnce = false;     // the first SUM reply of the firmware phase is wrong
    bool wrongCountOnce = false;   // the first DATA reply echoes a wrong byte count
    bool wrongCountAlways = false; // every DATA reply echoes a wrong byte count
    bool refusePrepare = false;    // every PREPARE is answered with status 1
    bool zeroChunkSize = false;    // PREPARE announces chunks of 0 bytes
    unsigned dropAfterChunks = 0;  // the link drops after this many firmware WRITEs (once)
    unsigned awayAfterChunks = 0;  // as dropAfterChunks, and the module is away for restartMs
    bool neverReturn = false;      // after LOAD the module goes away for good
    bool ignoreReboot = false;     // REBOOT is ignored: the link never drops
    bool startsOld = false;        // a good image is taken, yet the old firmware starts again
    uint32_t returnSerial = 0;     // the loader answers under this serial number
};

struct UpgradeConfig {
    bool ueiData = true;          // accepts whole chunks as byte strings (option 10)
    bool pooledPackets = true;    // with ueiData: announces pooled packets (feature bit 31)
    bool loaderKeepsLink = false; // LOAD does not restart the link (the loader runs in place)
    uint16_t chunkSize = 2048;
    uint32_t loadBase = 0x10000000;
    unsigned restartMs = 1500; // a TCP module is away this long when it restarts
    ExpectedImage expected;
    bool report = false; // say on stderr what the checks found (vzsim)
    // Starts as a running loader (a recovery loader in RAM).
    bool loaderRunning = false;
    UpgradeFaults faults;
};

struct UpgradeStats {
    unsigned inits = 0, prepares = 0, dataPackets = 0, ueiChunks = 0, sums = 0, writes = 0,
             loads = 0, reboots = 0;
    std::vector<uint16_t> writeCounts;
    // When the first INIT and the last REBOOT arrived (steady clock, ms): the
    // transfer's own time, for benchmarks.
    uint64_t initAtMs = 0, rebootAtMs = 0;
    bool loaderChecked = false, loaderMatches = false;
    bool firmwareChecked = false, firmwareMatches = false;
    std::string note; // why a check failed
};

class UpgradeCommand : public CommandHandler {
  public:
    explicit UpgradeCommand(UpgradeConfig config);

    void handle(ModuleDevice& device, const SimPacket& request,
                std::vector<SimPacket>& replies) override;
    uint8_t ueiStatus(uint8_t option, uint8_t index, uint8_t flags) const override;

    // Read with the model locked.
    const UpgradeStats& stats() const { return stats_; }
    const UpgradeConfig& config() const { return config_; }

  private:
    enum class State { Running, TakingLoader, LoaderRunning };
    void prepare(const std::vector<uint8_t>& d, std::vector<SimPacket>& replies);
    void data(const std::vector<uint8_t>& d, std::vector<SimPacket>& replies);
    void ueiData(const std::vector<uint8_t>& d, std::vector<SimPacket>& replies);
    void take(const uint8_t* bytes, size_t length);
    void sum(std::vector<SimPacket>& replies);
    void write(ModuleDevice& device, const std::vector<uint8_t>& d,
               std::vector<SimPacket>& replies);
    void load(ModuleDevice& device, std::vector<SimPacket>& replies);
    void reboot(ModuleDevice& device);
    bool matches(const std::map<uint32_t, std::vector<uint8_t>>& want,
                 const std::map<uint32_t, std::vector<uint8_t>>& got, const char* what);
    bool restartsItsLink(const ModuleDevice& device) const;

    UpgradeConfig config_;
    UpgradeStats stats_;
    State state_ = State::Running;
    uint32_t ownSerial_ = 0; // while a loader answers under returnSerial
    std::map<uint32_t, std::vector<uint8_t>> loader_, firmware_;
    uint32_t blockAddress_ = 0;
    size_t blockOffset_ = 0;     // bytes of the block written so far
    std::vector<uint8_t> chunk_; // bytes taken since the last WRITE
    uint32_t sum_ = 0;
    std::vector<uint8_t> incoming_; // option 10 byte string being reassembled
    uint8_t sequence_ = 0;
    bool sumFaultUsed_ = false, countFaultUsed_ = false, dropUsed_ = false;
};

// The upgrade's faults by name, each setting its switch in faults.
std::vector<simcommon::Fault> upgradeFaultTable(UpgradeFaults& faults);
// "wrong-sum-once", "drop-after=N", ...: one of the table's faults into faults.
bool parseUpgradeFault(const std::string& text, UpgradeFaults* faults);

// Serves the upgrade command on the device; with UEI data and pooled packets
// it also announces protocol feature bit 31.
std::shared_ptr<UpgradeCommand> installUpgrade(ModuleDevice& device, const UpgradeConfig& config);

} // namespace vzsim
