// vzimxrom-usb: the simulated i.MX boot ROM in an emulated USB world (a
// umockdev testbed), as HID device 1FC9:0130 or on a pseudo-terminal, with the
// recovery loader that comes up on emulated USB after the jump. Tools see this
// world when they run with the environment written to the ready file
// (UMOCKDEV_DIR and the umockdev preload library).
#include <sys/prctl.h>
#include <umockdev.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "ReadyFile.h"
#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "PtyRomFrontEnd.h"
#include "RecoveryLoader.h"
#include "RomProgram.h"

using namespace imxrom;

int main(int argc, char** argv) {
    // A timer slack of 1 ns keeps the many short sleeps, such as the 10 ms serve polls and the
    // line pacing, close to what they ask for.
    prctl(PR_SET_TIMERSLACK, 1);
    LoaderSpec spec;
    RomOptions o;
    simcommon::Program program{
        "vzimxrom-usb", "[options]",
        "Serves a simulated i.MX boot ROM and, after it jumps, the recovery loader on emulated "
        "USB.",
        RomOptionTable(o, "the ROM on a pseudo-terminal (default: USB HID 1FC9:0130)",
                       "write the environment tools need to FILE once serving"),
        RomFaultTable(o.config.faults)};
    program.options.push_back(
        simcommon::TextOption("--recovery-bird", "FILE",
                              "the recovery image whose loader the ROM should run; a\n"
                              "device's own image makes the loader use its serial number",
                              spec.recoveryBird));
    program.options.push_back(simcommon::TextOption(
        "--firmware-bird", "FILE", "the BIRD file whose firmware a recovery must bring",
        spec.firmwareBird));
    program.options.push_back({"--chip-id", 0, "W0 W1 W2 W3",
                               "the loader's 128-bit chip identifier (hex words)",
                               TakeHexWords(spec.chipId)});
    int status = ParseCommandLine(program, argc, argv);
    if (status >= 0) return status;
    UMockdevTestbed* testbed = umockdev_testbed_new();
    // The emulated devices reach tools only through the umockdev preload library, so without it
    // the program exits with 1.
    if (!umockdev_in_mock_environment()) {
        fprintf(stderr, "vzimxrom-usb: the umockdev preload library is not active\n");
        return 1;
    }
    status = 0;
    {
        ImxRomModel rom(o.config);
        RecoveryLoader loader(testbed, spec);
        // The jump hook is in place before any front end lets a host reach the ROM.
        loader.attach(rom);
        std::unique_ptr<HidRomFrontEnd> hid;
        std::unique_ptr<PtyRomFrontEnd> line;
        std::string error;
        bool up;
        // Without --pty the ROM is USB HID, and the loader is told to reuse its port. On a pty the
        // loader takes a port of its own.
        if (o.pty.empty()) {
            hid = std::make_unique<HidRomFrontEnd>(testbed, rom);
            loader.atPortOf(*hid);
            up = hid->plug(&error);
        } else {
            line = std::make_unique<PtyRomFrontEnd>(rom, o.paced);
            up = line->start(o.pty, &error);
        }
        if (!up) {
            fprintf(stderr, "vzimxrom-usb: %s\n", error.c_str());
            status = 1;
        } else {
            // Builds the environment line tools need. An unset UMOCKDEV_DIR gives an empty value.
            const char* dir = getenv("UMOCKDEV_DIR");
            std::string env = std::string("UMOCKDEV_DIR=") + (dir ? dir : "") +
                              " LD_PRELOAD=libumockdev-preload.so.0";
            printf("%s %s\n", o.pty.empty() ? "hid" : "pty", o.pty.empty() ? "USB" : o.pty.c_str());
            printf("%s\n", env.c_str());
            fflush(stdout);
            // Unlike vzimxrom, a ready file that cannot be written is only reported, and serving
            // goes on.
            if (!o.readyFile.empty() && !WriteReadyFile(o.readyFile, env + "\n"))
                fprintf(stderr, "vzimxrom-usb: cannot write %s\n", o.readyFile.c_str());
            // There is no end condition of its own: after the jump the loader must stay up for the
            // tool, so only a signal or --run-for ends serving.
            ServeUntil(o.runFor, [] { return false; });
            if (rom.jumped()) {
                // These loader getters wait for the loader's start to finish before they answer.
                fprintf(stderr, "vzimxrom-usb: the ROM ran %s; loader %08X %s\n",
                        loader.loaderMatches() ? "the recovery loader" : "another image",
                        loader.serial(), loader.appeared() ? "came up on USB" : "did not come up");
                vzsim::UpgradeStats upgrade = loader.upgrade();
                // Firmware is reported only when the upgrade checked some.
                if (upgrade.firmwareChecked)
                    fprintf(stderr, "vzimxrom-usb: firmware %s\n",
                            upgrade.firmwareMatches ? "verified" : upgrade.note.c_str());
            }
        }
    }
    g_object_unref(testbed);
    return status;
}
