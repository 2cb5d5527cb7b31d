// A rack in one command: Updater -U --all -t TCP against 1, 8 and 32 simulated
// TCP/IP modules (in a network namespace of this process's own), each
// restarting in 1.5 s into its loader and again into the new firmware, next to
// the same modules updated one command after another (Updater -U -d SERIAL).
// The goals: 32 modules in at most 1/8 of the one-by-one time, and in at most
// 3 x the time of a single module's -U --all.
//
// Counters: all_s (the -U --all run), one_by_one_s (the sum of the single
// runs), x_one_by_one (all / one by one). Runs as root (network namespace).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "DiscoveryResponder.h"
#include "ModuleModel.h"
#include "NetNamespace.h"
#include "RunTool.h"
#include "TcpFrontEnd.h"
#include "UpdateBenchSupport.h"
#include "UpgradeCommand.h"

namespace {

constexpr size_t kFirmwareBytes = 64 * 1024;
constexpr unsigned kRestartMs = 1500;
int gNamespace = NETNS_SKIP;

std::string sHex(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

vzsim::ExpectedImage sExpected() {
    vzsim::ExpectedImage expected;
    expected.given = true;
    expected.build = 2000;
    expected.version = 0x2F010300; // 1.3.0, as the file says
    expected.loader[0x10000000] = BenchImage(2048, 1);
    expected.firmware[0x8000] = BenchImage(kFirmwareBytes, 2);
    return expected;
}

// Build 2000 of every module in the store.
void sStore(const std::string& home, const std::vector<uint32_t>& serials) {
    const vzsim::ExpectedImage expected = sExpected();
    for (uint32_t serial : serials) {
        BirdWriter writer;
        writer.Info(2000, "1.3.0", serial, "Power Base+");
        for (const auto& [address, image] : expected.loader)
            writer.Loader(address, image);
        for (const auto& [address, image] : expected.firmware)
            writer.Firmware(address, image);
        const std::string dir = home + "/updater/" + sHex(serial);
        std::system(("mkdir -p '" + dir + "'").c_str());
        writer.WriteTo(dir + "/2000.bird");
    }
}

// One simulated module on TCP/IP, answering discovery, on build 1000.
struct Module {
    explicit Module(uint32_t serial) : model(sIdentity(serial)) {
        vzsim::UpgradeConfig config;
        config.expected = sExpected();
        config.restartMs = kRestartMs;
        upgrade = model.locked(
            [&](vzsim::ModuleModel& m) { return vzsim::installUpgrade(*m.primary(), config); });
    }
    bool start(std::string* error) {
        if (!front.start(NETNS_MODULE_ADDRESS, 0, error)) return false;
        vzsim::DiscoveryIdentity id;
        id.serial = model.primary()->identity().serial;
        id.model = 19;
        id.module = 2;
        id.tcpPort = front.port();
        responder = std::make_unique<vzsim::DiscoveryResponder>(id, NETNS_MODULE_ADDRESS);
        return responder->start(error);
    }
    bool updated() {
        return model.locked([&](vzsim::ModuleModel&) { return upgrade->stats().firmwareMatches; });
    }
    static vzsim::ModuleIdentity sIdentity(uint32_t serial) {
        vzsim::ModuleIdentity id;
        id.serial = serial;
        id.model = 19; // "Power Base+"
        id.build = 1000;
        return id;
    }
    vzsim::ModuleModel model;
    std::shared_ptr<vzsim::UpgradeCommand> upgrade;
    vzsim::TcpFrontEnd front{model};
    std::unique_ptr<vzsim::DiscoveryResponder> responder;
};

// A fresh rack of n modules; false (with the reason in state) when one cannot start.
bool sRack(benchmark::State& state, size_t n, std::vector<std::unique_ptr<Module>>& rack) {
    rack.clear();
    for (size_t i = 0; i < n; i++) {
        rack.push_back(std::make_unique<Module>(0x40F58000u + (uint32_t)i));
        std::string error;
        if (!rack.back()->start(&error)) {
            state.SkipWithError(error.c_str());
            return false;
        }
    }
    return true;
}

// Runs the tool; its wall time in seconds, or a negative number when it failed.
double sTimed(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv = {UPDATER_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string a : {"-i", home.c_str(), "-u", "http://127.0.0.1:1/cgi/u"})
        argv.push_back(a);
    const auto start = std::chrono::steady_clock::now();
    const ToolResult result = RunTool(argv, {"HOME=" + home});
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (result.status != 0) {
        fprintf(stderr, "%s%s\n", result.out.c_str(), result.err.c_str());
        return -1;
    }
    return took.count();
}

bool sAllUpdated(benchmark::State& state, std::vector<std::unique_ptr<Module>>& rack) {
    for (auto& module : rack)
        if (!module->updated()) {
            state.SkipWithError("a module was not updated");
            return false;
        }
    return true;
}

void BM_FleetUpdate(benchmark::State& state) {
    if (gNamespace != 0) {
        state.SkipWithError("no network namespace (run as root)");
        return;
    }
    const size_t n = (size_t)state.range(0);
    double all = 0, oneByOne = 0;
    for (auto _ : state) {
        BenchScratch home;
        std::vector<std::unique_ptr<Module>> rack;
        if (!sRack(state, n, rack)) return;
        std::vector<uint32_t> serials;
        for (auto& module : rack)
            serials.push_back(module->model.primary()->identity().serial);
        sStore(home.path, serials);

        all = sTimed({"-U", "--all", "-t", "TCP"}, home.path);
        if (all < 0 || !sAllUpdated(state, rack)) {
            state.SkipWithError("-U --all failed");
            return;
        }
        state.SetIterationTime(all);

        // The same rack, fresh, one command per module.
        BenchScratch again;
        if (!sRack(state, n, rack)) return;
        sStore(again.path, serials);
        oneByOne = 0;
        for (uint32_t serial : serials) {
            const double one = sTimed({"-U", "-d", sHex(serial), "-b", "2000"}, again.path);
            if (one < 0) {
                state.SkipWithError("-U -d failed");
                return;
            }
            oneByOne += one;
        }
        if (!sAllUpdated(state, rack)) return;
    }
    state.counters["all_s"] = all;
    state.counters["one_by_one_s"] = oneByOne;
    state.counters["x_one_by_one"] = all / oneByOne;
}
BENCHMARK(BM_FleetUpdate)
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace

int main(int argc, char** argv) {
    gNamespace = NetNamespace_Enter();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
