// `Updater -D -t TCPIP` against 0, 1, 8, 32 and 96 simulated modules hosted in
// this process, inside a network namespace of its own (modules on 127.0.0.x).
// The run with no module is the fixed part (process start and the 2 s reply
// window); "ms_per_module" is what each listed module adds on top of it, its
// own queries included. Target: at most 5 ms per module beyond those queries.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "DiscoveryResponder.h"
#include "ModuleModel.h"
#include "NetNamespace.h"
#include "RunTool.h"
#include "TcpFrontEnd.h"

namespace {

struct Module {
    explicit Module(const vzsim::ModuleIdentity& identity) : model(identity) {}
    vzsim::ModuleModel model;
    vzsim::TcpFrontEnd front{model};
    std::unique_ptr<vzsim::DiscoveryResponder> responder;
};

// Module k listens on 127.0.0.(k + 3) and answers discovery from there.
std::unique_ptr<Module> sStart(int k) {
    vzsim::ModuleIdentity identity;
    identity.serial = 0x50000000u + (uint32_t)k;
    identity.address = 2;
    identity.name = "Bench " + std::to_string(k);
    auto module = std::make_unique<Module>(identity);
    std::string address = "127.0.0." + std::to_string(k + 3), error;
    if (!module->front.start(address, 0, &error)) return nullptr;
    vzsim::DiscoveryIdentity id;
    id.serial = identity.serial;
    id.model = identity.model;
    id.module = identity.address;
    id.tcpPort = module->front.port();
    module->responder =
        std::make_unique<vzsim::DiscoveryResponder>(id, NETNS_MODULE_ADDRESS, address);
    if (!module->responder->start(&error)) return nullptr;
    return module;
}

double gFixedSeconds = 0;

void BM_DiscoverTcpip(benchmark::State& state) {
    const int count = (int)state.range(0);
    std::vector<std::unique_ptr<Module>> modules;
    for (int k = 0; k < count; k++) {
        modules.push_back(sStart(k));
        if (!modules.back()) {
            state.SkipWithError("a simulated module did not start");
            return;
        }
    }
    size_t listed = 0;
    double total = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        ToolResult result = RunTool({UPDATER_PATH, "-D", "-t", "TCPIP"}, {"HOME=" BENCH_HOME});
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        total += seconds;
        if (result.status != 0) state.SkipWithError("the tool failed");
        listed = 0;
        for (size_t at = 0; (at = result.out.find("Bench ", at)) != std::string::npos; at++)
            listed++;
    }
    double mean = total / (double)state.iterations();
    if (count == 0) gFixedSeconds = mean;
    state.counters["modules_listed"] = (double)listed;
    if (count > 0 && gFixedSeconds > 0)
        state.counters["ms_per_module"] = (mean - gFixedSeconds) * 1000.0 / count;
    if (listed != (size_t)count) state.SkipWithError("not every module was listed");
}

BENCHMARK(BM_DiscoverTcpip)
    ->Arg(0)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Arg(96)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    // Before any thread: the namespace covers this process and the tool.
    if (NetNamespace_Enter() != 0) {
        fprintf(stderr, "discovery_bench: no network namespace here\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
