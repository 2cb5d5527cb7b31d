#include "Fleet.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "BuildNumber.h"
#include "DeviceInfo.h"
#include "UpdateInterrupt.h"
#include "Updater.h"
#include "UpdaterDisplayInterface.h"
#include "aTime.h"

namespace {

constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

// The display one module's update writes to: its lines go to the reporter
// under its serial number, and its error lines make the cause of a failure.
class MemberDisplay : public UpdaterDisplayInterface {
  public:
    MemberDisplay(FleetReporter& reporter, uint32_t serial)
        : reporter_(reporter), serial_(serial) {}
    void display_progress(bool) override {}
    void update_progress(double fraction, const char*) override {
        reporter_.progress(serial_, fraction);
    }
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { reporter_.said(serial_, text, false); }
    void error_message(const char* text) override {
        if (!cause.empty()) cause += "; ";
        cause += text;
        reporter_.said(serial_, text, true);
    }
    std::string cause;

  protected:
    void wait_started(const char* what) override { reporter_.said(serial_, what, false); }

  private:
    FleetReporter& reporter_;
    const uint32_t serial_;
};

struct Member {
    FleetEntry entry;
    uint8_t address = 0; // on the router's network
    size_t index = 0;    // where its entry goes
};

// The newest build of the store that can be read, 0 when there is none.
uint32_t sNewestStored(Updater& updater, uint32_t serial) {
    uint32_t newest = 0;
    for (const auto& [key, version] : updater.Get_BuildListLocal(serial)) {
        uint32_t build = 0;
        // A build listed without a version could not be read.
        if (!version.empty() && ParseBuildNumber(key, build)) newest = std::max(newest, build);
    }
    return newest;
}

uint32_t sNewestOnServer(Updater& updater, uint32_t serial) {
    uint32_t newest = 0;
    for (const auto& build : updater.Get_BuildList(serial)) {
        uint32_t number = 0;
        if (ParseBuildNumber(build.first, number)) newest = std::max(newest, number);
    }
    return newest;
}

// Which build the module should run, or why none can be had.
uint32_t sTargetBuild(const FleetOptions& options, FleetReporter& reporter, FleetEntry& entry) {
    if (options.build != 0) return options.build;
    MemberDisplay display(reporter, entry.serial);
    Updater updater(options.serverUrl.c_str(), options.storeDirectory.c_str(), display);
    uint32_t build = 0;
    if (options.download && options.dryRun)
        build = sNewestOnServer(updater, entry.serial);
    else if (options.download)
        build = updater.Download_Firmware(entry.serial, "", options.overrideModelCheck, false);
    else
        build = sNewestStored(updater, entry.serial);
    if (build == 0)
        entry.cause = options.download
                          ? (display.cause.empty() ? "no build on the server" : display.cause)
                          : "no build in the store; get one with -G";
    return build;
}

void sUpdateOne(const FleetOptions& options, FleetReporter& reporter, Member& member) {
    FleetEntry& entry = member.entry;
    const uint64_t start = aTime_GetMonotonicMS();
    if (UpdateInterrupt::Requested()) {
        entry.result = FleetResult::Failed;
        entry.cause = "not started: stopped by Ctrl+C";
        reporter.finished(entry);
        return;
    }
    MemberDisplay display(reporter, entry.serial);
    Updater updater(options.serverUrl.c_str(), options.storeDirectory.c_str(), display);
    updater.Set_UEIBytes_Load(options.ueiBytes);
    updater.Set_Verify(options.verify);
    const bool done = updater.Update_Firmware(entry.serial, entry.buildAfter, "", member.address,
                                              options.router, options.overrideModelCheck);
    entry.result = done ? FleetResult::Updated : FleetResult::Failed;
    if (!done) {
        entry.buildAfter = entry.buildBefore;
        entry.cause = display.cause.empty() ? "the update failed" : display.cause;
    }
    entry.seconds = (double)(aTime_GetMonotonicMS() - start) / 1000.0;
    reporter.finished(entry);
}

// Runs the groups (modules that share a link go in one, in order) on at most
// jobs threads.
void sRunGroups(const FleetOptions& options, FleetReporter& reporter,
                std::vector<std::vector<Member*>>& groups) {
    const unsigned jobs = options.jobs ? options.jobs : kFleetDefaultJobs;
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t g = next++; g < groups.size(); g = next++)
            for (Member* member : groups[g])
                sUpdateOne(options, reporter, *member);
    };
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < std::min<size_t>(jobs, groups.size()); i++)
        workers.emplace_back(work);
    for (std::thread& worker : workers)
        worker.join();
}

// The modules the search finds; false when the router to search behind is not there.
bool sFindModules(const FleetOptions& options, UpdaterDisplayInterface& display,
                  std::vector<DeviceInfo>& found) {
    Updater finder(options.serverUrl.c_str(), options.storeDirectory.c_str(), display);
    if (options.router == 0) {
        found = finder.Discover_Devices(options.transport);
        return true;
    }
    bool probed = false;
    found = finder.Discover_QBNetwork_Devices(options.router, options.transport, &probed);
    if (!probed) {
        display.message(kError, "Router %08X was not found", options.router);
        return false;
    }
    return true;
}

// One entry per serial number: those found (the named ones only, when modules
// are named), then those named and not found. A module that cannot be updated
// has its cause already.
std::vector<Member> sMembers(const FleetOptions& options, const std::vector<DeviceInfo>& found) {
    // A serial number found twice cannot tell which module an update reaches.
    std::map<uint32_t, int> seen;
    for (const DeviceInfo& info : found)
        seen[info.spec.serialNumber]++;

    std::vector<Member> members;
    std::map<uint32_t, bool> listed;
    for (const DeviceInfo& info : found) {
        const uint32_t serial = info.spec.serialNumber;
        if (serial == 0 || listed[serial]) continue;
        if (!options.serials.empty() && std::find(options.serials.begin(), options.serials.end(),
                                                  serial) == options.serials.end())
            continue;
        listed[serial] = true;
        Member member;
        member.entry.serial = serial;
        member.entry.model = info.model_name;
        member.entry.buildBefore = info.build_number;
        member.address = (uint8_t)info.network_address;
        if (seen[serial] > 1)
            member.entry.cause = "found more than once; update it alone, with -t to choose";
        else if (info.error != aErrNone)
            member.entry.cause =
                std::string("could not be reached: ") + aError_GetErrorText(info.error);
        members.push_back(member);
    }
    for (uint32_t serial : options.serials) {
        if (listed[serial]) continue;
        listed[serial] = true;
        Member member;
        member.entry.serial = serial;
        member.entry.cause = "not found";
        members.push_back(member);
    }
    return members;
}

// Decides each member's build and tells its plan; those that need no update
// are finished. The rest come back in groups to update.
std::vector<std::vector<Member*>> sPlan(const FleetOptions& options, FleetReporter& reporter,
                                        std::vector<Member>& members) {
    std::vector<std::vector<Member*>> groups;
    for (size_t i = 0; i < members.size(); i++) {
        Member& member = members[i];
        FleetEntry& entry = member.entry;
        member.index = i;
        entry.buildAfter = entry.buildBefore;
        if (entry.cause.empty()) {
            const uint32_t target = sTargetBuild(options, reporter, entry);
            if (target != 0 && target <= entry.buildBefore) {
                entry.result = FleetResult::UpToDate;
            } else if (target != 0) {
                entry.buildAfter = target;
                entry.result = options.dryRun ? FleetResult::WouldUpdate : FleetResult::Pending;
            }
        }
        reporter.planned(entry);
        if (entry.result != FleetResult::Pending) {
            reporter.finished(entry);
            continue;
        }
        // Behind a router every module shares the router's link.
        if (options.router != 0 && !groups.empty())
            groups.front().push_back(&member);
        else
            groups.push_back({&member});
    }
    return groups;
}

} // namespace

std::vector<FleetEntry> Fleet_Update(const FleetOptions& options, UpdaterDisplayInterface& display,
                                     FleetReporter& reporter) {
    UpdateInterrupt::Guard interrupt(UpdateInterrupt::Phase::Fleet);
    std::vector<DeviceInfo> found;
    if (!sFindModules(options, display, found)) return {};
    std::vector<Member> members = sMembers(options, found);
    std::vector<std::vector<Member*>> groups = sPlan(options, reporter, members);
    sRunGroups(options, reporter, groups);

    std::vector<FleetEntry> entries;
    for (const Member& member : members)
        entries.push_back(member.entry);
    return entries;
}
