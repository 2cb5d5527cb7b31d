/*
 * Turns argv into Parameters and returns 0 when the run may go ahead, or 1 after showing each
 * problem. An OptionScanner walks argv against sOptions and yields one ScanItem per element. Found
 * options go by group to sReadCommand or, through sParameterReaders, to a reader. Refused ones are
 * explained, with a guess at what was meant. Every refusal adds to one error count, and reading
 * carries on after it. After the options, leftover words are refused and the fleet options are
 * checked against each other, unless a help option ended reading first.
 */
#include "CommandLine.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "BuildNumber.h"
#include "Log.h"
#include "OptionScanner.h"
#include "OptionSuggest.h"

namespace {

// The group decides where a found option goes: a help option stops reading, a command option goes
// to sReadCommand, and a parameter option is looked up by its text in sParameterReaders.
enum { GROUP_HELP = 0, GROUP_COMMAND = 1, GROUP_PARAMETER = 2 };

// ScanItem.index indexes this table, and sOptions[item.index] is read back by group, so an entry's
// position is its identity. The third field says whether the option takes a value.
const OptionEntry sOptions[] = {
    {"-B", GROUP_COMMAND, false},
    {"-L", GROUP_COMMAND, false},
    {"-D", GROUP_COMMAND, false},
    {"-G", GROUP_COMMAND, false},
    {"-I", GROUP_COMMAND, false},
    {"-U", GROUP_COMMAND, false},
    {"-OVERRIDE", GROUP_COMMAND, false},
    {"-N", GROUP_COMMAND, false},
    {"-Y", GROUP_COMMAND, false},
    {"-C", GROUP_COMMAND, false},
    {"-J", GROUP_COMMAND, false},
    {"-h", GROUP_HELP, false},
    {"-H", GROUP_HELP, false},
    {"-n", GROUP_PARAMETER, false},
    {"-X", GROUP_PARAMETER, true},
    {"-Z", GROUP_PARAMETER, true},
    {"-m", GROUP_PARAMETER, true},
    {"-i", GROUP_PARAMETER, true},
    {"-b", GROUP_PARAMETER, true},
    {"-d", GROUP_PARAMETER, true},
    {"-t", GROUP_PARAMETER, true},
    {"-f", GROUP_PARAMETER, true},
    {"-r", GROUP_PARAMETER, true},
    {"-s", GROUP_PARAMETER, true},
    {"-o", GROUP_PARAMETER, true},
    {"-e", GROUP_PARAMETER, false},
    {"-l", GROUP_PARAMETER, true},
    {"-k", GROUP_PARAMETER, true},
    {"-u", GROUP_PARAMETER, true},
    {"--help", GROUP_HELP, false},
    {"--no-verify", GROUP_PARAMETER, false},
    {"--all", GROUP_PARAMETER, false},
    {"--dry-run", GROUP_PARAMETER, false},
    {"--jobs", GROUP_PARAMETER, true},
    {"--json", GROUP_PARAMETER, false},
};

// The whole text must be digits from the given set; any other character returns 0 and leaves end
// untouched. Since 0 is also the failure result, a literal 0 cannot be told apart from bad input,
// and an empty text gives 0 too. A digit's value is its position in the set: base 16, "1F" gives
// 1*16 + 15 = 31.
uint32_t sDigits(const char* text, char** end, const char* digits, uint32_t base) {
    if (!end || !text) return 0;
    uint32_t value = 0;
    const char* p = text;
    for (; *p; ++p) {
        const char* at = strchr(digits, *p);
        if (!at) return 0;
        uint32_t digit = static_cast<uint32_t>(at - digits);
        // Example: 'f' sits at position 21 in the hex set, so it becomes 21 - 6 = 15.
        if (digit >= 16) digit -= 6;  // lower-case hex letters follow the upper-case ones
        value = value * base + digit; // wraps: the value is kept to 32 bits
    }
    *end = const_cast<char*>(p);
    return value;
}

// The caller must pass at least one character. text[1] is read only after text[0] matched '0', so
// for "0" it reads the terminator.
bool sHasHexPrefix(const char* text) {
    return text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

// Parses "-X": base 16 after "0x", else base 10; returns where the digits stop.
const char* sParseMask(const char* text, uint32_t* mask) {
    // Unlike sDigits, parsing stops at the first character that is not a digit instead of failing.
    // "0x1Fz" gives 31 and returns a pointer to "z", and text with no digits gives 0. Large values
    // wrap at 32 bits.
    uint32_t base = 10;
    if (sHasHexPrefix(text)) {
        base = 16;
        text += 2;
    }
    uint32_t value = 0;
    for (;; ++text) {
        uint32_t digit;
        const char c = *text;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value * base + digit;
    }
    *mask = value;
    return text;
}

const auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// Exact, case-sensitive lookup; nullptr when the text is not in sOptions.
const OptionEntry* sEntry(const std::string& text) {
    for (const OptionEntry& entry : sOptions)
        if (text == entry.text) return &entry;
    return nullptr;
}

// Long names that other tools give to what our short options do.
const struct {
    const char* name;
    const char* option;
} sLongNames[] = {
    {"--serial", "-d"}, {"--device", "-d"},    {"--build", "-b"}, {"--file", "-f"},
    {"--router", "-r"}, {"--transport", "-t"}, {"--port", "-s"},  {"--baud", "-o"},
    {"--url", "-u"},    {"--server", "-u"},    {"--store", "-i"},
};

// "-d40F5849A" as an option with its value joined to it, "-GU" as options joined together;
// empty when the text is neither.
std::string sMeantApart(const std::string& text) {
    // Long options and texts of two characters or fewer are never split. "-d40F5849A" becomes "-d
    // 40F5849A", because "-d" takes a value. "-GU" becomes "-G -U", because each letter is a known
    // option with no value.
    if (text.size() <= 2 || text[1] == '-') return "";
    const OptionEntry* first = sEntry(text.substr(0, 2));
    if (first && first->takes_value) return text.substr(0, 2) + " " + text.substr(2);
    std::string apart;
    for (size_t i = 1; i < text.size(); ++i) {
        const OptionEntry* entry = sEntry(std::string("-") + text[i]);
        // A letter that is unknown or that takes a value stops the split: "-Gd" gives nothing,
        // since "-d" would need its value.
        if (!entry || entry->takes_value) return "";
        apart += (apart.empty() ? "-" : " -") + std::string(1, text[i]);
    }
    return apart;
}

// Our option for a long name another tool uses; empty when none is known.
std::string sOptionForLongName(const std::string& text) {
    for (const auto& alias : sLongNames)
        if (text == alias.name) return alias.option;
    return "";
}

// What an unknown option was probably meant to be; empty when nothing comes close.
std::string sMeantOption(const std::string& text) {
    // Guesses come in order: a split of joined options or a joined value first, then the closest
    // known option text, and last another tool's long name.
    const std::string apart = sMeantApart(text);
    if (!apart.empty()) return apart;
    std::vector<std::string> known;
    for (const OptionEntry& entry : sOptions)
        known.push_back(entry.text);
    const std::string closest = OptionSuggest_Closest(text, known);
    if (!closest.empty()) return closest;
    return sOptionForLongName(text);
}

bool sSerialLike(const std::string& word) {
    // "0x" is stripped only from a word longer than two characters, so "0x" alone keeps its 'x'
    // and fails. At most 8 hex digits are accepted, which is what fits in 32 bits.
    const std::string digits = word.substr(word.size() > 2 && sHasHexPrefix(word.c_str()) ? 2 : 0);
    return !digits.empty() && digits.size() <= 8 &&
           digits.find_first_not_of("0123456789ABCDEFabcdef") == std::string::npos;
}

bool sEndsWith(const std::string& text, const std::string& end) {
    // The text must be strictly longer than the ending, so ".bird" alone does not count.
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The option a word that no option took was probably meant for, with the word.
std::string sMeantWord(const std::string& word, const Parameters& params) {
    // Each guess is offered only for an option not already given, in this order. "12345" is
    // hex-like, so it is suggested as -d when no serial is set, and as -b only once one is.
    if (params.serial == 0 && sSerialLike(word)) return "-d " + word;
    if (params.build.empty() && word.find_first_not_of("0123456789") == std::string::npos)
        return "-b " + word;
    if (params.bird_file.empty() && (sEndsWith(word, ".bird") || sEndsWith(word, ".BIRD")))
        return "-f " + word;
    // rfind at position 0 tests that the word starts with "/dev/".
    if (params.serial_port.empty() && word.rfind("/dev/", 0) == 0) return "-s " + word;
    return "";
}

// "host:port" (as the help shows it) is that server with the usual path; a URL stays as given.
std::string sServerUrl(const std::string& value) {
    if (value.find("://") != std::string::npos) return value;
    const bool hasPath = value.find('/') != std::string::npos;
    return "http://" + value + (hasPath ? "" : UPDATER_DEFAULT_SERVER_PATH);
}

// Says why a scanned element was not taken.
void sRefuse(UpdaterDisplayInterface& display, const ScanItem& item) {
    switch (item.result) {
    case ScanResult::Unknown: {
        // The guess is worked out from item.text, while the message quotes item.element as the
        // user typed it.
        const std::string meant = sMeantOption(item.text);
        if (meant.empty())
            display.message(ERROR, "unknown option '%s'; --help lists the options", item.element);
        else
            display.message(ERROR, "unknown option '%s'%s", item.element,
                            OptionSuggest_Hint(meant).c_str());
        break;
    }
    case ScanResult::Ambiguous:
        display.message(ERROR, "ambiguous option '%s'; --help lists the options", item.element);
        break;
    case ScanResult::MissingValue:
        display.message(ERROR, "%s needs a value", item.text.c_str());
        break;
    case ScanResult::UnexpectedValue:
        display.message(ERROR, "%s takes no value: '%s'", item.text.c_str(), item.element);
        break;
    // Found is never a refusal: sReadOptions calls this only for the other results.
    case ScanResult::Found:
        break;
    }
}

// Reading one option: the parameters it fills in, and its refusals, shown and counted.
struct OptionReading {
    // All three members are references, so readers write straight into the caller's Parameters and
    // error count; an OptionReading must not outlive them.
    UpdaterDisplayInterface& display;
    Parameters& params;
    int& errors;
};

// Each command option sets its command; -OVERRIDE only lifts the model check.
void sReadCommand(OptionReading& r, const char* option) {
    // Dispatch looks at the second character only, so "-OVERRIDE" is the only entry that reaches
    // 'O'. The default case is reached only by a command letter in sOptions that this switch
    // lacks.
    switch (option[1]) {
    case 'B':
        r.params.commands.Set(CMD_LIST_BUILDS);
        break;
    case 'C':
        r.params.commands.Set(CMD_CHECK_BIRD);
        break;
    case 'D':
        r.params.commands.Set(CMD_DISCOVER);
        break;
    case 'G':
        r.params.commands.Set(CMD_GET_FIRMWARE);
        break;
    case 'I':
        r.params.commands.Set(CMD_DEVICE_INFO);
        break;
    case 'J':
        r.params.commands.Set(CMD_GET_JWT);
        break;
    case 'L':
        r.params.commands.Set(CMD_LIST_LOCAL_BUILDS);
        break;
    case 'N':
        r.params.commands.Set(CMD_FINGERPRINT);
        break;
    case 'O':
        r.params.override_model_check = true;
        break;
    case 'U':
        r.params.commands.Set(CMD_UPDATE);
        break;
    default:
        r.display.message(ERROR, "Unhandled command: [%s]", option);
        ++r.errors;
        break;
    }
}

// A serial number in hex, "0x" allowed; 0 once refused. what names it in the messages.
uint32_t sReadSerialNumber(OptionReading& r, const char* value, const char* what) {
    // The prefix is removed first because _get_hex_arg refuses the 'x'.
    if (sHasHexPrefix(value)) {
        value += 2;
        Log::log(DEBUG_Updater, "Discarding '0x' %s prefix\n", what);
    }
    char* end = nullptr;
    const uint32_t serial = _get_hex_arg(value, &end);
    // A serial number of 0 is refused along with text that does not parse.
    if (serial == 0) {
        r.display.message(ERROR, "Invalid %s obtained from argument [%s]", what, value);
        ++r.errors;
    }
    return serial;
}

// "-d A,B,C": the modules of one update run.
void sReadSerialList(OptionReading& r, const char* value) {
    Parameters& params = r.params;
    const std::string list = value;
    size_t from = 0;
    // The test is <= so the empty item after a trailing comma is still read. "A," refuses that
    // empty item, and "A,,B" refuses the middle one.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(from, comma - from);
        from = comma + 1;
        const char* digits = item.c_str();
        if (sHasHexPrefix(digits)) digits += 2;
        char* end = nullptr;
        // Items longer than 10 characters, such as "0x" plus more than 8 digits, are refused
        // without parsing.
        const uint32_t serial = item.size() <= 10 ? _get_hex_arg(digits, &end) : 0;
        if (serial == 0) {
            r.display.message(ERROR, "Invalid serial number obtained from argument [%s]",
                              item.c_str());
            ++r.errors;
            continue;
        }
        // A repeated serial number is dropped, and the first-seen order is kept.
        if (std::find(params.serials.begin(), params.serials.end(), serial) == params.serials.end())
            params.serials.push_back(serial);
    }
    // serial holds the first module of the list. When every item was refused it keeps its earlier
    // value.
    if (!params.serials.empty()) params.serial = params.serials.front();
}

// "-d": one module, or a list of them.
void sReadSerial(OptionReading& r, const char* value) {
    // A comma selects list parsing; a single value sets serial and leaves serials as it is.
    if (strchr(value, ','))
        sReadSerialList(r, value);
    else
        r.params.serial = sReadSerialNumber(r, value, "serial number");
}

void sReadRouterSerial(OptionReading& r, const char* value) {
    r.params.router_serial = sReadSerialNumber(r, value, "router serial number");
}

// "-X": a mask with characters left over is not applied, and not counted as a refusal.
void sReadLogMask(OptionReading& r, const char* value) {
    // Any -X turns on extended usage, even when its mask is refused.
    r.params.show_extended_usage = true;
    const char* rest = sParseMask(value, &r.params.log_mask);
    // The mask is activated only when every character was consumed. Otherwise log_mask holds the
    // partly parsed value, but no package is activated.
    if (*rest)
        r.display.message(ERROR, "Invalid format for \"-X\" parameter, unprocessed characters [%s]",
                          rest);
    else
        Log::ActivatePackage(r.params.log_mask);
}

void sReadBuild(OptionReading& r, const char* value) {
    // 0 stands for "no build named" further on, so it is no build number either.
    uint32_t build = 0;
    // params.build stores the parsed number in decimal form, not the text as given.
    if (!ParseBuildNumber(value, build) || build == 0) {
        r.display.message(ERROR, "invalid build number '%s'", value);
        ++r.errors;
    } else {
        r.params.build = std::to_string(build);
    }
}

// "-t": known by the first letters, so "TCPIP" is TCP.
void sReadTransport(OptionReading& r, const char* value) {
    r.params.transport_given = true;
    // Only the leading letters are compared, so "USBX" is USB and "RECOVERY" is RECOVER. An
    // unknown name sets transport to 0 and counts as a refusal.
    if (strncmp(value, "USB", 3) == 0)
        r.params.transport = 1;
    else if (strncmp(value, "TCP", 3) == 0)
        r.params.transport = 2;
    else if (strncmp(value, "RECOVER", 7) == 0)
        r.params.transport = TRANSPORT_RECOVER;
    else {
        r.display.message(ERROR,
                          "Invalid transport type:[%s]\nMust be one of the following: USB, "
                          "TCPIP, RECOVER",
                          value);
        r.params.transport = 0;
        ++r.errors;
    }
}

void sReadBaudRate(OptionReading& r, const char* value) {
    char* end = nullptr;
    r.params.baud_rate = _get_int_arg(value, &end);
    // Text that is not all decimal digits parses as 0 and is refused like a literal 0; there is no
    // upper bound.
    if (r.params.baud_rate == 0) {
        r.display.message(ERROR, "invalid baud rate '%s'", value);
        ++r.errors;
    }
}

constexpr uint32_t kMaxJobs = 256;

void sReadJobs(OptionReading& r, const char* value) {
    char* end = nullptr;
    const uint32_t jobs = _get_int_arg(value, &end);
    // Only 1 to kMaxJobs (256) is taken; a refused value leaves jobs as it was.
    if (jobs == 0 || jobs > kMaxJobs) {
        r.display.message(ERROR, "invalid number of jobs '%s': give 1 to %u", value, kMaxJobs);
        ++r.errors;
    } else {
        r.params.jobs = jobs;
    }
}

void sReadServerUrl(OptionReading& r, const char* value) {
    // Only the empty value is refused; anything else is normalized by sServerUrl.
    if (*value) {
        r.params.server_url = sServerUrl(value);
    } else {
        r.display.message(ERROR, "invalid server URL ''");
        ++r.errors;
    }
}

// What each option of the parameter group does with its value ("" for one that takes none).
const struct {
    const char* option;
    void (*read)(OptionReading& r, const char* value);
} sParameterReaders[] = {
    {"--no-verify", [](OptionReading& r, const char*) { r.params.verify = false; }},
    {"--all", [](OptionReading& r, const char*) { r.params.all = true; }},
    {"--dry-run", [](OptionReading& r, const char*) { r.params.dry_run = true; }},
    {"--jobs", sReadJobs},
    {"--json", [](OptionReading& r, const char*) { r.params.json = true; }},
    {"-X", sReadLogMask},
    {"-Z", [](OptionReading& r, const char*) { r.params.commands.Set(CMD_OPTION_Z); }},
    {"-m",
     [](OptionReading& r, const char* value) {
         // True for any value starting with '1' or "true", so "10" and "trueish" count as true;
         // any other value is false and not refused.
         r.params.uei_bytes_load = value[0] == '1' || strncmp(value, "true", 4) == 0;
     }},
    {"-i", [](OptionReading& r, const char* value) { r.params.store_directory = value; }},
    {"-b", sReadBuild},
    {"-d", sReadSerial},
    {"-t", sReadTransport},
    {"-f", [](OptionReading& r, const char* value) { r.params.bird_file = value; }},
    {"-r", sReadRouterSerial},
    {"-s", [](OptionReading& r, const char* value) { r.params.serial_port = value; }},
    {"-o", sReadBaudRate},
    {"-e", [](OptionReading& r, const char*) { r.params.echo_bytes = true; }},
    {"-l", [](OptionReading& r, const char* value) { r.params.log_message = value; }},
    {"-k", [](OptionReading& r, const char* value) { r.params.log_file = value; }},
    {"-u", sReadServerUrl},
    {"-n", [](OptionReading& r, const char*) { r.params.flag_n = true; }},
};

// Match by exact text; an option without a reader here is ignored without any message.
void sReadParameter(OptionReading& r, const char* option, const char* value) {
    for (const auto& reader : sParameterReaders)
        if (strcmp(option, reader.option) == 0) return reader.read(r, value);
}

// The options of a many-module update fit only such an update.
int sFleetConflicts(UpdaterDisplayInterface& display, const Parameters& params) {
    // alone names the first fleet option given, in the order --all, a serial list, --dry-run,
    // --jobs. With none of them given there is nothing to check.
    const bool many = params.all || !params.serials.empty();
    const bool update = params.commands.IsSet(CMD_UPDATE);
    const char* alone = params.all                ? "--all"
                        : !params.serials.empty() ? "a list of serial numbers (-d A,B)"
                        : params.dry_run          ? "--dry-run"
                        : params.jobs             ? "--jobs"
                                                  : nullptr;
    if (!alone) return 0;
    // These options need -U, and no command but -U or -G may be set. Each check returns 1 at the
    // first conflict, and _get_params adds that to its error count.
    if (!update || params.commands.IsSet(CMD_ANY_COMMAND & ~(CMD_UPDATE | CMD_GET_FIRMWARE))) {
        display.message(ERROR, "%s is taken by -U (with -G) only", alone);
        return 1;
    }
    if (params.all && params.serial != 0) {
        display.message(ERROR, "--all and -d both name the modules; give one of them");
        return 1;
    }
    // -f is refused with a list, with --all or with --dry-run, but allowed with --jobs and a
    // single -d.
    if (!params.bird_file.empty() && (many || params.dry_run)) {
        display.message(ERROR, "-f names one file for one module; %s takes the store's builds",
                        alone);
        return 1;
    }
    if (params.transport == TRANSPORT_RECOVER) {
        display.message(ERROR, "%s does not go with -t RECOVER", alone);
        return 1;
    }
    // Example: "-U --dry-run" with no -d passes every earlier check and fails here.
    if (!many && params.serial == 0) {
        display.message(ERROR, "%s needs the modules: --all or -d", alone);
        return 1;
    }
    return 0;
}

// The name the program was run by, without its directory.
std::string sProgramName(int argc, char** argv) {
    if (argc <= 0 || !argv || !argv[0]) return "";
    const char* name = argv[0];
    for (const char* p = argv[0]; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    return name;
}

// Reads the options up to the first that asks for help: true when one does.
bool sReadOptions(OptionScanner& scanner, OptionReading& r) {
    ScanItem item;
    // A refusal does not stop reading, so every bad option is reported in one run. The first help
    // option ends reading, and the options after it are never looked at.
    while (scanner.Next(item)) {
        if (item.result != ScanResult::Found) {
            sRefuse(r.display, item);
            ++r.errors;
            continue;
        }
        const OptionEntry& entry = sOptions[item.index];
        if (entry.group == GROUP_HELP) return true;
        // A parameter found without a value gets "", so every reader may read value[0].
        if (entry.group == GROUP_COMMAND)
            sReadCommand(r, entry.text);
        else
            sReadParameter(r, entry.text, item.value ? item.value : "");
    }
    return false;
}

// argv[first] on are the words no option took: each is refused, with what it may have meant.
void sRefuseWords(OptionReading& r, int argc, char** argv, int first) {
    // scanner.FirstWord() is where the words no option took begin; each of them counts as one
    // error.
    for (int i = first; i < argc; ++i) {
        const std::string word = argv[i] ? argv[i] : "";
        r.display.message(ERROR, "unexpected '%s'%s", word.c_str(),
                          OptionSuggest_Hint(sMeantWord(word, r.params)).c_str());
        ++r.errors;
    }
}

void sLogArguments(const Parameters& params, int argc, char** argv) {
    Log::log(DEBUG_APP, "\nApplication parameters:[%s]\n", params.program_name.c_str());
    // argv is tested in the loop condition, so a null argv logs only the header.
    for (int i = 0; i < argc && argv; ++i)
        Log::log(DEBUG_APP, "\t[%s]\n", argv[i] ? argv[i] : "");
}

} // namespace

// Gives other code the same table the scanner uses, so positions match ScanItem.index.
std::span<const OptionEntry> _option_table() {
    return sOptions;
}

// 0 on any character that is not a hex digit and on empty text.
uint32_t _get_hex_arg(const char* text, char** end) {
    return sDigits(text, end, "0123456789ABCDEFabcdef", 16);
}

// 0 on any character that is not a decimal digit and on empty text.
uint32_t _get_int_arg(const char* text, char** end) {
    return sDigits(text, end, "0123456789", 10);
}

// Checks nothing and always returns 0.
int _validate_params(Parameters*) {
    return 0;
}

int _get_params(UpdaterDisplayInterface& display, int argc, char** argv, Parameters* params) {
    *params = Parameters{};
    // Parameters was just reset, so every field not set by an option keeps its default value.
    params->program_name = sProgramName(argc, argv);
    int errors = 0;
    OptionReading reading{display, *params, errors};
    OptionScanner scanner(argc, argv, sOptions, sizeof(sOptions) / sizeof(sOptions[0]));
    // After help, reading stops early: later words are not refused, the fleet options are not
    // checked and the arguments are not logged.
    if (sReadOptions(scanner, reading)) {
        params->commands.Set(CMD_HELP);
        params->show_full_usage = true;
        // A refused word before it still fails the run: help is no way round it.
        return errors ? 1 : 0;
    }
    sRefuseWords(reading, argc, argv, scanner.FirstWord());
    errors += sFleetConflicts(display, *params);
    sLogArguments(*params, argc, argv);
    // The arguments are logged before this return, so a failed run still leaves them in the debug
    // log.
    if (errors) return 1;
    return _validate_params(params);
}
