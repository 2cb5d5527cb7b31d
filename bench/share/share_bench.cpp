// A module shared by vzshare (another process) against the same module on a
// direct USB link, both on the emulated USB bus served by this process.
// - BM_UeiGet: median round trip of a UEI get (serial number) on the direct
//   link and through the link server from a client here; counters direct_us,
//   shared_us and ratio (goal: at most 2.0).
// - BM_IdleServer: CPU time of the sharing process with one idle client over
//   10 s, as a share of one core (goal: below 1 %).
// - BM_Streaming: 1,000 samples/s to four subscribed clients for 10 s.
// Runs in a network namespace of its own.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <sys/prctl.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Module.h"
#include "NetNamespace.h"
#include "SharingTool.h"
#include "SystemClass.h"
#include "UsbFrontEnd.h"
#include "aStream_USBDevice.h"

using namespace Vazizori::Vuviridor;

namespace {

const uint32_t kSerial = 0x40F5849A;
const int kGets = 500;
const int kIdleSeconds = 10;
int gNamespace = NETNS_SKIP;

// The simulated module on a fresh emulated bus.
struct EmulatedModule {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    vzsim::ModuleModel model;
    std::unique_ptr<vzsim::UsbFrontEnd> device;
    std::string error;

    EmulatedModule() {
        vzsim::ModuleIdentity id;
        id.serial = kSerial;
        id.model = 19;
        model.addDevice(id);
        device = std::make_unique<vzsim::UsbFrontEnd>(testbed, model);
        if (!device->plug(&error)) device.reset();
    }
    ~EmulatedModule() {
        Vuviridor_libusb_exit();
        device.reset();
        g_object_unref(testbed);
    }
};

// Median of kGets serial-number gets, in microseconds; 0 when one fails.
double sMedianGetUs(Module& module) {
    SystemClass system;
    system.init(&module, 0);
    std::vector<double> times;
    for (int i = 0; i < kGets; i++) {
        uint32_t serial = 0;
        auto start = std::chrono::steady_clock::now();
        if (system.getSerialNumber(&serial) != aErrNone || serial != kSerial) return 0;
        times.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

// CPU time of a process's threads so far, in seconds (the scheduler's
// nanosecond figures, finer than the clock ticks of /proc/PID/stat).
double sCpuSeconds(pid_t pid) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double seconds = 0;
    DIR* dir = opendir(tasks.c_str());
    if (dir == nullptr) return 0;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + entry->d_name + "/schedstat");
        unsigned long long ns = 0;
        if (in >> ns) seconds += ns / 1e9;
    }
    closedir(dir);
    return seconds;
}

bool sReady(benchmark::State& state, EmulatedModule& bus) {
    if (gNamespace != 0)
        state.SkipWithError("no network namespace");
    else if (!bus.device)
        state.SkipWithError(bus.error.c_str());
    else
        return true;
    return false;
}

void BM_UeiGet(benchmark::State& state) {
    EmulatedModule bus;
    if (!sReady(state, bus)) return;
    double direct = 0, shared = 0;
    for (auto _ : state) {
        {
            Module module(0, 0);
            aEtherConfig config;
            config.enabled = false;
            module.setConfig(config);
            if (module.connect(USB, kSerial) == aErrNone) direct = sMedianGetUs(module);
        }
        SharingTool tool({"--serial", "40F5849A"});
        SharedModule announced;
        if (!tool.awaitShared(&announced)) break;
        Module client(0, 0);
        if (client.connect(AETHER, kSerial) == aErrNone) shared = sMedianGetUs(client);
        client.disconnect();
        tool.stop(SIGTERM);
    }
    if (direct == 0 || shared == 0) return state.SkipWithError("a get failed");
    state.counters["direct_us"] = direct;
    state.counters["shared_us"] = shared;
    state.counters["ratio"] = shared / direct;
}
BENCHMARK(BM_UeiGet)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_IdleServer(benchmark::State& state) {
    EmulatedModule bus;
    if (!sReady(state, bus)) return;
    double share = -1;
    for (auto _ : state) {
        SharingTool tool({"--serial", "40F5849A"});
        SharedModule announced;
        if (!tool.awaitShared(&announced)) break;
        Module client(0, 0);
        if (client.connect(AETHER, kSerial) != aErrNone) break;
        double before = sCpuSeconds(tool.pid());
        sleep(kIdleSeconds);
        share = (sCpuSeconds(tool.pid()) - before) / kIdleSeconds;
        client.disconnect();
        tool.stop(SIGTERM);
    }
    if (share < 0) return state.SkipWithError("the module was not shared");
    state.counters["server_cpu_percent"] = share * 100;
}
BENCHMARK(BM_IdleServer)->Iterations(1)->Unit(benchmark::kSecond);

// Four clients subscribe to the module's serial number; the module streams
// 1,000 samples/s for 10 s. Counters: samples the module sent, the fewest
// any client got (goal: all of them), and the sharing process's CPU time per
// sample sent.
void BM_Streaming(benchmark::State& state) {
    EmulatedModule bus;
    if (!sReady(state, bus)) return;
    const int kClients = 4;
    const unsigned kRate = 1000;
    bus.model.setStreamRate(0);
    bus.model.setHeartbeatInterval(100); // stream batches leave with heartbeats
    unsigned sent = 0, fewest = 0;
    double cpu = -1;
    for (auto _ : state) {
        SharingTool tool({"--serial", "40F5849A"});
        SharedModule announced;
        if (!tool.awaitShared(&announced)) break;
        std::vector<std::unique_ptr<Module>> clients;
        std::atomic<unsigned> counts[kClients] = {};
        for (int i = 0; i < kClients; i++) {
            clients.push_back(std::make_unique<Module>(0, 0));
            Module& client = *clients.back();
            std::atomic<unsigned>* count = &counts[i];
            if (client.connect(AETHER, kSerial) != aErrNone ||
                client.getLink()->registerStreamCallback(
                    client.getModuleAddress(), 3, 9, 0, true,
                    [count](const aPacket*, void*) -> uint8_t {
                        (*count)++;
                        return 0;
                    },
                    nullptr) != aErrNone)
                return state.SkipWithError("a client could not subscribe");
        }
        unsigned before = bus.model.stats().samplesSent;
        double cpuBefore = sCpuSeconds(tool.pid());
        bus.model.setStreamRate(kRate);
        sleep(10);
        bus.model.setStreamRate(0);
        sleep(2); // the last batch leaves with a heartbeat
        sent = bus.model.stats().samplesSent - before;
        cpu = sCpuSeconds(tool.pid()) - cpuBefore;
        fewest = counts[0];
        for (auto& count : counts)
            fewest = std::min(fewest, count.load());
        clients.clear();
        tool.stop(SIGTERM);
    }
    if (cpu < 0 || sent == 0) return state.SkipWithError("nothing was streamed");
    state.counters["samples_sent"] = sent;
    state.counters["fewest_delivered"] = fewest;
    state.counters["server_cpu_us_per_sample"] = cpu * 1e6 / sent;
}
BENCHMARK(BM_Streaming)->Iterations(1)->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1);
    gNamespace = NetNamespace_Enter();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
