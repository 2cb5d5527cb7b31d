/*
 * Parses a command line against a Program's table of Options and Faults and writes its help text.
 * ParseCommandLine matches each word by long name or "-x" letter and takes as many following words
 * as the option's value placeholder has words. It then calls the option's take function, which
 * stores into caller variables captured by reference. Faults ride on one extra "--fault" option
 * whose text TakeFault splits at "=".
 */
#include "OptionTable.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace simcommon {

namespace {

size_t sWords(const std::string& text) {
    // Counts whitespace-separated words: "" is 0, "SECONDS" is 1 and "X Y" is 2. This is how many
    // values an option takes.
    std::istringstream in(text);
    std::string word;
    size_t n = 0;
    while (in >> word)
        n++;
    return n;
}

std::string sFaultForm(const Fault& f) {
    return f.value.empty() ? f.name : f.name + "=" + f.value;
}

// Two columns; the help's own lines stay under each other.
void sRow(std::string& out, const std::string& left, const std::string& help) {
    const size_t column = 24;
    out += "  " + left;
    size_t at = left.size() + 2;
    // A left part longer than 20 characters pushes the help onto the next line. "-v, --verbose"
    // makes at 15, so its first help line gets 9 spaces to reach column 24 and later lines get 24.
    if (at + 2 > column) {
        out += "\n";
        at = 0;
    }
    std::istringstream lines(help);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        out += std::string(first ? column - at : column, ' ') + line + "\n";
        first = false;
    }
    // Empty help adds no line, so this ends the row.
    if (first) out += "\n";
}

const Option* sFind(const std::vector<Option>& options, const std::string& word) {
    for (const Option& o : options)
        if (word == o.name ||
            (o.letter && word.size() == 2 && word[0] == '-' && word[1] == o.letter))
            return &o;
    return nullptr;
}

} // namespace

std::string HelpText(const Program& program) {
    std::string out = "usage: " + program.name + " " + program.usage + "\n";
    if (!program.about.empty()) out += program.about + "\n";
    for (const Option& o : program.options) {
        std::string left = o.letter ? std::string("-") + o.letter + ", " + o.name : o.name;
        if (!o.value.empty()) left += " " + o.value;
        sRow(out, left, o.help);
    }
    if (!program.faults.empty()) {
        sRow(out, "--fault NAME[=VALUE]",
             program.oneFault ? "play a fault (one only); the faults:"
                              : "play a fault (repeatable); the faults:");
        for (const Fault& f : program.faults)
            sRow(out, "  " + sFaultForm(f), f.help);
    }
    sRow(out, "-h, --help", "this text");
    return out;
}

int Refuse(const Program& program, const std::string& why) {
    fprintf(stderr, "%s: %s (%s --help lists the options)\n", program.name.c_str(), why.c_str(),
            program.name.c_str());
    return 2;
}

bool TakeFault(const std::vector<Fault>& faults, const std::string& text, std::string& why) {
    const size_t equals = text.find('=');
    const std::string name = text.substr(0, equals);
    for (const Fault& f : faults) {
        if (f.name != name) continue;
        // A fault without a value placeholder refuses "=", and one with a placeholder requires it.
        if (f.value.empty() && equals != std::string::npos) {
            why = "takes no value";
            return false;
        }
        if (!f.value.empty() && equals == std::string::npos) {
            why = "needs a value: " + sFaultForm(f);
            return false;
        }
        const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
        // The first fault with that name decides. The value is everything after the first "=", so
        // "drop=3=4" passes "3=4".
        return f.take(value, why);
    }
    why = "unknown fault; the faults are:";
    for (const Fault& f : faults)
        why.append(" ").append(sFaultForm(f));
    return false;
}

int ParseCommandLine(const Program& program, int argc, char** argv) {
    std::vector<Option> options = program.options;
    if (!program.faults.empty())
        options.push_back(
            {"--fault", 0, "NAME[=VALUE]", "", [&program](const Values& v, std::string& why) {
                 return TakeFault(program.faults, v[0], why);
             }});
    for (int i = 1; i < argc; i++) {
        std::string word = argv[i];
        // Help ends parsing at once, even after earlier options have been taken.
        if (word == "--help" || word == "-h") {
            fputs(HelpText(program).c_str(), stdout);
            return 0;
        }
        // --name=value is the same as --name value.
        std::string inlineValue;
        bool hasInline = false;
        const size_t equals = word.find('=');
        // Only words starting with "--" split at their first "=": "--fault=drop=3" becomes
        // "--fault" with inline value "drop=3".
        if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
            inlineValue = word.substr(equals + 1);
            word.resize(equals);
            hasInline = true;
        }
        const Option* option = sFind(options, word);
        if (!option) {
            // Any word not in the table is refused, so positional arguments are never accepted.
            if (word.size() > 1 && word[0] == '-') return Refuse(program, "unknown option " + word);
            return Refuse(program, "unexpected argument " + word);
        }
        const size_t count = sWords(option->value);
        Values values;
        if (hasInline) {
            if (count != 1) return Refuse(program, word + " takes no value after =");
            values.push_back(inlineValue);
        }
        while (values.size() < count) {
            if (i + 1 >= argc)
                return Refuse(program,
                              word + " needs " +
                                  (count == 1 ? "a value" : std::to_string(count) + " values") +
                                  ": " + option->value);
            // Following words are taken as values even when they begin with "-".
            values.push_back(argv[++i]);
        }
        std::string why;
        if (!option->take(values, why)) {
            std::string given;
            for (const std::string& v : values)
                given += " " + v;
            return Refuse(program, word + given + ": " + why);
        }
    }
    // -1 means every argument was taken. 0 follows --help and 2 follows a refusal, so a caller
    // carries on only on -1.
    return -1;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t& value) {
    // strtoull would accept a sign or leading space and wrap "-1" to its largest value, so these
    // are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || isspace((unsigned char)text[0]))
        return false;
    char* end = nullptr;
    errno = 0;
    // Base 0 reads "0x10" as 16 and "010" as octal 8. Trailing characters, overflow or a value
    // above max fail.
    const unsigned long long v = strtoull(text.c_str(), &end, 0);
    if (*end || errno == ERANGE || v > max) return false;
    value = v;
    return true;
}

bool ParseHexWord(const std::string& text, uint32_t& value) {
    const std::string digits =
        text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    // At most 8 hex digits always fit in 32 bits. The first-digit test refuses the space or sign
    // that strtoul would skip, and "0x" alone leaves no digits.
    if (digits.empty() || digits.size() > 8 || !isxdigit((unsigned char)digits[0])) return false;
    char* end = nullptr;
    const unsigned long v = strtoul(digits.c_str(), &end, 16);
    if (*end) return false;
    value = uint32_t(v);
    return true;
}

bool ParseSeconds(const std::string& text, double& seconds) {
    // Requiring a digit or "." first refuses signs, spaces, "inf" and "nan"; isfinite refuses an
    // overflow such as "1e999".
    if (text.empty() || !(isdigit((unsigned char)text[0]) || text[0] == '.')) return false;
    char* end = nullptr;
    const double v = strtod(text.c_str(), &end);
    if (*end || !std::isfinite(v)) return false;
    seconds = v;
    return true;
}

Option SwitchOption(const std::string& name, const std::string& help, std::function<void()> set) {
    return {name, 0, "", help, [set](const Values&, std::string&) {
                set();
                return true;
            }};
}

Option SwitchOption(const std::string& name, const std::string& help, bool& flag) {
    // The Option keeps a reference to flag, so the flag must outlive it; the same holds for the
    // text and seconds options below.
    return SwitchOption(name, help, [&flag] { flag = true; });
}

Option TextOption(const std::string& name, const std::string& value, const std::string& help,
                  std::string& text) {
    return {name, 0, value, help, [&text](const Values& v, std::string&) {
                text = v[0];
                return true;
            }};
}

Option SecondsOption(const std::string& name, const std::string& help, double& seconds) {
    return {name, 0, "SECONDS", help, [&seconds](const Values& v, std::string& why) {
                if (ParseSeconds(v[0], seconds)) return true;
                why = "not a number of seconds";
                return false;
            }};
}

Option NumberOption(const std::string& name, const std::string& value, const std::string& help,
                    uint64_t max, std::function<void(uint64_t)> set) {
    return {name, 0, value, help, [max, set](const Values& v, std::string& why) {
                uint64_t n = 0;
                if (!ParseNumber(v[0], max, n)) {
                    why = "not a number from 0 to " + std::to_string(max);
                    return false;
                }
                set(n);
                return true;
            }};
}

Fault CountFault(const std::string& name, const std::string& value, const std::string& help,
                 uint64_t max, std::function<void(uint64_t)> set) {
    return {name, value, help, [max, set](const std::string& text, std::string& why) {
                uint64_t n = 0;
                // Unlike NumberOption, zero is refused here, so the range is 1 to max.
                if (!ParseNumber(text, max, n) || n == 0) {
                    why = "not a number from 1 to " + std::to_string(max);
                    return false;
                }
                set(n);
                return true;
            }};
}

Fault FlagFault(const std::string& name, const std::string& help, bool& flag) {
    // An empty value placeholder makes TakeFault refuse any "=VALUE" for this fault.
    return {name, "", help, [&flag](const std::string&, std::string&) {
                flag = true;
                return true;
            }};
}

} // namespace simcommon
