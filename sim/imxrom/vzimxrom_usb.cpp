// vzimxrom-usb: the simulated i.MX boot ROM in an emulated USB world (a
// umockdev testbed), as HID device 1FC9:0130 or on a pseudo-terminal, with the
// recovery loader that comes up on emulated USB after the jump. Tools see this
// world when they run with the environment written to the ready file
// (UMOCKDEV_DIR and the umockdev preload library).
#include <sys/prctl.h>
#include <umockdev.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

#include "HidRomFrontEnd.h"
#include "ImxRomModel.h"
#include "PtyRomFrontEnd.h"
#include "RecoveryLoader.h"

using namespace imxrom;

namespace {

const char* sUsage =
    "usage: vzimxrom-usb [options]\n"
    "Serves a simulated i.MX boot ROM and, after it jumps, the recovery loader on emulated USB.\n"
    "  --pty PATH              the ROM on a pseudo-terminal (default: USB HID 1FC9:0130)\n"
    "  --recovery-bird FILE    the recovery image whose loader the ROM should run; a\n"
    "                          device's own image makes the loader use its serial number\n"
    "  --firmware-bird FILE    the BIRD file whose firmware a recovery must bring\n"
    "  --chip-id W0 W1 W2 W3   the loader's 128-bit chip identifier (hex words)\n"
    "  --ready-file FILE       write the environment tools need to FILE once serving\n"
    "  --run-for SECONDS       stop after this long\n"
    "  --help                  this text\n";

volatile sig_atomic_t sStop = 0;
void sOnSignal(int) {
    sStop = 1;
}

} // namespace

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1);
    LoaderSpec spec;
    std::string pty, readyFile;
    double runFor = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--help") {
            fputs(sUsage, stdout);
            return 0;
        } else if (a == "--pty" && more) {
            pty = argv[++i];
        } else if (a == "--recovery-bird" && more) {
            spec.recoveryBird = argv[++i];
        } else if (a == "--firmware-bird" && more) {
            spec.firmwareBird = argv[++i];
        } else if (a == "--chip-id" && i + 4 < argc) {
            for (int w = 0; w < 4; w++)
                spec.chipId[w] = uint32_t(strtoul(argv[++i], nullptr, 16));
        } else if (a == "--ready-file" && more) {
            readyFile = argv[++i];
        } else if (a == "--run-for" && more) {
            runFor = atof(argv[++i]);
        } else {
            fprintf(stderr, "vzimxrom-usb: unexpected argument %s\n%s", a.c_str(), sUsage);
            return 2;
        }
    }
    signal(SIGINT, sOnSignal);
    signal(SIGTERM, sOnSignal);

    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) {
        fprintf(stderr, "vzimxrom-usb: the umockdev preload library is not active\n");
        return 1;
    }
    int status = 0;
    {
        ImxRomModel rom;
        RecoveryLoader loader(testbed, spec);
        loader.attach(rom);
        std::unique_ptr<HidRomFrontEnd> hid;
        std::unique_ptr<PtyRomFrontEnd> line;
        std::string error;
        bool up;
        if (pty.empty()) {
            hid = std::make_unique<HidRomFrontEnd>(testbed, rom);
            up = hid->plug(&error);
        } else {
            line = std::make_unique<PtyRomFrontEnd>(rom);
            up = line->start(pty, &error);
        }
        if (!up) {
            fprintf(stderr, "vzimxrom-usb: %s\n", error.c_str());
            status = 1;
        } else {
            const char* dir = getenv("UMOCKDEV_DIR");
            std::string env = std::string("UMOCKDEV_DIR=") + (dir ? dir : "") +
                              " LD_PRELOAD=libumockdev-preload.so.0";
            printf("%s %s\n", pty.empty() ? "hid USB" : "pty", pty.empty() ? "" : pty.c_str());
            printf("%s\n", env.c_str());
            fflush(stdout);
            if (!readyFile.empty()) std::ofstream(readyFile) << env << "\n";
            const long limitMs = runFor > 0 ? long(runFor * 1000) : -1;
            for (long waited = 0; !sStop && (limitMs < 0 || waited < limitMs); waited += 10)
                usleep(10 * 1000);
            if (rom.jumped()) {
                fprintf(stderr, "vzimxrom-usb: the ROM ran %s; loader %08X %s\n",
                        loader.loaderMatches() ? "the recovery loader" : "another image",
                        loader.serial(), loader.appeared() ? "came up on USB" : "did not come up");
                vzsim::UpgradeStats upgrade = loader.upgrade();
                if (upgrade.firmwareChecked)
                    fprintf(stderr, "vzimxrom-usb: firmware %s\n",
                            upgrade.firmwareMatches ? "verified" : upgrade.note.c_str());
            }
        }
    }
    g_object_unref(testbed);
    return status;
}
