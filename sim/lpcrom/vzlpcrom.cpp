// vzlpcrom: an LPC17xx ISP boot ROM on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ReadyFile.h"
#include "IspRom.h"
#include "RomPty.h"

namespace {

const char* sUsage =
    "Usage: vzlpcrom --pty LINK [options]\n"
    "  --pty LINK               symlink to the pseudo-terminal the client opens\n"
    "  --ready-file FILE        written (\"pty LINK\") once the port can be opened\n"
    "  --flash-out FILE         the whole 512 KiB flash, written when the ROM stops\n"
    "  --id W0,W1,W2,W3         the chip identifier (\"N\"), hexadecimal words\n"
    "  --paced                  model the UART: 10 bits per character at the ROM's rate\n"
    "  --latency-ms N           with --paced: USB-serial adapter latency on bytes to the host\n"
    "  --run-for SECONDS        stop after this long (default: SIGINT or SIGTERM)\n"
    "  --exit-after-go          stop once the new code was started (\"G\")\n"
    "Faults:\n"
    "  --silent                 answer nothing\n"
    "  --resend once|always     answer checksums \"RESEND\"\n"
    "  --fail CMD:STATUS        command letter CMD answers STATUS (for example E:11)\n"
    "  --fail-once              with --fail: only the first such command fails\n"
    "  --keep-first-rate        once \"B\" set a rate, later \"B\" are refused\n"
    "  --hang-up-after-lines N  hang the line up at the N-th uuencoded data line\n"
    "  --crp                    code read protection (CRP2) is enabled\n"
    "  --corrupt-copy N         the N-th copy to flash writes one wrong byte and says success\n";

volatile sig_atomic_t sStop = 0;

void sOnSignal(int) {
    sStop = 1;
}

bool sWords(const char* text, std::array<uint32_t, 4>& words) {
    unsigned w[4];
    if (sscanf(text, "%x,%x,%x,%x", &w[0], &w[1], &w[2], &w[3]) != 4) return false;
    for (int i = 0; i < 4; i++)
        words[i] = w[i];
    return true;
}

} // namespace

int main(int argc, char** argv) {
    lpcrom::IspFaults faults;
    lpcrom::IspIdentity identity;
    lpcrom::LineTiming timing;
    std::string link, ready, flashOut;
    double runFor = 0;
    bool exitAfterGo = false;
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        auto take = [&]() {
            if (!value) {
                fprintf(stderr, "vzlpcrom: %s needs a value\n%s", a.c_str(), sUsage);
                exit(2);
            }
            i++;
            return std::string(value);
        };
        if (a == "--pty")
            link = take();
        else if (a == "--ready-file")
            ready = take();
        else if (a == "--flash-out")
            flashOut = take();
        else if (a == "--id") {
            if (!sWords(take().c_str(), identity.id)) {
                fprintf(stderr, "vzlpcrom: --id needs four hexadecimal words\n");
                return 2;
            }
        } else if (a == "--paced")
            timing.paced = true;
        else if (a == "--latency-ms")
            timing.latencyMs = (uint32_t)atoi(take().c_str());
        else if (a == "--run-for")
            runFor = atof(take().c_str());
        else if (a == "--exit-after-go")
            exitAfterGo = true;
        else if (a == "--silent")
            faults.silent = true;
        else if (a == "--resend") {
            const std::string how = take();
            faults.resendOnce = how == "once";
            faults.resendAlways = how == "always";
        } else if (a == "--fail") {
            const std::string failure = take();
            if (failure.size() < 3 || failure[1] != ':') {
                fprintf(stderr, "vzlpcrom: --fail needs CMD:STATUS\n");
                return 2;
            }
            faults.failCommand = failure[0];
            faults.failStatus = atoi(failure.c_str() + 2);
        } else if (a == "--fail-once")
            faults.failOnce = true;
        else if (a == "--keep-first-rate")
            faults.keepsFirstRate = true;
        else if (a == "--hang-up-after-lines")
            faults.hangUpAfterLines = atoi(take().c_str());
        else if (a == "--crp")
            faults.codeReadProtection = true;
        else if (a == "--corrupt-copy")
            faults.corruptCopy = atoi(take().c_str());
        else {
            fprintf(stderr, "%s", sUsage);
            return a == "-h" || a == "--help" ? 0 : 2;
        }
    }
    if (link.empty()) {
        fprintf(stderr, "%s", sUsage);
        return 2;
    }

    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    lpcrom::IspRom rom(faults, identity);
    lpcrom::RomPty pty(rom, timing);
    std::string error;
    if (!pty.start(link, &error)) {
        fprintf(stderr, "vzlpcrom: %s\n", error.c_str());
        return 1;
    }
    printf("pty %s\n", link.c_str());
    fflush(stdout);
    if (!ready.empty() && !WriteReadyFile(ready, "pty " + link + "\n")) {
        fprintf(stderr, "vzlpcrom: cannot write %s\n", ready.c_str());
        return 1;
    }
    for (int tick = 0; !sStop; tick++) {
        usleep(10000);
        if (runFor > 0 && tick * 0.01 >= runFor) break;
        if (pty.hungUp()) break;
        if (exitAfterGo && pty.started()) {
            usleep(200000); // let the client read the answer
            break;
        }
    }
    pty.stop();
    const lpcrom::IspStats& stats = rom.stats();
    printf("commands %zu, data lines %d, checksums %d, resends %d, erases %d%s\n",
           stats.commands.size(), stats.dataLines, stats.checksums, stats.resends,
           rom.memory().eraseCount(), pty.hungUp() ? ", hung up" : "");
    if (stats.started) printf("started at 0x%08X\n", stats.startAddress);
    if (!flashOut.empty()) {
        const std::vector<uint8_t>& flash = rom.memory().flash();
        std::ofstream(flashOut, std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()), (std::streamsize)flash.size());
    }
    return 0;
}
