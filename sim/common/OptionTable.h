// The simulator programs' command line: a table of options read the same way
// by every program. "--help" prints the table; an unknown option, a missing
// value or a value an option refuses ends the program with status 2 and says
// why. Faults are one option for all: "--fault NAME[=VALUE]", repeatable, each
// program with its own table of names.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace simcommon {

// The value words an option takes, as given.
using Values = std::vector<std::string>;
// Takes an option's values; false with why set when it refuses them.
using Take = std::function<bool(const Values& values, std::string& why)>;

struct Option {
    std::string name;  // "--tcp"
    char letter = 0;   // 'p' for a short form -p; 0 for none
    std::string value; // what it takes, one word per value ("PORT", "LOW HIGH"); empty: a switch
    std::string help;  // may run over several lines
    Take take;
};

// One fault a program can play: "--fault NAME" or "--fault NAME=VALUE".
struct Fault {
    std::string name;  // "drop-after"
    std::string value; // what follows "=" ("N"); empty when it takes nothing
    std::string help;
    std::function<bool(const std::string& value, std::string& why)> take;
};

struct Program {
    std::string name;  // "vzsim"
    std::string usage; // what follows the name on the usage line
    std::string about; // a line or two under it
    std::vector<Option> options;
    std::vector<Fault> faults; // none: the program takes no --fault
    bool oneFault = false;     // --fault may be given once only
};

// Reads argv[1..] against the program's table and its faults. -1 when the
// program goes on; else its exit status: 0 after --help (the table on standard
// output), 2 for a command line it refused (the reason on standard error).
int ParseCommandLine(const Program& program, int argc, char** argv);
// Says why a command line cannot run, on standard error; returns 2.
int Refuse(const Program& program, const std::string& why);
// The usage text --help prints.
std::string HelpText(const Program& program);

// Takes "NAME" or "NAME=VALUE" against a fault table; an unknown name is
// refused with the known ones.
bool TakeFault(const std::vector<Fault>& faults, const std::string& text, std::string& why);

// Strict values: the whole text or nothing.
// Decimal, or hexadecimal with 0x; at most max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value);
// Hexadecimal, with or without 0x, 32 bits.
bool ParseHexWord(const std::string& text, uint32_t& value);
// Seconds, with a fraction if wanted; not negative.
bool ParseSeconds(const std::string& text, double& seconds);

// Options of the usual kinds.
Option SwitchOption(const std::string& name, const std::string& help, std::function<void()> set);
Option SwitchOption(const std::string& name, const std::string& help, bool& flag);
Option TextOption(const std::string& name, const std::string& value, const std::string& help,
                  std::string& text);
Option SecondsOption(const std::string& name, const std::string& help, double& seconds);
// A number (ParseNumber) from 0 to max, handed to set.
Option NumberOption(const std::string& name, const std::string& value, const std::string& help,
                    uint64_t max, std::function<void(uint64_t)> set);
template <class T>
Option NumberOption(const std::string& name, const std::string& value, const std::string& help,
                    T& n, uint64_t max = std::numeric_limits<T>::max()) {
    return NumberOption(name, value, help, max, [&n](uint64_t v) { n = T(v); });
}
// A fault that takes a number from 1 to max.
Fault CountFault(const std::string& name, const std::string& value, const std::string& help,
                 uint64_t max, std::function<void(uint64_t)> set);
template <class T>
Fault CountFault(const std::string& name, const std::string& value, const std::string& help, T& n,
                 uint64_t max = std::numeric_limits<T>::max()) {
    return CountFault(name, value, help, max, [&n](uint64_t v) { n = T(v); });
}
// A fault that takes nothing and sets a flag.
Fault FlagFault(const std::string& name, const std::string& help, bool& flag);

} // namespace simcommon
