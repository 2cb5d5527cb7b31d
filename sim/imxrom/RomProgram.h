// What the ROM programs (vzimxrom, vzimxrom-usb) share: their common options
// and faults, and the loop that serves until SIGINT or SIGTERM, a time limit,
// or until the simulation says it is over.
#pragma once

#include <csignal>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

#include "ImxRomModel.h"
#include "OptionTable.h"

namespace imxrom {

struct RomOptions {
    RomConfig config;
    std::string pty, readyFile;
    double runFor = 0;  // seconds; 0: no limit
    bool paced = false; // the pty paced like a real line
};

// A value of words in hexadecimal, one after another.
inline simcommon::Take TakeHexWords(uint32_t* words) {
    return [words](const simcommon::Values& v, std::string& why) {
        for (size_t i = 0; i < v.size(); i++)
            if (!simcommon::ParseHexWord(v[i], words[i])) {
                why = "not a hexadecimal word: " + v[i];
                return false;
            }
        return true;
    };
}

// The options both programs take; readyHelp says what the ready file holds.
inline std::vector<simcommon::Option> RomOptionTable(RomOptions& o, const std::string& ptyHelp,
                                                     const std::string& readyHelp) {
    using namespace simcommon;
    return {
        TextOption("--pty", "PATH", ptyHelp, o.pty),
        SwitchOption("--paced", "pace the pty like a real line (10 bits a character)", o.paced),
        {"--fuses", 0, "LOW HIGH", "the unique identifier's fuse words (hex)",
         TakeHexWords(o.config.fuses)},
        TextOption("--ready-file", "FILE", readyHelp, o.readyFile),
        SecondsOption("--run-for", "stop after this long", o.runFor),
    };
}

inline std::vector<simcommon::Fault> RomFaultTable(RomFaults& f) {
    using namespace simcommon;
    return {
        FlagFault("silent", "answer nothing at all", f.silent),
        FlagFault("chatter", "a status report in the middle of a WRITE_FILE", f.chatter),
        FlagFault("stall", "stop taking bytes once a WRITE_FILE announced its data", f.stall),
        {"completion", "HEX", "send this word when a WRITE_FILE is complete",
         [&f](const std::string& text, std::string& why) {
             if (ParseHexWord(text, f.completion)) return true;
             why = "not a hexadecimal word";
             return false;
         }},
    };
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
