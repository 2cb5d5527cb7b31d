// Writing a recovery loader into the simulated i.MX boot ROM over emulated HID
// (umockdev hidraw, the real hidapi back end): one SDPLoader::writeLoader per
// iteration, images of 16, 64, 256 and 1024 KiB. Counters: KiB/s over the whole
// call, and the same for the 1024-byte data reports alone (the call minus its
// two fixed reply waits, measured as the best of three writeLoader calls of one
// byte).
#include <benchmark/benchmark.h>

#include <sys/prctl.h>
#include <umockdev.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include "HID_SDPLoader.h"
#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "SDPLoader.h"

namespace {

UMockdevTestbed* sTestbed = nullptr;

double sSeconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// One writeLoader of n bytes into a freshly plugged ROM; its wall time.
double sWriteOnce(size_t n) {
    imxrom::ImxRomModel rom;
    imxrom::HidRomFrontEnd front(sTestbed, rom);
    std::string error;
    if (!front.plug(&error)) return -1;
    SDPLoader sdp;
    sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
    if (sdp.init() != SDPLoader::OK) return -1;
    std::vector<uint8_t> image(n, 0x5A);
    auto start = std::chrono::steady_clock::now();
    int result = sdp.writeLoader(image, 0x20000400);
    double seconds = sSeconds(std::chrono::steady_clock::now() - start);
    return result == SDPLoader::OK ? seconds : -1;
}

void BM_LoaderOverHid(benchmark::State& state) {
    const size_t bytes = size_t(state.range(0)) * 1024;
    // The fixed part: liveness check and completion read, each ending with a
    // 100 ms wait for a report that does not come.
    double fixed = sWriteOnce(1);
    for (int i = 0; i < 2; i++)
        fixed = std::min(fixed, sWriteOnce(1));
    double total = 0;
    for (auto _ : state) {
        double seconds = sWriteOnce(bytes);
        if (seconds < 0) {
            state.SkipWithError("loader transfer failed");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    double perCall = total / double(state.iterations());
    state.counters["KiB_per_s"] = double(bytes) / 1024.0 / perCall;
    state.counters["fixed_ms"] = fixed * 1000.0;
    state.counters["data_KiB_per_s"] = double(bytes) / 1024.0 / (perCall - fixed);
}
BENCHMARK(BM_LoaderOverHid)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1);
    sTestbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        fprintf(stderr, "umockdev preload not active\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_object_unref(sTestbed);
    return 0;
}
