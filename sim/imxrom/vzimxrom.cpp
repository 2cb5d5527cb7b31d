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

int main(int argc, char** argv) {
    RomOptions o;
    std::string imageOut;
    simcommon::Program program{
        "vzimxrom", "--pty PATH [options]",
        "Serves a simulated i.MX boot ROM (serial download protocol) on a pseudo-terminal.",
        RomOptionTable(o, "the symlink clients open", "write the pty path to FILE once serving"),
        RomFaultTable(o.config.faults)};
    program.options.push_back(simcommon::TextOption(
        "--image-out", "FILE", "after a jump, write the image the ROM jumped into to FILE",
        imageOut));
    // A status of 0 or more ends the program at once with that status; a negative one means go on.
    if (int status = ParseCommandLine(program, argc, argv); status >= 0) return status;
    if (o.pty.empty()) return Refuse(program, "--pty is required");
    ImxRomModel model(o.config);
    PtyRomFrontEnd front(model, o.paced);
    std::string error;
    if (!front.start(o.pty, &error)) {
        fprintf(stderr, "vzimxrom: %s\n", error.c_str());
        return 1;
    }
    // The pty path goes to standard output before the ready file is written, so a reader of either
    // finds the pty already being served.
    printf("pty %s\n", front.ptyPath().c_str());
    fflush(stdout);
    if (!o.readyFile.empty() && !WriteReadyFile(o.readyFile, "pty " + front.ptyPath() + "\n")) {
        fprintf(stderr, "vzimxrom: cannot write %s\n", o.readyFile.c_str());
        return 1;
    }

    // Returns on SIGINT or SIGTERM, when --run-for runs out, or once the front end has hung up
    // after a jump.
    ServeUntil(o.runFor, [&] { return front.hungUp(); });
    // Serving stops before the model's stats and image are read.
    front.stop();
    RomStats stats = model.stats();
    // Without a jump there is no image to report, and the exit status is 0.
    if (!model.jumped()) return 0;
    std::vector<uint8_t> image = model.image(stats.jumpAddress);
    fprintf(stderr, "vzimxrom: jump to %08X, %zu bytes there\n", stats.jumpAddress, image.size());
    // The image is written to a file only when --image-out was given.
    if (!imageOut.empty())
        std::ofstream(imageOut, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    return 0;
}
