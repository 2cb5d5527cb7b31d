// vzsim: simulated modules to try the tool without hardware. Each module is
// served on TCP and/or a pseudo-terminal until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "DiscoveryResponder.h"
#include "OptionTable.h"
#include "PtyFrontEnd.h"
#include "RouterModel.h"
#include "SimConfig.h"
#include "ReadyFile.h"
#include "TcpFrontEnd.h"

using namespace vzsim;
using simcommon::NumberOption;
using simcommon::Option;
using simcommon::Program;
using simcommon::SecondsOption;
using simcommon::SwitchOption;
using simcommon::TextOption;
using simcommon::Values;

namespace {

// Members are destroyed in reverse order, so discovery and the front ends go before the model they
// were given.
struct Running {
    std::unique_ptr<ModuleModel> model;
    std::unique_ptr<TcpFrontEnd> tcp;
    std::unique_ptr<PtyFrontEnd> pty;
    std::unique_ptr<DiscoveryResponder> discovery;
};

// Replies come from the address the packet service listens on, so the tool
// connects where the module is.
std::unique_ptr<DiscoveryResponder> startDiscovery(const SimModuleConfig& m, uint16_t port,
                                                   const std::string& join, std::string* error) {
    DiscoveryIdentity id;
    id.serial = m.identity.serial;
    id.model = m.identity.model;
    id.module = m.identity.address;
    id.tcpPort = port;
    // With a wildcard bind, replies come from the join interface's address; otherwise from the
    // bind address.
    std::string source = m.bindAddress == "0.0.0.0" ? join : m.bindAddress;
    auto responder = std::make_unique<DiscoveryResponder>(id, join, source);
    // On failure the responder is dropped and error holds what start reported.
    if (!responder->start(error)) return nullptr;
    return responder;
}

// What a module on the command line takes; every one of these makes the
// command line describe a module of its own.
std::vector<Option> sModuleOptions(SimModuleConfig& m) {
    // Wraps a text parser as an option handler writing into out, with a reason such as "not a
    // version" on bad input; out is held by reference, so the config must outlive the options.
    auto parsed = [](const char* what, bool (*parse)(const std::string&, uint32_t*),
                     uint32_t& out) {
        return [what, parse, &out](const Values& v, std::string& why) {
            if (parse(v[0], &out)) return true;
            why = std::string("not a ") + what;
            return false;
        };
    };
    return {
        {"--serial", 0, "HEX", "serial number (default 40F5849A)",
         parsed("serial number", parseSerial, m.identity.serial)},
        NumberOption("--model", "N", "model code (default 19)", m.identity.model),
        NumberOption("--address", "N", "module address, even and non-zero (default 2)",
                     m.identity.address),
        TextOption("--name", "TEXT", "module name", m.identity.name),
        {"--version", 0, "X.Y.Z", "firmware version (or a packed word)",
         parsed("version", parseVersion, m.identity.version)},
        NumberOption("--build", "N", "firmware build number", m.identity.build),
        NumberOption("--tcp", "PORT", "serve on this TCP port (0: any free port)", 65535,
                     [&m](uint64_t port) { m.tcpPort = int(port); }),
        TextOption("--bind", "ADDR", "TCP address to listen on (default 127.0.0.1)", m.bindAddress),
        TextOption("--pty", "PATH", "serve on a pseudo-terminal reached through the symlink PATH",
                   m.ptyPath),
        NumberOption("--heartbeat", "MS", "send a heartbeat every MS milliseconds", m.heartbeatMs),
        NumberOption("--stream-rate", "N",
                     "stream samples per second in all while the host has\n"
                     "streams enabled (default 100; 0: none)",
                     m.streamRate),
        {"--expect", 0, "FILE",
         "what an update must bring (a JSON description of the\n"
         "images given to the BIRD writer); after the reboot the\n"
         "module runs its build and version",
         [&m](const Values& v, std::string& why) {
             // The expected image is read while parsing, so an unreadable or bad file fails the
             // command line.
             return readExpectedImage(v[0], &m.upgrade.expected, &why);
         }},
        SwitchOption("--loader-keeps-link", "the loader runs without restarting the link",
                     m.upgrade.loaderKeepsLink),
        NumberOption("--restart-ms", "MS", "how long a restarting module is away (default 1500)",
                     m.upgrade.restartMs),
        NumberOption("--chunk-size", "N",
                     "bytes per firmware chunk the loader asks for (default 2048)",
                     m.upgrade.chunkSize),
        SwitchOption("--no-uei-data", "refuse whole chunks as UEI byte strings (option 10)",
                     [&m] { m.upgrade.ueiData = false; }),
        SwitchOption("--no-pooled", "do not announce pooled packets (protocol feature bit 31)",
                     [&m] { m.upgrade.pooledPackets = false; }),
    };
}

} // namespace

int main(int argc, char** argv) {
    // Modules from --config; the command-line module, if any, is appended after them.
    std::vector<SimModuleConfig> modules;
    SimModuleConfig flags;
    bool haveFlags = false;
    std::string readyFile;
    std::string discoveryAddress;
    double runFor = 0;
    // The fault table writes into flags, so faults on the command line belong to the command-line
    // module.
    Program program{"vzsim",
                    "[options]",
                    "Serves simulated modules over TCP (127.0.0.1) or a pseudo-terminal.",
                    {},
                    moduleFaultTable(flags)};
    // The whole file is read into one string and handed to parseConfig with the module list.
    program.options.push_back({"--config", 0, "FILE",
                               "modules from a JSON file ({\"modules\": [...]})",
                               [&modules](const Values& v, std::string& why) {
                                   std::ifstream in(v[0]);
                                   if (!in) {
                                       why = "cannot read it";
                                       return false;
                                   }
                                   std::stringstream text;
                                   text << in.rdbuf();
                                   return parseConfig(text.str(), &modules, &why);
                               }});
    for (Option& o : sModuleOptions(flags)) {
        // Using any module option marks the command line as describing a module; the old handler
        // is captured by value because o.take is overwritten here.
        o.take = [&haveFlags, take = o.take](const Values& v, std::string& why) {
            haveFlags = true;
            return take(v, why);
        };
        program.options.push_back(std::move(o));
    }
    for (simcommon::Fault& f : program.faults)
        f.take = [&haveFlags, take = f.take](const std::string& v, std::string& why) {
            haveFlags = true;
            return take(v, why);
        };
    program.options.push_back(
        TextOption("--discovery", "ADDR",
                   "answer TCP/IP discovery for every TCP module, joining the\n"
                   "discovery group on the interface with address ADDR",
                   discoveryAddress));
    program.options.push_back(TextOption(
        "--ready-file", "FILE", "write the served addresses to FILE once listening", readyFile));
    program.options.push_back(SecondsOption("--run-for", "stop after this long", runFor));
    // A non-negative status ends the program with that status; a negative one means go on.
    if (int status = ParseCommandLine(program, argc, argv); status >= 0) return status;
    // The command-line module is added when any module flag or fault was given, or when no config
    // supplied modules; --config alone serves only the file's modules.
    if (haveFlags || modules.empty()) {
        std::string error;
        if (!validateConfig(flags, &error)) return Refuse(program, error);
        modules.push_back(flags);
    }
    // Every module, from the file or the command line, must be served somewhere.
    for (const SimModuleConfig& m : modules)
        if (m.tcpPort < 0 && m.ptyPath.empty())
            return Refuse(program, "nothing to serve: give each module --tcp or --pty");

    // Wait for the stop signals synchronously; front-end threads never see them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    // Blocked in the main thread before any front end starts, so every thread made later inherits
    // the mask and only the wait below takes these signals.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    // Writes to a peer that went away then fail with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    std::vector<Running> running;
    std::string ready;
    for (const SimModuleConfig& m : modules) {
        Running r;
        r.model = std::make_unique<ModuleModel>(m.identity);
        // A module with identities behind it becomes a router with each of them as a member.
        if (!m.behind.empty()) makeRouter(*r.model);
        for (const ModuleIdentity& id : m.behind)
            addRouterMember(*r.model, id);
        r.model->locked([&](ModuleModel& model) {
            // address is uint8_t, so it runs 2, 4, ..., 254 and the wrap to 0 ends the loop: every
            // even non-zero address is tried.
            for (uint8_t address = 2; address != 0; address += 2)
                if (ModuleDevice* d = model.device(address)) {
                    UpgradeConfig upgrade = m.upgrade;
                    // Each device gets its own copy of the module's upgrade settings with report
                    // forced on.
                    upgrade.report = true;
                    installUpgrade(*d, upgrade);
                }
            return 0;
        });
        r.model->setFaults(m.faults);
        r.model->setHeartbeatInterval(m.heartbeatMs);
        r.model->setStreamRate(m.streamRate);
        char serial[16];
        snprintf(serial, sizeof(serial), "%08X", m.identity.serial);
        std::string error;
        // tcpPort 0 asks for any free port; the ready line gives the port actually bound.
        if (m.tcpPort >= 0) {
            r.tcp = std::make_unique<TcpFrontEnd>(*r.model);
            if (!r.tcp->start(m.bindAddress, uint16_t(m.tcpPort), &error)) {
                fprintf(stderr, "vzsim: %s tcp %s:%d: %s\n", serial, m.bindAddress.c_str(),
                        m.tcpPort, error.c_str());
                // Returning destroys running, so modules already started stop again.
                return 1;
            }
            // One line per endpoint, as "tcp <serial> <bind> <port>".
            ready += "tcp " + std::string(serial) + " " + m.bindAddress + " " +
                     std::to_string(r.tcp->port()) + "\n";
            if (!discoveryAddress.empty()) {
                // Discovery is offered only for TCP modules and announces the bound port.
                r.discovery = startDiscovery(m, r.tcp->port(), discoveryAddress, &error);
                if (!r.discovery) {
                    fprintf(stderr, "vzsim: %s discovery on %s: %s\n", serial,
                            discoveryAddress.c_str(), error.c_str());
                    return 1;
                }
                ready += "discovery " + std::string(serial) + " " + discoveryAddress + "\n";
            }
        }
        if (!m.ptyPath.empty()) {
            r.pty = std::make_unique<PtyFrontEnd>(*r.model);
            if (!r.pty->start(m.ptyPath, &error)) {
                fprintf(stderr, "vzsim: %s pty: %s\n", serial, error.c_str());
                return 1;
            }
            ready += "pty " + std::string(serial) + " " + r.pty->ptyPath() + "\n";
        }
        running.push_back(std::move(r));
    }
    // Flushed so a parent reading through a pipe sees the lines at once.
    fputs(ready.c_str(), stdout);
    fflush(stdout);
    if (!readyFile.empty()) {
        if (!WriteReadyFile(readyFile, ready)) {
            fprintf(stderr, "vzsim: cannot write %s\n", readyFile.c_str());
            return 1;
        }
    }
    if (runFor > 0) {
        // runFor 2.5 waits 2 s and 500000000 ns; a signal before then ends the wait early.
        timespec limit{time_t(runFor), long((runFor - double(time_t(runFor))) * 1e9)};
        sigtimedwait(&stop, nullptr, &limit);
    } else {
        int sig;
        sigwait(&stop, &sig);
    }
    // Front ends and models stop before the ready file is removed.
    running.clear();
    if (!readyFile.empty()) unlink(readyFile.c_str());
    return 0;
}
