// vzimxrom: a simulated i.MX boot ROM on a pseudo-terminal, speaking the
// serial download protocol until a jump hands the chip to a loader (the line
// hangs up about 0.3 s later), SIGINT or SIGTERM.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

#include "ReadyFile.h"
#include "ImxRomModel.h"
#include "PtyRomFrontEnd.h"
#include "RomProgram.h"

using namespace imxrom;

namespace {

const char* sUsage =
    "usage: vzimxrom --pty PATH [options]\n"
    "Serves a simulated i.MX boot ROM (serial download protocol) on a pseudo-terminal.\n"
    "  --pty PATH          the symlink clients open\n"
    "  --paced             pace the pty like a real line (10 bits a character)\n"
    "  --fuses LOW HIGH    the unique identifier's fuse words (hex)\n"
    "  --fault FAULT       silent, chatter, stall or completion=HEX (repeatable)\n"
    "  --image-out FILE    after a jump, write the image the ROM jumped into to FILE\n"
    "  --ready-file FILE   write the pty path to FILE once serving\n"
    "  --run-for SECONDS   stop after this long\n"
    "  --help              this text\n";

} // namespace

int main(int argc, char** argv) {
    RomOptions o;
    std::string imageOut;
    int status = ParseRomArguments(argc, argv, o, "vzimxrom", sUsage, [&](int& i) {
        if (std::string(argv[i]) != "--image-out" || i + 1 >= argc) return false;
        imageOut = argv[++i];
        return true;
    });
    if (status >= 0) return status;
    if (o.pty.empty()) {
        fprintf(stderr, "vzimxrom: --pty is required\n%s", sUsage);
        return 2;
    }
    ImxRomModel model(o.config);
    PtyRomFrontEnd front(model, o.paced);
    std::string error;
    if (!front.start(o.pty, &error)) {
        fprintf(stderr, "vzimxrom: %s\n", error.c_str());
        return 1;
    }
    printf("pty %s\n", front.path().c_str());
    fflush(stdout);
    if (!o.readyFile.empty() && !WriteReadyFile(o.readyFile, "pty " + front.path() + "\n")) {
        fprintf(stderr, "vzimxrom: cannot write %s\n", o.readyFile.c_str());
        return 1;
    }

    ServeUntil(o.runFor, [&] { return front.hungUp(); });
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
