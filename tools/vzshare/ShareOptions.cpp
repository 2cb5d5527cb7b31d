/*
 * Turns vzshare's command line into a ShareOptions. The options are read from left to right. -h,
 * --help and --list only set flags, and each of the other four takes the next argument as its
 * value, so repeating an option keeps its last value. sSerial and sInterface check the values, and
 * for an unknown option OptionSuggest supplies a hint naming the closest known option. Once every
 * option has been read, --list is refused together with --serial or --packet-log.
 */
#include "ShareOptions.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>

#include "OptionSuggest.h"

const char* const kShareUsage =
    "Usage: vzshare [--serial HEX] [--interface ADDR] [--packet-log FILE] [--ready-file FILE]\n"
    "       vzshare --list [--interface ADDR]\n"
    "Shares one USB module with other programs and hosts until Ctrl+C (SIGINT) or\n"
    "SIGTERM, or lists the shared modules that can be found.\n"
    "  --serial HEX        the module to share (default: the first one found on USB)\n"
    "  --interface ADDR    IPv4 address of this host's interface to serve on and announce\n"
    "                      by beacons (any: the first one found); without it the module\n"
    "                      is shared on this host only (loopback, announced by multicast)\n"
    "  --packet-log FILE   append the packets of the sharing link to FILE\n"
    "  --ready-file FILE   once shared, write \"SERIAL ADDRESS PORT\" to FILE\n"
    "  --list              list shared modules: on this host, or with --interface seen\n"
    "                      on that interface's network\n"
    "  -h, --help          this text\n";

namespace {

// Accepts an optional 0x or 0X prefix followed by 1 to 8 hexadecimal digits, so "0x1A2B" gives
// 0x00001A2B.
bool sSerial(const std::string& text, uint32_t* serial) {
    std::string digits =
        text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 8) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long value = strtoul(digits.c_str(), &end, 16);
    // Zero is refused because a serial number of 0 already means "the first module found".
    if (*end || errno || value == 0) return false;
    *serial = (uint32_t)value;
    return true;
}

bool sInterface(const std::string& text, ShareOptions* options) {
    // Any --interface serves on a network unless the address given is loopback.
    options->localOnly = false;
    if (text == "any") {
        // An interface of 0 asks for the first interface found.
        options->interface = 0;
        return true;
    }
    in_addr address;
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
    options->interface = address.s_addr;
    // The loopback address keeps the module on this host.
    options->localOnly = address.s_addr == htonl(INADDR_LOOPBACK);
    return true;
}

} // namespace

bool ShareOptions_Parse(int argc, char** argv, ShareOptions* options, std::string* error) {
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            options->help = true;
            continue;
        }
        if (arg == "--list") {
            options->list = true;
            continue;
        }
        // Every option other than the flags takes the next argument; anything else is unknown.
        bool takesValue = arg == "--serial" || arg == "--interface" || arg == "--packet-log" ||
                          arg == "--ready-file";
        if (!takesValue) {
            *error = "unknown option '" + arg + "'" +
                     OptionSuggest_Hint(
                         OptionSuggest_Closest(arg, {"--serial", "--interface", "--packet-log",
                                                     "--ready-file", "--list", "--help"}));
            return false;
        }
        if (i + 1 >= argc) {
            *error = arg + " needs a value";
            return false;
        }
        std::string value = argv[++i];
        if (arg == "--serial" && !sSerial(value, &options->serial)) {
            *error = "not a serial number: " + value + " (up to 8 hexadecimal digits, not 0)";
            return false;
        }
        if (arg == "--interface" && !sInterface(value, options)) {
            *error = "not an IPv4 address: " + value;
            return false;
        }
        if (arg == "--packet-log") options->packetLog = value;
        if (arg == "--ready-file") options->readyFile = value;
    }
    // Checked after the loop, so the order in which --list and the other options appear does not
    // matter.
    if (options->list && (options->serial || !options->packetLog.empty())) {
        *error = "--list takes only --interface";
        return false;
    }
    return true;
}
