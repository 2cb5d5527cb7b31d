// vzlpcrom: an LPC17xx ISP boot ROM on a pseudo-terminal.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>

#include "IspRom.h"
#include "OptionTable.h"
#include "ReadyFile.h"
#include "RomPty.h"

using namespace simcommon;

namespace {

// Only the signal handler writes this flag and only main's wait loop reads it. Being volatile
// sig_atomic_t makes the handler's store one that the loop can rely on seeing.
volatile sig_atomic_t sStop = 0;

void sOnSignal(int) {
    sStop = 1;
}

// Every returned handler keeps a reference to f, so f has to outlive command-line parsing.
std::vector<Fault> sFaults(lpcrom::IspFaults& f) {
    // One factory serves both "fail" and "fail-once"; they differ only in the failOnce value.
    auto failure = [&f](bool once) {
        return [&f, once](const std::string& text, std::string& why) {
            uint64_t status = 0;
            // The text needs a letter, a colon and a status: "E:11" sets command 'E' and status
            // 11. "EE:1" is refused because text[1] is not ':'.
            if (text.size() < 3 || text[1] != ':' || !ParseNumber(text.substr(2), 255, status)) {
                why = "not CMD:STATUS";
                return false;
            }
            f.failCommand = text[0];
            f.failStatus = int(status);
            f.failOnce = once;
            return true;
        };
    };
    return {
        FlagFault("silent", "answer nothing", f.silent),
        FlagFault("resend-once", "answer the first checksum \"RESEND\"", f.resendOnce),
        FlagFault("resend-always", "answer every checksum \"RESEND\"", f.resendAlways),
        {"fail", "CMD:STATUS", "command letter CMD answers STATUS (for example fail=E:11)",
         failure(false)},
        {"fail-once", "CMD:STATUS", "as fail, for the first such command only", failure(true)},
        FlagFault("keep-first-rate", "once \"B\" set a rate, later \"B\" are refused",
                  f.keepsFirstRate),
        {"hang-up-after-lines", "N", "hang the line up at the N-th uuencoded data line",
         [&f](const std::string& text, std::string& why) {
             uint64_t n = 0;
             if (!ParseNumber(text, INT32_MAX, n)) {
                 why = "not a number";
                 return false;
             }
             f.hangUpAfterLines = int(n);
             return true;
         }},
        FlagFault("crp", "code read protection (CRP2) is enabled", f.codeReadProtection),
        CountFault("corrupt-copy", "N",
                   "the N-th copy to flash writes one wrong byte and says success", f.corruptCopy,
                   INT32_MAX),
    };
}

} // namespace

int main(int argc, char** argv) {
    lpcrom::IspFaults faults;
    lpcrom::IspIdentity identity;
    lpcrom::LineTiming timing;
    std::string link, ready, flashOut;
    double runFor = 0;
    bool exitAfterGo = false;
    const Program program{
        "vzlpcrom",
        "--pty LINK [options]",
        "Serves a simulated LPC17xx ISP boot ROM on a pseudo-terminal.",
        {
            TextOption("--pty", "LINK", "symlink to the pseudo-terminal the client opens", link),
            TextOption("--ready-file", "FILE", "written (\"pty LINK\") once the port can be opened",
                       ready),
            TextOption("--flash-out", "FILE", "the whole 512 KiB flash, written when the ROM stops",
                       flashOut),
            {"--id", 0, "W0,W1,W2,W3", "the chip identifier (\"N\"), hexadecimal words",
             [&identity](const Values& v, std::string& why) {
                 // n counts the words stored so far. A fifth word or a bad hex word sets n to 5,
                 // and no later word brings it back to 4, so only exactly four good words pass.
                 // For example, "1,2,3" stops at 3 and is refused. Words stored before a failure
                 // stay in identity.id.
                 std::stringstream words(v[0]);
                 std::string word;
                 size_t n = 0;
                 while (std::getline(words, word, ','))
                     if (n >= 4 || !ParseHexWord(word, identity.id[n++])) n = 5;
                 if (n == 4) return true;
                 why = "not four hexadecimal words";
                 return false;
             }},
            SwitchOption("--paced", "model the UART: 10 bits per character at the ROM's rate",
                         timing.paced),
            NumberOption("--latency-ms", "N",
                         "with --paced: USB-serial adapter latency on bytes to the host",
                         timing.latencyMs, 60000),
            SecondsOption("--run-for", "stop after this long (default: SIGINT or SIGTERM)", runFor),
            SwitchOption("--exit-after-go", "stop once the new code was started (\"G\")",
                         exitAfterGo),
        },
        sFaults(faults)};
    // A non-negative result from parsing becomes the exit status straight away; only a negative
    // one lets the program go on.
    if (int status = ParseCommandLine(program, argc, argv); status >= 0) return status;
    if (link.empty()) return Refuse(program, "--pty is required");

    // The handlers are installed before serving starts, so SIGINT or SIGTERM ends the wait loop
    // and the statistics and flash still get written. Without them the default action would end
    // the process at once.
    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);
    lpcrom::IspRom rom(faults, identity);
    lpcrom::RomPty pty(rom, timing);
    std::string error;
    if (!pty.start(link, &error)) {
        fprintf(stderr, "vzlpcrom: %s\n", error.c_str());
        return 1;
    }
    // This line matches the ready file's text. It is flushed so that a reader on a pipe sees it
    // without waiting for more output.
    printf("pty %s\n", link.c_str());
    fflush(stdout);
    if (!ready.empty() && !WriteReadyFile(ready, "pty " + link + "\n")) {
        fprintf(stderr, "vzlpcrom: cannot write %s\n", ready.c_str());
        return 1;
    }
    // The loop polls every 10 ms and counts ticks instead of reading a clock, so --run-for 2.5
    // stops after about 250 ticks plus the time the work itself took. A runFor of 0 means there is
    // no limit.
    for (int tick = 0; !sStop; tick++) {
        usleep(10000);
        if (runFor > 0 && tick * 0.01 >= runFor) break;
        if (pty.hungUp()) break;
        if (exitAfterGo && pty.started()) {
            usleep(200000); // let the client read the answer
            break;
        }
    }
    // The pty is stopped before the statistics and flash are read, so the ROM is no longer being
    // served while they are read.
    pty.stop();
    const lpcrom::IspStats& stats = rom.stats();
    printf("commands %zu, data lines %d, checksums %d, resends %d, erases %d%s\n",
           stats.commands.size(), stats.dataLines, stats.checksums, stats.resends,
           rom.memory().eraseCount(), pty.hungUp() ? ", hung up" : "");
    if (stats.started) printf("started at 0x%08X\n", stats.startAddress);
    if (!flashOut.empty()) {
        const std::vector<uint8_t>& flash = rom.memory().flash();
        // This writes the raw flash, not view, so the first 64 bytes are what was programmed, not
        // the boot vectors. A file that cannot be opened is not reported.
        std::ofstream(flashOut, std::ios::binary)
            .write(reinterpret_cast<const char*>(flash.data()), (std::streamsize)flash.size());
    }
    return 0;
}
