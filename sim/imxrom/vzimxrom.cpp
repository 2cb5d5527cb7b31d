// vzimxrom: a simulated i.MX boot ROM on a pseudo-terminal, speaking the
// serial download protocol until a jump hands the chip to a loader (the line
// hangs up about 0.3 s later), SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ImxRomModel.h"
#include "PtyRomFrontEnd.h"

using namespace imxrom;

namespace {

const char* sUsage =
    "usage: vzimxrom --pty PATH [options]\n"
    "Serves a simulated i.MX boot ROM (serial download protocol) on a pseudo-terminal.\n"
    "  --pty PATH          the symlink clients open\n"
    "  --fuses LOW HIGH    the unique identifier's fuse words (hex)\n"
    "  --fault FAULT       silent, chatter, stall or completion=HEX (repeatable)\n"
    "  --image-out FILE    after a jump, write the image the ROM jumped into to FILE\n"
    "  --ready-file FILE   write the pty path to FILE once serving\n"
    "  --run-for SECONDS   stop after this long\n"
    "  --help              this text\n";

volatile sig_atomic_t sStop = 0;
void sOnSignal(int) {
    sStop = 1;
}

bool sHex(const char* text, uint32_t* value) {
    char* end = nullptr;
    unsigned long v = strtoul(text, &end, 16);
    if (!*text || *end || v > 0xFFFFFFFFul) return false;
    *value = uint32_t(v);
    return true;
}

bool sFault(const std::string& text, RomFaults* faults) {
    if (text == "silent")
        faults->silent = true;
    else if (text == "chatter")
        faults->chatter = true;
    else if (text == "stall")
        faults->stall = true;
    else if (text.rfind("completion=", 0) == 0)
        return sHex(text.c_str() + 11, &faults->completion);
    else
        return false;
    return true;
}

} // namespace

int main(int argc, char** argv) {
    RomConfig config;
    std::string pty, readyFile, imageOut;
    double runFor = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--help") {
            fputs(sUsage, stdout);
            return 0;
        } else if (a == "--pty" && more) {
            pty = argv[++i];
        } else if (a == "--fuses" && i + 2 < argc) {
            if (!sHex(argv[i + 1], &config.fuses[0]) || !sHex(argv[i + 2], &config.fuses[1])) {
                fprintf(stderr, "vzimxrom: bad fuse words\n%s", sUsage);
                return 2;
            }
            i += 2;
        } else if (a == "--fault" && more) {
            if (!sFault(argv[++i], &config.faults)) {
                fprintf(stderr, "vzimxrom: unknown fault %s\n%s", argv[i], sUsage);
                return 2;
            }
        } else if (a == "--image-out" && more) {
            imageOut = argv[++i];
        } else if (a == "--ready-file" && more) {
            readyFile = argv[++i];
        } else if (a == "--run-for" && more) {
            runFor = atof(argv[++i]);
        } else {
            fprintf(stderr, "vzimxrom: unexpected argument %s\n%s", a.c_str(), sUsage);
            return 2;
        }
    }
    if (pty.empty()) {
        fprintf(stderr, "vzimxrom: --pty is required\n%s", sUsage);
        return 2;
    }
    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);

    ImxRomModel model(config);
    PtyRomFrontEnd front(model);
    std::string error;
    if (!front.start(pty, &error)) {
        fprintf(stderr, "vzimxrom: %s\n", error.c_str());
        return 1;
    }
    printf("pty %s\n", front.path().c_str());
    fflush(stdout);
    if (!readyFile.empty()) std::ofstream(readyFile) << "pty " << front.path() << "\n";

    const long limitMs = runFor > 0 ? long(runFor * 1000) : -1;
    for (long waited = 0; !sStop && !front.hungUp() && (limitMs < 0 || waited < limitMs);
         waited += 10)
        usleep(10 * 1000);
    front.stop();
    RomStats stats = model.stats();
    if (!model.jumped()) return 0;
    std::vector<uint8_t> image = model.image(stats.jumpAddress);
    fprintf(stderr, "vzimxrom: jump to %08X, %zu bytes there\n", stats.jumpAddress, image.size());
    if (!imageOut.empty())
        std::ofstream(imageOut, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return 0;
}
