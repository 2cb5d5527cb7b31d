/*
 * Answers one update-server query, given as a key/value map, with a ServiceReply whose text body
 * starts with an "ok" line or is a single "error <why>" line. UpdateService_Handle first decides
 * whether the switched fault applies to this request's op. It answers the faults that need no
 * catalogue on the spot; otherwise it asks sAnswer for the body, then bends that body or sets the
 * reply's timing fields for the remaining faults. sAnswer tries a canned reply first, then "hi"
 * and "fix", which need no known device, and only then the device-bound ops. Fault_Table returns
 * command-line entries that fill the FaultSwitch, which UpdateService_Handle reads later.
 */
#include "UpdateService.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Standard padded base64. Each full 3-byte group becomes 4 characters, and a tail of 1 or 2 bytes
// gives "xx==" or "xxx=". For example, 4 bytes give 4 characters for the first three and "xx=="
// for the last, 8 in all.
std::string sBase64(const std::string& bytes) {
    static const char* alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // The test `i + 2 < size` stops before an incomplete group, so `rest` below is 0, 1 or 2.
    for (; i + 2 < bytes.size(); i += 3) {
        uint32_t g = (uint8_t)bytes[i] << 16 | (uint8_t)bytes[i + 1] << 8 | (uint8_t)bytes[i + 2];
        out += alphabet[g >> 18];
        out += alphabet[(g >> 12) & 63];
        out += alphabet[(g >> 6) & 63];
        out += alphabet[g & 63];
    }
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        // A missing second byte counts as zero, so the last sextet that is used is still correct.
        uint32_t g = (uint8_t)bytes[i] << 16 | (rest > 1 ? (uint8_t)bytes[i + 1] << 8 : 0);
        out += alphabet[g >> 18];
        out += alphabet[(g >> 12) & 63];
        out += rest > 1 ? alphabet[(g >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An absent key reads as empty, which the callers then treat as an unknown op, no serial number or
// a bad build.
std::string sGet(const std::map<std::string, std::string>& query, const char* key) {
    auto it = query.find(key);
    return it == query.end() ? "" : it->second;
}

std::string sRefuse(const std::string& why) {
    return "error " + why + "\n";
}

std::string sBuild(const BuildCatalogue& catalogue, const std::string& serial,
                   const std::string& bld, Fault fault) {
    // Only text of 1 to 10 decimal digits reaches std::stoul, and anything else is refused as "bad
    // build".
    if (bld.empty() || bld.size() > 10 || bld.find_first_not_of("0123456789") != std::string::npos)
        return sRefuse("bad build");
    // The build file is read whole as binary. A missing or unreadable file gives "unknown build".
    std::ifstream file(catalogue.BuildPath(serial, (uint32_t)std::stoul(bld)), std::ios::binary);
    if (!file) return sRefuse("unknown build");
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Halving the raw bytes before encoding keeps the text valid base64, just of a shorter build.
    // An odd size rounds down, so 7 bytes become 3.
    if (fault == Fault::Truncate) bytes.resize(bytes.size() / 2);
    std::string text = sBase64(bytes);
    // '*' is outside the alphabet. A text under 8 characters (at most 3 bytes encoded) is left
    // intact.
    if (fault == Fault::BadBase64 && text.size() >= 8) text[text.size() / 2] = '*';
    return "ok\n" + text + "\n";
}

std::string sAnswer(const BuildCatalogue& catalogue,
                    const std::map<std::string, std::string>& query, Fault fault) {
    std::string op = sGet(query, "op");
    std::string serial = BuildCatalogue::SerialText(sGet(query, "sn"));
    std::string canned;
    // A canned file wins over everything, even over "hi", "fix" or an unknown op. `serial` may be
    // empty here when "sn" was missing or not a serial number.
    if (catalogue.CannedReply(serial, op, canned)) return canned;
    if (op == "hi") return "ok\n";
    if (op == "fix") {
        uint32_t sn = 0, build = 0;
        if (!catalogue.Recovery(sGet(query, "fp"), sn, build))
            return sRefuse("unknown fingerprint");
        char text[64];
        // The reply is three lines: "ok", the serial number as 8 upper-case hex digits, and the
        // build in decimal. 64 bytes hold the longest one.
        snprintf(text, sizeof(text), "ok\n%08X\n%u\n", sn, build);
        return text;
    }
    // An unknown op is refused before the device check, so a bad op for an unknown device reads
    // "unknown request".
    if (op != "qu" && op != "bird" && op != "builds" && op != "ent_jwt")
        return sRefuse("unknown request");
    if (!catalogue.HasDevice(serial)) return sRefuse("unknown device");
    if (op == "qu") {
        uint32_t latest = catalogue.Latest(serial);
        // Latest gives 0 when the device has no build, so 0 is never offered as a build.
        if (latest == 0) return sRefuse("no build");
        return "ok\n" + std::to_string(latest) + "\n" + catalogue.FirmwareId(serial) + "\n";
    }
    if (op == "bird") return sBuild(catalogue, serial, sGet(query, "bld"), fault);
    if (op == "builds") {
        std::string body = "ok\n";
        // The body is one line per build, "<build>;<version>", in the order Builds returns them.
        for (uint32_t build : catalogue.Builds(serial))
            body += std::to_string(build) + ";" + catalogue.Version(serial, build) + "\n";
        return body;
    }
    // Only "ent_jwt" is left at this point.
    return "ok\n" + catalogue.Token(serial) + "\n";
}

} // namespace

// Each entry's setter refuses once any fault is set, so naming a second fault on the command line
// fails. Timed faults demand 1 to 600000 ms; untimed ones store a delay of 0.
std::vector<simcommon::Fault> Fault_Table(FaultSwitch& faults) {
    // kind, or kind with its milliseconds.
    auto play = [&faults](Fault kind, bool timed) {
        return [&faults, kind, timed](const std::string& text, std::string& why) {
            if (faults.fault != Fault::None) {
                why = "the server plays one fault at a time";
                return false;
            }
            uint64_t ms = 0;
            if (timed && (!simcommon::ParseNumber(text, 600000, ms) || ms == 0)) {
                why = "not a number of milliseconds from 1 to 600000";
                return false;
            }
            faults.fault = kind;
            faults.delay_ms = int(ms);
            return true;
        };
    };
    return {
        {"404", "", "answer 404", play(Fault::Status404, false)},
        {"500", "", "answer 500", play(Fault::Status500, false)},
        {"no-ok", "", "the first line is not \"ok\"", play(Fault::NoOk, false)},
        {"missing-lines", "", "only the \"ok\" line", play(Fault::MissingLines, false)},
        {"slow", "MS", "wait MS milliseconds before the reply", play(Fault::Slow, true)},
        {"stall", "MS", "half the body, a pause of MS milliseconds, the rest",
         play(Fault::Stall, true)},
        {"truncate", "", "a build's first half only", play(Fault::Truncate, false)},
        {"bad-base64", "", "a build's text with a character outside the alphabet",
         play(Fault::BadBase64, false)},
        {"endless", "", "the reply, then filler bytes as fast as they go, never ending",
         play(Fault::Endless, false)},
        {"trickle", "MS",
         "the reply one byte every MS milliseconds, then filler the\nsame way, never ending",
         play(Fault::Trickle, true)},
    };
}

ServiceReply UpdateService_Handle(const BuildCatalogue& catalogue,
                                  const std::map<std::string, std::string>& query,
                                  const FaultSwitch& faults) {
    ServiceReply reply;
    // An empty op in the switch means the fault hits every request; otherwise only requests with
    // that op get it.
    bool hit = faults.op.empty() || faults.op == sGet(query, "op");
    Fault fault = hit ? faults.fault : Fault::None;
    // These three replies never consult the catalogue, so they do not depend on the request's
    // other parameters.
    switch (fault) {
    case Fault::Status404:
        reply.status = 404;
        reply.body = "not found\n";
        return reply;
    case Fault::Status500:
        reply.status = 500;
        reply.body = "server error\n";
        return reply;
    case Fault::MissingLines:
        reply.body = "ok\n";
        return reply;
    default:
        break;
    }
    reply.body = sAnswer(catalogue, query, fault);
    // Everything after the first line is kept. For example, "ok\n5\nstd\n" becomes
    // "nok\n5\nstd\n", and a body with no newline becomes just "nok\n".
    if (fault == Fault::NoOk) {
        size_t eol = reply.body.find('\n');
        reply.body = "nok" + (eol == std::string::npos ? "\n" : reply.body.substr(eol));
    }
    // The timing faults leave the body as it is and only set the field that the HTTP layer acts
    // on.
    if (fault == Fault::Slow) reply.delay_ms = faults.delay_ms;
    if (fault == Fault::Stall) reply.stall_ms = faults.delay_ms;
    if (fault == Fault::Endless) reply.endless = true;
    if (fault == Fault::Trickle) reply.trickle_ms = faults.delay_ms;
    return reply;
}
