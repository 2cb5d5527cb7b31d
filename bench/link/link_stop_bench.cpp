// How soon a link starts and stops when its transport is waiting: a USB link
// whose reader sits in an IN transfer that the module never answers (the
// emulated USB bus), a TCP link to a module that is there, and one whose host
// went away while the link keeps reconnecting (each connect waits up to 3 s
// for an answer that never comes). Times are per create or per destroy.
// Runs as root (the TCP cases need a network namespace of this process's own).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/prctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "ModuleModel.h"
#include "NetNamespace.h"
#include "TcpFrontEnd.h"
#include "UsbFrontEnd.h"
#include "aLink.h"
#include "aStream_USBDevice.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
int gNamespace = NETNS_SKIP;

using Clock = std::chrono::steady_clock;

double sSeconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

vzsim::ModuleIdentity sIdentity() {
    vzsim::ModuleIdentity id;
    id.serial = kSerial;
    id.model = 19;
    return id;
}

// arg 0: the time of aLink_CreateUSB (open, start, sync, route);
// arg 1: the time of aLink_Destroy of an idle link.
void BM_UsbLink(benchmark::State& state) {
    const bool stop = state.range(0) != 0;
    UMockdevTestbed* testbed = umockdev_testbed_new();
    {
        vzsim::ModuleModel model(sIdentity());
        vzsim::UsbFrontEnd device(testbed, model);
        std::string error;
        if (!umockdev_in_mock_environment() || !device.plug(&error)) {
            state.SkipWithError(("no emulated USB: " + error).c_str());
        } else {
            for (auto _ : state) {
                auto start = Clock::now();
                uint32_t id = aLink_CreateUSB(kSerial);
                double created = sSeconds(start);
                if (id == 0) {
                    state.SkipWithError("the link was not made");
                    break;
                }
                // Let the reader settle into its wait for the module.
                usleep(20000);
                start = Clock::now();
                aLink_Destroy(&id);
                state.SetIterationTime(stop ? sSeconds(start) : created);
            }
        }
        Vuviridor_libusb_exit();
    }
    g_object_unref(testbed);
    state.SetLabel(stop ? "destroy, reader waiting on the module" : "create (sync included)");
}
BENCHMARK(BM_UsbLink)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// arg 0: destroy of an idle TCP link; arg 1: destroy while the link reopens
// towards a host that went away (the module's address is taken down after
// the link was made, so the link's connects are never answered).
void BM_TcpLinkDestroy(benchmark::State& state) {
    const bool gone = state.range(0) != 0;
    const char* host = "10.9.9.9";
    if (gNamespace != 0 || !NetNamespace_RouteToLoopback(host)) {
        state.SkipWithError("no network namespace (run as root)");
        return;
    }
    for (auto _ : state) {
        if (!NetNamespace_AddAddress("lo:9", host)) {
            state.SkipWithError("cannot add the module's address");
            break;
        }
        vzsim::ModuleModel model(sIdentity());
        auto front = std::make_unique<vzsim::TcpFrontEnd>(model);
        std::string error;
        if (!front->start(host, 0, &error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        uint32_t id = aLink_CreateTCPIP(inet_addr(host), front->port());
        if (id == 0) {
            state.SkipWithError("the link was not made");
            break;
        }
        if (gone) {
            front.reset();
            NetNamespace_RemoveAddress("lo:9");
            for (int i = 0; i < 2000 && !NetNamespace_ConnectPending(host); i++)
                usleep(1000);
        } else {
            usleep(20000);
        }
        auto start = Clock::now();
        aLink_Destroy(&id);
        state.SetIterationTime(sSeconds(start));
        NetNamespace_RemoveAddress("lo:9");
    }
    state.SetLabel(gone ? "destroy while reconnecting to a gone host" : "destroy, idle");
}
BENCHMARK(BM_TcpLinkDestroy)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

} // namespace

int main(int argc, char** argv) {
    gNamespace = NetNamespace_Enter();
    prctl(PR_SET_TIMERSLACK, 1); // every emulated call ends in a short sleep
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
