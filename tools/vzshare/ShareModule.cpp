/*
 * Shares one USB module until a stop signal arrives. sConnect opens the module with a sharing
 * configuration, and a packet log is started when one was asked for. SystemClass then reads the
 * module's serial number and model, which shows that the module answers through its link. The port
 * and interface are read back and printed, and a ready file is written when one was named. The
 * main thread then blocks in sigwait on the set that sStopSignals builds. That set must already be
 * blocked by ShareModule_BlockStopSignals, and after the signal the log and the link are closed.
 */
#include "ShareModule.h"

#include <arpa/inet.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "Module.h"
#include "SystemClass.h"
#include "aDefs.h"

using namespace Vazizori::Vuviridor;

namespace {

sigset_t sStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

std::string sCause(aErr error) {
    // Formats an error as "description (text)", which every failure message here appends.
    return std::string(aError_GetErrorDescription(error)) + " (" + aError_GetErrorText(error) + ")";
}

std::string sAddress(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    // The address is in network byte order, as inet_ntop expects; if inet_ntop fails, the text
    // stays "?".
    inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::string sModuleName(uint32_t serial) {
    char text[32];
    // A serial number of 0 means that no particular module was asked for.
    if (serial == 0) return "no module";
    snprintf(text, sizeof text, "module %08X", serial);
    return text;
}

aErr sConnect(Module& module, const ShareOptions& options) {
    aEtherConfig config;
    config.enabled = true;
    // A module that cannot be opened here is not ours to share, even when
    // another process shares it already.
    config.fallback = false;
    config.localOnly = options.localOnly;
    config.networkInterface = options.interface;
    aErr error = module.setConfig(config);
    if (error != aErrNone) return error;
    // With a serial number only that module is opened; otherwise the first module discovered on
    // USB is used.
    return options.serial ? module.connect(USB, options.serial) : module.discoverAndConnect(USB, 0);
}

void sReportConnectFailure(aErr error, uint32_t serial) {
    std::string which = serial ? sModuleName(serial) : "the first module found on USB";
    // A missing module is reported differently depending on whether one was named; any other error
    // is taken to mean that the module is busy or already shared.
    if (error == aErrNotFound && serial)
        fprintf(stderr, "vzshare: %s not found on USB: %s\n", which.c_str(), sCause(error).c_str());
    else if (error == aErrNotFound)
        fprintf(stderr, "vzshare: no module found on USB: %s\n", sCause(error).c_str());
    else
        fprintf(stderr,
                "vzshare: cannot share %s: %s\n"
                "vzshare: another program may have it open, or share it already "
                "(vzshare --list)\n",
                which.c_str(), sCause(error).c_str());
}

bool sWriteReady(const std::string& path, uint32_t serial, const aEtherConfig& config) {
    // The line is written to a ".part" file and then renamed, so anything polling the ready file
    // sees either nothing or the whole line.
    std::string part = path + ".part";
    FILE* file = fopen(part.c_str(), "w");
    if (file == nullptr) return false;
    fprintf(file, "%08X %s %u\n", serial, sAddress(config.networkInterface).c_str(), config.port);
    // The rename happens only after fclose succeeds, so a write that fails on flush never makes
    // the file appear.
    bool ok = fclose(file) == 0 && rename(part.c_str(), path.c_str()) == 0;
    return ok;
}

} // namespace

void ShareModule_BlockStopSignals() {
    sigset_t stops = sStopSignals();
    // New threads inherit the calling thread's signal mask, which is why this must run before any
    // thread starts.
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

int ShareModule_Run(const ShareOptions& options) {
    Module module(0, 0);
    aErr error = sConnect(module, options);
    if (error != aErrNone) {
        sReportConnectFailure(error, options.serial);
        return 1;
    }
    if (!options.packetLog.empty() &&
        (error = module.enablePacketLog(options.packetLog.c_str())) != aErrNone) {
        fprintf(stderr, "vzshare: cannot write the packet log to %s: %s\n",
                options.packetLog.c_str(), sCause(error).c_str());
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    uint8_t model = 0;
    // The second query runs only if the first succeeds, so error holds whichever query failed.
    if ((error = system.getSerialNumber(&serial)) != aErrNone ||
        (error = system.getModel(&model)) != aErrNone) {
        fprintf(stderr, "vzshare: %s does not answer through its link server: %s\n",
                sModuleName(options.serial).c_str(), sCause(error).c_str());
        return 1;
    }
    aEtherConfig config;
    // The port is never set here, so it and the interface actually used are read back after
    // connecting.
    module.getConfig(&config);

    std::string address = sAddress(config.networkInterface);
    printf("Sharing %s (model %u, %s)\n", sModuleName(serial).c_str(), model,
           aDefs_GetModelName(model));
    printf("Clients connect to %s port %u\n", address.c_str(), config.port);
    // The loopback address is compared in network byte order, the same order that ShareOptions
    // stores.
    if (config.networkInterface == htonl(INADDR_LOOPBACK))
        printf("Announced by multicast on the loopback interface (this host only)\n");
    else
        printf("Announced by beacons (UDP port 8585) on %s\n", address.c_str());
    if (!options.packetLog.empty()) printf("Packet log: %s\n", options.packetLog.c_str());
    printf("Press Ctrl+C to stop.\n");
    // Flushed so that a reader on a pipe sees these lines before the process blocks in sigwait.
    fflush(stdout);
    if (!options.readyFile.empty() && !sWriteReady(options.readyFile, serial, config))
        fprintf(stderr, "vzshare: cannot write %s\n", options.readyFile.c_str());

    sigset_t stops = sStopSignals();
    int signal = 0;
    // Returns only for one of the three blocked stop signals; the message names which one arrived.
    sigwait(&stops, &signal);
    printf("Stopping (%s)\n", signal == SIGINT    ? "SIGINT"
                              : signal == SIGTERM ? "SIGTERM"
                                                  : "SIGHUP");
    module.disablePacketLog();
    module.disconnect();
    printf("Stopped sharing %s\n", sModuleName(serial).c_str());
    return 0;
}
