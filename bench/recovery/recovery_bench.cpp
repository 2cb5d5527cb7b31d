// Writing a 64 KiB image through the simulated LPC boot ROM at 115200 baud,
// paced like a real UART (10 bits per character both ways) behind a USB-serial
// adapter with a given latency: the Updater's recovery against lpc21isp on the
// same ROM in the same run. Counters: both wall times, their ratio, and each
// one's wire floor (characters it sent / 11,520 per second).
// And what comparing every copy in the ROM costs: the programmer's session for
// a 128 KiB image with and without the compares, and the share they add.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "BirdWriter.h"
#include "IspRom.h"
#include "LpcProgrammer.h"
#include "RomPty.h"

extern char** environ;

namespace {

constexpr size_t kImageBytes = 64 * 1024;
constexpr double kCharsPerSecond = 11520.0; // 115200 baud, 10 bits per character

struct Workspace {
    Workspace() {
        char pattern[] = "/tmp/recovery-bench-XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir = pattern;
        std::mt19937 random(11);
        std::vector<uint8_t> image(kImageBytes);
        for (uint8_t& b : image)
            b = (uint8_t)random();
        std::ofstream(dir + "/image.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), (std::streamsize)image.size());
        BirdWriter writer;
        writer.Firmware(0, image).Firmware(0x7FF00, {1, 2, 3, 4});
        writer.Scramble(lpcrom::IspIdentity{}.id);
        writer.WriteTo(dir + "/image.bird");
    }
    ~Workspace() { std::filesystem::remove_all(dir); }
    std::string dir;
};

// Runs a program with its output discarded; its exit status.
int Run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Timed {
    double seconds;
    double floorSeconds;
};

// One client against a fresh paced ROM; fails the benchmark unless the client
// succeeded and the flash holds the image.
template <typename MakeArgs>
Timed TimeClient(benchmark::State& state, const Workspace& w, const char* name, MakeArgs args) {
    lpcrom::IspRom rom;
    lpcrom::RomPty pty(rom, {true, (uint32_t)state.range(0)});
    std::string error;
    if (!pty.start(w.dir + "/tty", &error)) throw std::runtime_error(error);
    const auto start = std::chrono::steady_clock::now();
    const int status = Run(args(pty.ptyPath()));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pty.stop();
    std::ifstream in(w.dir + "/image.bin", std::ios::binary);
    std::vector<uint8_t> image((std::istreambuf_iterator<char>(in)), {});
    // lpc21isp patches the vector checksum word (0x1C) on its way.
    const bool same =
        std::equal(image.begin() + 0x20, image.end(), rom.memory().flash().begin() + 0x20);
    if (status != 0 || !same || !rom.stats().started)
        state.SkipWithError((std::string(name) + " did not recover the chip").c_str());
    return {seconds, (double)pty.charactersIn() / kCharsPerSecond};
}

void BM_Recovery64KiB(benchmark::State& state) {
    Workspace w;
    Timed tool{}, reference{};
    for (auto _ : state) {
        tool = TimeClient(state, w, "Updater", [&](const std::string& port) {
            return std::vector<std::string>{UPDATER_PATH, "-U", "-t", "RECOVER",
                                            "-s",         port, "-f", w.dir + "/image.bird",
                                            "-i",         w.dir};
        });
        reference = TimeClient(state, w, "lpc21isp", [&](const std::string& port) {
            return std::vector<std::string>{LPC21ISP_PATH, "-bin",   w.dir + "/image.bin",
                                            port,          "115200", "14746"};
        });
        state.SetIterationTime(tool.seconds);
    }
    state.counters["updater_s"] = tool.seconds;
    state.counters["lpc21isp_s"] = reference.seconds;
    state.counters["ratio"] = tool.seconds / reference.seconds;
    state.counters["updater_floor_s"] = tool.floorSeconds;
    state.counters["lpc21isp_floor_s"] = reference.floorSeconds;
}

// One programming session (find, unlock, erase, write, start) on a fresh
// paced ROM; fails the benchmark unless the flash holds the image.
double TimeProgrammer(benchmark::State& state, const Workspace& w,
                      const std::vector<uint8_t>& image, bool verify) {
    lpcrom::IspRom rom;
    lpcrom::RomPty pty(rom, {true, (uint32_t)state.range(0)});
    std::string error;
    if (!pty.start(w.dir + "/tty", &error)) throw std::runtime_error(error);
    const auto start = std::chrono::steady_clock::now();
    bool done = false;
    {
        LpcProgrammer chip;
        chip.verifyCopies = verify;
        done =
            chip.Locate(pty.ptyPath(), LpcProgrammer::SYNC_RATE) == aErrNone &&
            chip.Unlock() == aErrNone && chip.Erase(nullptr) == aErrNone &&
            chip.Program({0, image.data(), (uint32_t)image.size()}, nullptr, nullptr) == aErrNone &&
            chip.Finish() == aErrNone && chip.Start(0) == aErrNone;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    pty.stop();
    const bool compared = rom.stats().compares == (verify ? rom.stats().copies : 0);
    if (!done || !compared || !std::equal(image.begin(), image.end(), rom.memory().flash().begin()))
        state.SkipWithError("the programmer did not write the chip");
    return seconds;
}

void BM_Verify128KiB(benchmark::State& state) {
    Workspace w;
    std::mt19937 random(12);
    std::vector<uint8_t> image(128 * 1024);
    for (uint8_t& b : image)
        b = (uint8_t)random();
    double with = 0, without = 0;
    for (auto _ : state) {
        without = TimeProgrammer(state, w, image, false);
        with = TimeProgrammer(state, w, image, true);
        state.SetIterationTime(with);
    }
    state.counters["verified_s"] = with;
    state.counters["unverified_s"] = without;
    state.counters["verify_share"] = (with - without) / without;
}

} // namespace

// Argument: the adapter latency in milliseconds.
BENCHMARK(BM_Verify128KiB)
    ->Arg(0)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// Argument: the adapter latency in milliseconds.
BENCHMARK(BM_Recovery64KiB)
    ->Arg(0)
    ->Arg(16)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
