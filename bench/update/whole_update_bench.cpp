// A whole update as a user runs it, Updater -U -d SERIAL -f FILE with 256 KiB
// of firmware, next to its transfer time: from the INIT the module received
// to its REBOOT. Over TCP loopback (in a network namespace of this process's
// own) for a module whose loader drops its link and one whose loader keeps
// it, both restarting in 0 ms; and over the emulated USB bus. The goal: a
// whole run takes at most 1.2 x its transfer time plus the module's own
// restart time (0 here), so x_transfer <= 1.2.
//
// Counters: whole_ms (the tool's wall time, start to exit), transfer_ms,
// x_transfer, beyond_ms (whole less transfer), round_trips (replies the
// module sent) and KiB/s of firmware over the whole run. Runs as root (network namespace); the USB
// case needs the umockdev preload, linked in.
#include <benchmark/benchmark.h>

#include <umockdev.h>

#include <chrono>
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
#include "UsbFrontEnd.h"
#include "aStream_USBDevice.h"

namespace {

constexpr uint32_t kSerial = 0x40F5849A;
constexpr const char* kSerialText = "40F5849A";
constexpr size_t kFirmwareBytes = 256 * 1024;
int gNamespace = NETNS_SKIP;

// The BIRD file the tool sends and the images the module expects.
struct Firmware {
    BenchScratch dir;
    std::string file;
    vzsim::ExpectedImage expected;
    Firmware() {
        expected.given = true;
        expected.build = 2000;
        expected.loader[0x10000000] = BenchImage(2048, 1);
        expected.firmware[0x8000] = BenchImage(kFirmwareBytes, 2);
        BirdWriter writer;
        writer.Info(2000, "1.3.0", kSerial, "Power Base+");
        for (const auto& [address, image] : expected.loader)
            writer.Loader(address, image);
        for (const auto& [address, image] : expected.firmware)
            writer.Firmware(address, image);
        file = dir.path + "/2000.bird";
        writer.WriteTo(file);
    }
};

vzsim::ModuleIdentity sIdentity() {
    vzsim::ModuleIdentity id;
    id.serial = kSerial;
    id.model = 19; // "Power Base+"
    id.build = 1000;
    return id;
}

vzsim::UpgradeConfig sConfig(const Firmware& firmware, bool loaderKeepsLink) {
    vzsim::UpgradeConfig config;
    config.expected = firmware.expected;
    config.restartMs = 0;
    config.loaderKeepsLink = loaderKeepsLink;
    return config;
}

// One run of the tool; reports it to the benchmark and counts the figures.
struct Figures {
    double wholeMs = 0, transferMs = 0, roundTrips = 0;
    int runs = 0;
};

bool sRun(benchmark::State& state, const Firmware& firmware,
          const std::vector<std::string>& environment, vzsim::ModuleModel& model,
          const std::shared_ptr<vzsim::UpgradeCommand>& upgrade, Figures& figures) {
    BenchScratch home;
    std::vector<std::string> args = {
        UPDATER_PATH,  "-U", "-d",      kSerialText, "-f",
        firmware.file, "-i", home.path, "-u",        "http://127.0.0.1:1/cgi/u"};
    std::vector<std::string> env = environment;
    env.push_back("HOME=" + home.path);
    auto start = std::chrono::steady_clock::now();
    ToolResult result = RunTool(args, env);
    std::chrono::duration<double, std::milli> whole = std::chrono::steady_clock::now() - start;
    vzsim::UpgradeStats stats = model.locked([&](vzsim::ModuleModel&) { return upgrade->stats(); });
    if (result.status != 0 || !stats.firmwareMatches) {
        state.SkipWithError(("update failed: " + result.err + stats.note).c_str());
        return false;
    }
    state.SetIterationTime(whole.count() / 1000.0);
    figures.wholeMs += whole.count();
    figures.transferMs += double(stats.rebootAtMs - stats.initAtMs);
    figures.roundTrips += model.stats().repliesSent;
    figures.runs++;
    return true;
}

void sReport(benchmark::State& state, const Figures& f) {
    if (f.runs == 0) return;
    const double whole = f.wholeMs / f.runs, transfer = f.transferMs / f.runs;
    state.counters["whole_ms"] = whole;
    state.counters["transfer_ms"] = transfer;
    state.counters["x_transfer"] = whole / transfer;
    state.counters["beyond_ms"] = whole - transfer; // start, connection, reboot wait, exit
    state.counters["round_trips"] = f.roundTrips / f.runs;
    state.counters["KiB/s"] = (kFirmwareBytes / 1024.0) / (whole / 1000.0);
}

void BM_WholeUpdateTcpip(benchmark::State& state) {
    if (gNamespace != 0) {
        state.SkipWithError("no network namespace (run as root)");
        return;
    }
    const bool keeps = state.range(0) != 0;
    Firmware firmware;
    Figures figures;
    for (auto _ : state) {
        vzsim::ModuleModel model(sIdentity());
        auto upgrade = model.locked([&](vzsim::ModuleModel& m) {
            return vzsim::installUpgrade(*m.primary(), sConfig(firmware, keeps));
        });
        vzsim::TcpFrontEnd front(model);
        std::string error;
        if (!front.start(NETNS_MODULE_ADDRESS, 0, &error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        vzsim::DiscoveryIdentity id;
        id.serial = kSerial;
        id.model = 19;
        id.module = 2;
        id.tcpPort = front.port();
        vzsim::DiscoveryResponder responder(id, NETNS_MODULE_ADDRESS);
        if (!responder.start(&error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        if (!sRun(state, firmware, {}, model, upgrade, figures)) return;
    }
    sReport(state, figures);
    state.SetLabel(keeps ? "loader keeps its link" : "loader drops its link");
}
BENCHMARK(BM_WholeUpdateTcpip)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_WholeUpdateUsb(benchmark::State& state) {
    const bool keeps = state.range(0) != 0;
    Firmware firmware;
    Figures figures;
    for (auto _ : state) {
        UMockdevTestbed* testbed = umockdev_testbed_new();
        {
            vzsim::ModuleModel model(sIdentity());
            auto upgrade = model.locked([&](vzsim::ModuleModel& m) {
                return vzsim::installUpgrade(*m.primary(), sConfig(firmware, keeps));
            });
            vzsim::UsbFrontEnd device(testbed, model);
            std::string error;
            if (!device.plug(&error)) {
                state.SkipWithError(error.c_str());
                g_object_unref(testbed);
                return;
            }
            std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
            bool ok = sRun(state, firmware, {"LD_PRELOAD=libumockdev-preload.so.0", asan}, model,
                           upgrade, figures);
            Vuviridor_libusb_exit();
            if (!ok) {
                g_object_unref(testbed);
                return;
            }
        }
        g_object_unref(testbed);
    }
    sReport(state, figures);
    state.SetLabel(keeps ? "loader keeps its link" : "loader restarts (re-enumerates)");
}
BENCHMARK(BM_WholeUpdateUsb)
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

int main(int argc, char** argv) {
    gNamespace = NetNamespace_Enter();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
