// After an update: find the module again once it restarted into the new
// firmware and see that it runs the build and version the file holds. A
// module that restarted into something else, or not at all, is no update.
#include <cstdio>
#include <string>

#include "BirdFile.h"
#include "DeviceInfo.h"
#include "Log.h"
#include "SystemClass.h"
#include "UpdateInterrupt.h"
#include "UpdateTarget.h"
#include "Updater.h"
#include "WaitNotice.h"
#include "aLinkReconnect.h"
#include "aTime.h"

using Vazizori::Vuviridor::SystemClass;

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;
constexpr uint32_t kAskPauseMs = 200;

struct Running {
    uint32_t build = 0;
    std::string version;
};

std::string sVersionText(const DeviceInfo& info) {
    char text[48];
    snprintf(text, sizeof(text), "%u.%u.%u", info.version_major, info.version_minor,
             info.version_patch);
    return text;
}

// What the module answering on the target's link runs; false while it does not
// answer as itself.
bool sAskRunning(Vazizori::Vuviridor::Module& module, uint32_t serial, Running& running) {
    SystemClass system;
    system.init(&module, 0);
    uint32_t answered = 0;
    if (system.getSerialNumber(&answered) != aErrNone || answered != serial) return false;
    DeviceInfo info;
    if (_get_version(module, info) != aErrNone) return false;
    running.build = _get_build_number(module);
    running.version = sVersionText(info);
    return running.build != 0;
}

bool sSame(const Running& running, uint32_t build, const std::string& version) {
    // A file that names no build or version has nothing to compare there.
    return (build == 0 || running.build == build) &&
           (version.empty() || running.version == version);
}

// Asks the target what it runs until it answers with the build and version
// wanted, the deadline passes or Ctrl+C; false when it never answered.
bool sAwaitRunning(WaitNotice& notice, UpdateTarget& target, uint32_t build,
                   const std::string& version, Running& running) {
    const uint64_t deadline = aTime_GetMonotonicMS() + aLINK_RECONNECT_WAIT_MS;
    // A direct link dropped with the restart, so the first answer comes from
    // the new firmware. Behind a router the router's link stays up and the
    // module may answer from its loader before it restarts: only a match, or
    // the deadline, decides there.
    const bool firstAnswerDecides = !target.throughRouter();
    bool answered = false;
    // The default-serial loader's link never finds the module again: look for
    // it under its own serial number at the same port.
    if (target.viaDefaultLoader) target.module.disconnect();
    while (!UpdateInterrupt::Requested() && aTime_GetMonotonicMS() < deadline) {
        notice.tick();
        if (target.viaDefaultLoader && !target.module.isConnected() &&
            target.module.connectAtUSBPort(target.serial, target.usbPort) != aErrNone) {
            aTime_MSSleep(kAskPauseMs);
            continue;
        }
        Vazizori::Vuviridor::Link* link = target.module.getLink();
        if (link == nullptr || link->awaitRunning(kAskPauseMs) != aErrNone) continue;
        if (!sAskRunning(target.module, target.serial, running)) {
            aTime_MSSleep(kAskPauseMs);
            continue;
        }
        answered = true;
        if (firstAnswerDecides || sSame(running, build, version)) break;
        aTime_MSSleep(kAskPauseMs);
    }
    return answered;
}

// Says what the module runs, or why that is not the update.
bool sTellRunning(UpdaterDisplayInterface& display, const char* serial, bool answered,
                  const Running& running, uint32_t build, const std::string& version) {
    if (!answered) {
        display.message(kError,
                        "Module %s did not come back within %u s after the update; its firmware "
                        "could not be checked",
                        serial, aLINK_RECONNECT_WAIT_MS / 1000);
        return false;
    }
    if (!sSame(running, build, version)) {
        display.message(kError,
                        "Module %s came back running build %u (%s), not build %u (%s): the new "
                        "firmware did not start",
                        serial, running.build, running.version.c_str(), build, version.c_str());
        return false;
    }
    Log::log(DEBUG_Updater, "Module %s confirmed running build %u (%s)\n", serial, build,
             version.c_str());
    display.message(kInfo, "Module %s now runs build %u (%s)", serial, running.build,
                    running.version.c_str());
    return true;
}

} // namespace

bool Updater::_confirm_update(UpdateTarget& target, const BirdFile& file) {
    const uint32_t build = file.GetBuild();
    const std::string version = file.GetVersion();
    char serial[16];
    snprintf(serial, sizeof(serial), "%08X", target.serial);
    WaitNotice notice(display, std::string("waiting for ") + serial + " to restart into build " +
                                   std::to_string(build) + ", up to " +
                                   std::to_string(aLINK_RECONNECT_WAIT_MS / 1000) + " s");
    Running running;
    const bool answered = sAwaitRunning(notice, target, build, version, running);
    if (answered && outcome) {
        outcome->build_after = running.build;
        outcome->version_after = running.version;
    }
    if (UpdateInterrupt::Requested()) return false;
    return sTellRunning(display, serial, answered, running, build, version);
}
