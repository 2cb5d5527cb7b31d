/*
 * Turns JSON text into SimModuleConfig values and builds the list of faults a module can be given
 * at run time. parseConfig parses the document and takes either its modules list or the document
 * itself as one module. Each item goes through sModule, which fills identity, front ends, link
 * faults, upgrade settings and behind members through the s* helpers, and then through
 * validateConfig. A key that is absent leaves the field's default or earlier value untouched, so
 * each helper writes only what the JSON names. Numbers go through jsonNumber or parseNumber, which
 * keep results within 32 bits; narrower fields then check their own limits.
 */
#include "SimConfig.h"

#include "OptionTable.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace vzsim {

// *value is written only when simcommon::ParseNumber accepts the text within the 0xFFFFFFFF limit.
bool parseNumber(const std::string& text, uint32_t* value) {
    uint64_t v = 0;
    if (!simcommon::ParseNumber(text, 0xFFFFFFFFu, v)) return false;
    *value = uint32_t(v);
    return true;
}

bool parseSerial(const std::string& text, uint32_t* value) {
    return simcommon::ParseHexWord(text, *value);
}

bool parseVersion(const std::string& text, uint32_t* word) {
    unsigned major, minor, patch;
    char tail;
    // The %c catches any character after the third number, so "1.2.3" scans 3 items, while
    // "1.2.3x" scans 4 and falls through to parseNumber.
    if (sscanf(text.c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail) == 3) {
        // Each part must fit one byte; "1.2.3" then packs to 0x2F010203, with the top byte fixed
        // at 0x2F.
        if (major > 255 || minor > 255 || patch > 255) return false;
        *word = 0x2F000000u | major << 16 | minor << 8 | patch;
        return true;
    }
    // Anything not in the three-part form, such as "0x10203" or "66051", is taken as the raw word.
    return parseNumber(text, word);
}

bool jsonNumber(const nlohmann::json& v, uint32_t* out) {
    // Non-negative integers are taken as they are; a negative integer matches no branch and fails.
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0)) {
        uint64_t n = v.get<uint64_t>();
        if (n > 0xFFFFFFFFull) return false;
        *out = uint32_t(n);
        return true;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Fractions are truncated, so 3.9 gives 3; anything outside 0 to 4294967295 fails.
        if (d < 0 || d > 4294967295.0) return false;
        *out = uint32_t(d);
        return true;
    }
    // A string such as "0x20" goes through parseNumber; booleans, null, arrays and objects fail.
    return v.is_string() && parseNumber(v.get<std::string>(), out);
}

namespace {

using nlohmann::json;

// Returns null for a missing key; callers test the pointer, and sText and sBool dereference it
// without a check.
const json* sGet(const json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// Leaves *out unchanged when the value is not a string, so a failed read keeps the earlier value.
bool sText(const json* v, std::string* out) {
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
}

bool sBool(const json* v, bool* out) {
    if (!v->is_boolean()) return false;
    *out = v->get<bool>();
    return true;
}

// Each key is optional and overwrites its field only when present, which lets sModule preset
// router for behind members before this runs. Errors use the comma form that sets *error and
// returns false; fields written before the failure stay written.
bool sIdentity(const json& o, ModuleIdentity* id, std::string* error) {
    if (!o.is_object()) return *error = "a module must be an object", false;
    uint32_t n;
    if (const json* v = sGet(o, "serial")) {
        // A serial given as text is read as hex and a JSON number as it is, so "1A" and 26 give
        // the same serial.
        bool ok = v->is_string() ? parseSerial(v->get<std::string>(), &n) : jsonNumber(*v, &n);
        if (!ok) return *error = "bad serial", false;
        id->serial = n;
    }
    struct {
        const char* key;
        uint8_t* field;
    } bytes[] = {{"model", &id->model}, {"address", &id->address}, {"router", &id->router}};
    for (auto& b : bytes)
        if (const json* v = sGet(o, b.key)) {
            // Byte fields accept 0 to 255; 256 fails with "bad model", "bad address" or "bad
            // router".
            if (!jsonNumber(*v, &n) || n > 255) return *error = std::string("bad ") + b.key, false;
            *b.field = uint8_t(n);
        }
    if (const json* v = sGet(o, "name"); v && !sText(v, &id->name))
        return *error = "bad name", false;
    if (const json* v = sGet(o, "version")) {
        bool ok = v->is_string() ? parseVersion(v->get<std::string>(), &n) : jsonNumber(*v, &n);
        if (!ok) return *error = "bad version", false;
        id->version = n;
    }
    struct {
        const char* key;
        uint32_t* field;
    } words[] = {{"build", &id->build}, {"hardwareVersion", &id->hardwareVersion}};
    for (auto& w : words)
        if (const json* v = sGet(o, w.key)) {
            // jsonNumber writes straight into the field and leaves it untouched when it fails.
            if (!jsonNumber(*v, w.field)) return *error = std::string("bad ") + w.key, false;
        }
    return true;
}

// Unlike the other sections, number entries that fail to parse are skipped rather than reported;
// only a non-array dropReplies or a non-boolean answerSync is an error. dropReplies is filled by
// insert, so a repeated number is kept once.
bool sFaults(const json& f, Faults* faults, std::string* error) {
    uint32_t n;
    if (const json* v = sGet(f, "dropReplies")) {
        if (!v->is_array()) return *error = "bad dropReplies", false;
        for (const json& item : *v)
            if (jsonNumber(item, &n)) faults->dropReplies.insert(n);
    }
    if (const json* v = sGet(f, "delayMs"); v && jsonNumber(*v, &n)) faults->delayMs = n;
    if (const json* v = sGet(f, "closeAfterReplies"); v && jsonNumber(*v, &n))
        faults->closeAfterReplies = n;
    if (const json* v = sGet(f, "noiseAtReply"); v && jsonNumber(*v, &n)) faults->noiseAtReply = n;
    if (const json* v = sGet(f, "answerSync"); v && !sBool(v, &faults->answerSync))
        return *error = "bad answerSync", false;
    return true;
}

bool sUpgrade(const json& u, UpgradeConfig* up, std::string* error) {
    uint32_t n;
    if (const json* v = sGet(u, "expect")) {
        // A file describing the images, or the description itself.
        bool ok = v->is_string() ? readExpectedImage(v->get<std::string>(), &up->expected, error)
                                 : parseExpectedImage(v->dump(), &up->expected, error);
        // The reader was handed error, so no message is added here.
        if (!ok) return false;
    }
    struct {
        const char* key;
        bool* field;
    } flags[] = {{"ueiData", &up->ueiData},
                 {"pooledPackets", &up->pooledPackets},
                 {"loaderKeepsLink", &up->loaderKeepsLink}};
    for (auto& flag : flags)
        if (const json* v = sGet(u, flag.key); v && !sBool(v, flag.field))
            return *error = std::string("bad ") + flag.key, false;
    if (const json* v = sGet(u, "chunkSize")) {
        // chunkSize must fit 16 bits: 65535 is kept and 65536 fails.
        if (!jsonNumber(*v, &n) || n > 65535) return *error = "bad chunkSize", false;
        up->chunkSize = uint16_t(n);
    }
    if (const json* v = sGet(u, "restartMs")) {
        if (!jsonNumber(*v, &up->restartMs)) return *error = "bad restartMs", false;
    }
    if (const json* f = sGet(u, "faults")) {
        UpgradeFaults& faults = up->faults;
        struct {
            const char* key;
            bool* field;
        } named[] = {{"wrongSumOnce", &faults.wrongSumOnce},
                     {"wrongCountOnce", &faults.wrongCountOnce},
                     {"wrongCountAlways", &faults.wrongCountAlways},
                     {"refusePrepare", &faults.refusePrepare},
                     {"zeroChunkSize", &faults.zeroChunkSize},
                     {"neverReturn", &faults.neverReturn},
                     {"ignoreReboot", &faults.ignoreReboot},
                     {"startsOld", &faults.startsOld}};
        for (auto& flag : named)
            if (const json* v = sGet(*f, flag.key); v && !sBool(v, flag.field))
                return *error = std::string("bad ") + flag.key, false;
        struct {
            const char* key;
            unsigned* field;
        } counted[] = {{"dropAfterChunks", &faults.dropAfterChunks},
                       {"awayAfterChunks", &faults.awayAfterChunks}};
        // As in sFaults, counts that are not numbers are skipped without an error.
        for (auto& c : counted)
            if (const json* v = sGet(*f, c.key); v && jsonNumber(*v, &n)) *c.field = n;
        if (const json* v = sGet(*f, "returnSerial")) {
            bool ok = v->is_string() ? parseSerial(v->get<std::string>(), &n) : jsonNumber(*v, &n);
            if (!ok) return *error = "bad returnSerial", false;
            faults.returnSerial = n;
        }
    }
    return true;
}

// The module's own identity is parsed first, because its address is what behind members take as
// their router.
bool sModule(const json& o, SimModuleConfig* m, std::string* error) {
    if (!sIdentity(o, &m->identity, error)) return false;
    uint32_t n;
    if (const json* v = sGet(o, "tcp")) {
        // Port 0 is accepted here; when the key is absent, tcpPort keeps its default.
        if (!jsonNumber(*v, &n) || n > 65535) return *error = "bad tcp port", false;
        m->tcpPort = int(n);
    }
    if (const json* v = sGet(o, "bind"); v && !sText(v, &m->bindAddress))
        return *error = "bad bind", false;
    if (const json* v = sGet(o, "pty"); v && !sText(v, &m->ptyPath))
        return *error = "bad pty", false;
    if (const json* v = sGet(o, "heartbeatMs")) {
        if (!jsonNumber(*v, &n)) return *error = "bad heartbeatMs", false;
        m->heartbeatMs = n;
    }
    if (const json* v = sGet(o, "streamRate")) {
        if (!jsonNumber(*v, &n)) return *error = "bad streamRate", false;
        m->streamRate = n;
    }
    if (const json* f = sGet(o, "faults"); f && !sFaults(*f, &m->faults, error)) return false;
    if (const json* u = sGet(o, "upgrade"); u && !sUpgrade(*u, &m->upgrade, error)) return false;
    if (const json* v = sGet(o, "behind")) {
        if (!v->is_array()) return *error = "behind must be a list", false;
        for (const json& item : *v) {
            ModuleIdentity id;
            // This is preset before sIdentity, so a member without its own router key points at
            // this module, and a router key in the member overrides it. Example: for a module at
            // address 4, a behind member lacking router gets router 4.
            id.router = m->identity.address;
            if (!sIdentity(item, &id, error)) return false;
            m->behind.push_back(id);
        }
    }
    return true;
}

} // namespace

// Stops at the first module that fails to parse or validate, and modules appended before it stay
// in *modules. An empty modules list succeeds with nothing added.
bool parseConfig(const std::string& text, std::vector<SimModuleConfig>* modules,
                 std::string* error) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        *error = e.what();
        return false;
    }
    std::vector<const json*> items;
    // Only an object with a modules key is read as a list of modules. Any other document,
    // including a top-level array, is taken as one module, and a non-object then fails in
    // sIdentity.
    if (const json* list = doc.is_object() ? sGet(doc, "modules") : nullptr) {
        if (!list->is_array()) return *error = "modules must be a list", false;
        for (const json& item : *list)
            items.push_back(&item);
    } else {
        items.push_back(&doc);
    }
    for (const json* item : items) {
        SimModuleConfig m;
        // Validation runs on each module right after it is parsed, so a bad address in the second
        // module is found only after the first has been appended.
        if (!sModule(*item, &m, error) || !validateConfig(m, error)) return false;
        modules->push_back(m);
    }
    return true;
}

bool validateConfig(const SimModuleConfig& m, std::string* error) {
    auto check = [&](const ModuleIdentity& id) {
        // Address 4 passes; 3 fails as odd and 0 fails as zero. Each behind member gets the same
        // check.
        if (id.address == 0 || (id.address & 1))
            return *error = "module address must be even and non-zero", false;
        if (id.serial == 0) return *error = "serial number must not be 0", false;
        return true;
    };
    if (!check(m.identity)) return false;
    for (const ModuleIdentity& id : m.behind)
        if (!check(id)) return false;
    return true;
}

// The drop-reply and no-sync callbacks capture module.faults by reference, so module must outlive
// the returned table. Link faults come first and the upgrade faults follow them.
std::vector<simcommon::Fault> moduleFaultTable(SimModuleConfig& module) {
    using simcommon::CountFault;
    Faults& f = module.faults;
    std::vector<simcommon::Fault> table = {
        CountFault("drop-reply", "N", "do not send the Nth reply", UINT32_MAX,
                   [&f](uint64_t n) { f.dropReplies.insert(unsigned(n)); }),
        CountFault("delay", "MS", "send every reply MS milliseconds late", f.delayMs),
        CountFault("close-after", "N", "drop the link after the Nth reply", f.closeAfterReplies),
        {"no-sync", "", "leave sync packets unanswered",
         [&f](const std::string&, std::string&) {
             // Ignores its argument and always succeeds; nothing in this table turns answering
             // back on.
             f.answerSync = false;
             return true;
         }},
    };
    // upgradeFaultTable is given module.upgrade.faults, the same struct sUpgrade fills from the
    // JSON.
    for (simcommon::Fault& upgrade : upgradeFaultTable(module.upgrade.faults))
        table.push_back(std::move(upgrade));
    return table;
}

} // namespace vzsim
