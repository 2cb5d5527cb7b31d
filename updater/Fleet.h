// Updating many modules in one run: find them, decide for each whether a newer
// build is to be had, and update those on independent links at the same time.
// Modules behind one router share its link and go one after another.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aLinkSpec.h"

// Pending: to be updated, not finished yet.
enum class FleetResult { Pending, UpToDate, Updated, Failed, WouldUpdate };

// One module's line in the summary.
struct FleetEntry {
    uint32_t serial = 0;
    std::string model;
    uint32_t buildBefore = 0;
    uint32_t buildAfter = 0; // the build the module runs at the end (or would run)
    FleetResult result = FleetResult::Failed;
    std::string cause; // why it failed, in words
    double seconds = 0;
};

struct FleetOptions {
    std::vector<uint32_t> serials; // empty: every module found
    linkType transport = linkTypeAny;
    uint32_t router = 0;   // the modules behind this router
    uint32_t build = 0;    // 0: the newest usable build in the store
    bool download = false; // get the newest build from the server first
    bool dryRun = false;
    unsigned jobs = 0; // updates at once; 0: kFleetDefaultJobs
    bool verify = true;
    bool ueiBytes = true;
    bool overrideModelCheck = false;
    std::string serverUrl;
    std::string storeDirectory;
};

// Updates wait on modules, not on the processor.
constexpr unsigned kFleetDefaultJobs = 16;

// What a fleet run tells as it goes; called from several threads at once.
class FleetReporter {
  public:
    virtual ~FleetReporter() = default;
    // A module's plan is known (before any update starts).
    virtual void planned(const FleetEntry& entry) = 0;
    // A line the module's update said; error lines are the cause of a failure.
    virtual void said(uint32_t serial, const std::string& text, bool error) = 0;
    virtual void progress(uint32_t serial, double fraction) = 0;
    virtual void finished(const FleetEntry& entry) = 0;
};

class UpdaterDisplayInterface;

// Runs the fleet; the entries come back in the order the modules were found
// (modules named and not found at the end). display takes the search's lines.
std::vector<FleetEntry> Fleet_Update(const FleetOptions& options, UpdaterDisplayInterface& display,
                                     FleetReporter& reporter);
