// What the ROM programs (vzimxrom, vzimxrom-usb) share: their common options
// and the loop that serves until SIGINT or SIGTERM, a time limit, or until the
// simulation says it is over.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include "ImxRomModel.h"

namespace imxrom {

struct RomOptions {
    RomConfig config;
    std::string pty, readyFile;
    double runFor = 0;  // seconds; 0: no limit
    bool paced = false; // the pty paced like a real line
};

// Takes argv[i] and its values when it is a common option (--pty, --paced,
// --fault, --fuses, --ready-file, --run-for): 1 taken, 0 not a common option, -1 a bad
// value (already said on stderr).
inline int TakeRomOption(int argc, char** argv, int& i, RomOptions& o, const char* program) {
    std::string a = argv[i];
    bool more = i + 1 < argc;
    if (a == "--pty" && more) {
        o.pty = argv[++i];
    } else if (a == "--paced") {
        o.paced = true;
    } else if (a == "--fault" && more) {
        if (!parseRomFault(argv[++i], &o.config.faults)) {
            fprintf(stderr, "%s: unknown fault %s\n", program, argv[i]);
            return -1;
        }
    } else if (a == "--fuses" && i + 2 < argc) {
        if (!parseHexWord(argv[i + 1], &o.config.fuses[0]) ||
            !parseHexWord(argv[i + 2], &o.config.fuses[1])) {
            fprintf(stderr, "%s: bad fuse words\n", program);
            return -1;
        }
        i += 2;
    } else if (a == "--ready-file" && more) {
        o.readyFile = argv[++i];
    } else if (a == "--run-for" && more) {
        o.runFor = atof(argv[++i]);
    } else {
        return 0;
    }
    return 1;
}

// Reads the command line: common options, --help, and the program's own
// options through extra (true when it took argv[i] and its values, false for an
// unknown argument). -1 to go on serving, else the exit status.
inline int ParseRomArguments(int argc, char** argv, RomOptions& o, const char* program,
                             const char* usage, const std::function<bool(int& i)>& extra) {
    for (int i = 1; i < argc; i++) {
        int taken = TakeRomOption(argc, argv, i, o, program);
        if (taken > 0) continue;
        if (taken == 0 && std::string(argv[i]) == "--help") {
            fputs(usage, stdout);
            return 0;
        }
        if (taken == 0 && extra(i)) continue;
        if (taken == 0) fprintf(stderr, "%s: unexpected argument %s\n", program, argv[i]);
        fputs(usage, stderr);
        return 2;
    }
    return -1;
}

inline volatile sig_atomic_t sServeStop = 0;

// runForSeconds 0: no limit.
inline void ServeUntil(double runForSeconds, const std::function<bool()>& over) {
    signal(SIGINT, [](int) { sServeStop = 1; });
    signal(SIGTERM, [](int) { sServeStop = 1; });
    const long limitMs = runForSeconds > 0 ? long(runForSeconds * 1000) : -1;
    for (long waited = 0; !sServeStop && !over() && (limitMs < 0 || waited < limitMs); waited += 10)
        usleep(10 * 1000);
}

} // namespace imxrom
