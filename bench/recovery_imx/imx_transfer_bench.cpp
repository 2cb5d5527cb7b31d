// Loading and starting a recovery loader through the simulated i.MX boot ROM on
// emulated USB (umockdev), our client against Debian's imx_usb: the same ROM
// model, the same payload, 16 and 256 KiB. Ours goes through hidraw and the
// real hidapi, imx_usb through usbfs and libusb. Both are timed by the ROM
// itself, from the first command it gets to the jump, so process start and
// device search count for neither.
//
// Counters: medians of tool_ms and imx_usb_ms, and the median of the ratio of
// each pair of loads run back to back, which a busy machine skews least (the
// target is at most 1). The iteration time is ours.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "HID_SDPLoader.h"
#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "SDPLoader.h"
#include "UsbRomFrontEnd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// As in rom.conf.
constexpr uint32_t kLoadAddress = 0x10800000;

UMockdevTestbed* sTestbed = nullptr;
fs::path sWork;

std::vector<uint8_t> sPayload(size_t n) {
    std::vector<uint8_t> image(n);
    for (size_t i = 0; i < n; i++)
        image[i] = uint8_t(i * 7 + (i >> 8));
    return image;
}

// First command to jump as the ROM saw it; -1 when the payload did not land
// or the ROM did not jump to it.
double sRomSeconds(imxrom::ImxRomModel& rom, const std::vector<uint8_t>& payload) {
    imxrom::RomStats stats = rom.stats();
    if (stats.jumps != 1 || stats.jumpAddress != kLoadAddress || rom.image(kLoadAddress) != payload)
        return -1;
    return std::chrono::duration<double>(stats.jumpAt - stats.firstCommandAt).count();
}

double sOurs(const std::vector<uint8_t>& payload) {
    imxrom::ImxRomModel rom;
    imxrom::HidRomFrontEnd front(sTestbed, rom);
    std::string error;
    if (!front.plug(&error)) return -1;
    {
        SDPLoader sdp;
        sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));
        if (sdp.init() != SDPLoader::OK) return -1;
        if (sdp.writeLoader(payload, kLoadAddress) != SDPLoader::OK) return -1;
        sdp.startLoader(kLoadAddress);
    }
    return sRomSeconds(rom, payload);
}

double sImxUsb(const std::vector<uint8_t>& payload) {
    imxrom::ImxRomModel rom;
    imxrom::UsbRomFrontEnd front(sTestbed, rom);
    std::string error;
    if (!front.plug(&error)) return -1;
    std::ofstream(sWork / "image.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(payload.data()), std::streamsize(payload.size()));
    std::vector<std::string> env;
    for (char** e = environ; *e; e++)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env.emplace_back(*e);
    env.emplace_back("LD_PRELOAD=libumockdev-preload.so.0");
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string dir = sWork.string(), configDir = "--configdir=" + dir;
    // A client that hangs on the emulation ends the run instead of holding it.
    char timeout[] = "timeout", bound[] = "30", imxUsb[] = IMX_USB_PATH;
    char* argv[] = {timeout, bound, imxUsb, configDir.data(), nullptr};
    std::string out = (sWork / "imx_usb.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    int spawned = posix_spawnp(&pid, timeout, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds = sRomSeconds(rom, payload);
    if (seconds < 0) {
        std::ifstream log(out);
        fprintf(stderr, "imx_usb did not load the payload:\n%s\n",
                std::string(std::istreambuf_iterator<char>(log), {}).c_str());
    }
    return seconds;
}

double sMedian(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_LoadToJump(benchmark::State& state) {
    const std::vector<uint8_t> payload = sPayload(size_t(state.range(0)) * 1024);
    std::vector<double> ours, theirs, ratios;
    for (auto _ : state) {
        double tool = sOurs(payload);
        double imxUsb = sImxUsb(payload);
        if (tool < 0 || imxUsb < 0) {
            state.SkipWithError(tool < 0 ? "our load failed" : "imx_usb's load failed");
            return;
        }
        state.SetIterationTime(tool);
        ours.push_back(tool);
        theirs.push_back(imxUsb);
        ratios.push_back(tool / imxUsb);
    }
    state.counters["tool_ms"] = sMedian(ours) * 1000.0;
    state.counters["imx_usb_ms"] = sMedian(theirs) * 1000.0;
    state.counters["ratio"] = sMedian(ratios);
}
BENCHMARK(BM_LoadToJump)
    ->Arg(16)
    ->Arg(256)
    ->Iterations(25)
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
    // imx_usb's configuration next to the payload it loads.
    char pattern[] = "/tmp/imx_bench.XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    sWork = pattern;
    for (const char* conf : {"imx_usb.conf", "rom.conf"})
        fs::copy_file(fs::path(IMX_USB_CONF_DIR) / conf, sWork / conf);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(sWork);
    g_object_unref(sTestbed);
    return 0;
}
