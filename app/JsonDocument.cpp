/*
 * Builds the JSON values for the --json document from the same records the text listings use. Each
 * builder returns an array with one element per input record, so an empty input gives []. Fields
 * appear in the order they are assigned, which ordered_json keeps. Unknown values are written as
 * null rather than left out, except for fields added only in one case: address and port, error,
 * and file.
 */
#include "JsonDocument.h"

#include <cstdio>
#include <cstring>

#include "BuildNumber.h"
#include "aDefs.h"

// Same eight-digit upper-case hex as the listings: 255 gives "000000FF".
std::string _json_serial(uint32_t serial) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", serial);
    return text;
}

namespace {

// nullptr for any transport not named here, which sModule writes as null.
const char* sTransport(uint32_t type) {
    switch (type) {
    case USB:
        return "USB";
    case TCPIP:
        return "TCPIP";
    case SERIAL:
        return "SERIAL";
    case AETHER:
        return "AETHER";
    default:
        return nullptr;
    }
}

// One module's object. When device.error is set, version, build and name are null and an extra
// "error" field holds the error's description; serial, transport, address, port and the other link
// fields are still filled.
JsonDocument sModule(const DeviceInfo& device) {
    const linkSpec& lspec = device.spec;
    JsonDocument module;
    module["serial"] = _json_serial(lspec.serialNumber);
    const char* transport = sTransport(lspec.type);
    module["transport"] = transport ? JsonDocument(transport) : JsonDocument(nullptr);
    if (lspec.type == TCPIP) {
        uint8_t ip[4];
        memcpy(ip, &lspec.ipAddress, sizeof(ip)); // stored in network order
        char address[16];
        snprintf(address, sizeof(address), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        module["address"] = address;
        module["port"] = lspec.ipPort;
    }
    module["module"] = lspec.module;
    module["router"] = lspec.router;
    module["model"] = aDefs_GetModelName(lspec.model);
    // A module that could not be read has no version, build or name to trust.
    if (device.error != aErrNone) {
        module["version"] = nullptr;
        module["build"] = nullptr;
        module["name"] = nullptr;
        module["error"] = aError_GetErrorDescription(device.error);
        return module;
    }
    // 48 bytes fit three 10-digit numbers, two dots and the terminator.
    char version[48];
    snprintf(version, sizeof(version), "%u.%u.%u", device.version_major, device.version_minor,
             device.version_patch);
    module["version"] = version;
    module["build"] = device.build_number;
    module["name"] = device.device_name;
    return module;
}

} // namespace

JsonDocument _json_modules(const std::vector<DeviceInfo>& list) {
    JsonDocument modules = JsonDocument::array();
    for (const DeviceInfo& device : list)
        modules.push_back(sModule(device));
    return modules;
}

JsonDocument _json_builds(const BuildList& builds,
                          const std::map<std::string, std::string>* files) {
    JsonDocument list = JsonDocument::array();
    // Builds_Newest_First sets the order; each key is the store entry's text.
    for (const auto& [text, version] : Builds_Newest_First(builds)) {
        JsonDocument entry;
        // A store entry not named by a build number keeps its name.
        uint32_t build = 0;
        entry["build"] = ParseBuildNumber(text, build) ? JsonDocument(build) : JsonDocument(text);
        // An empty version string is written as null.
        entry["version"] = version.empty() ? JsonDocument(nullptr) : JsonDocument(version);
        // The "file" field exists only when a file map was passed, and is null for a build the map
        // does not list.
        if (files) {
            const auto file = files->find(text);
            entry["file"] =
                file != files->end() ? JsonDocument(file->second) : JsonDocument(nullptr);
        }
        list.push_back(entry);
    }
    return list;
}

JsonDocument _json_fingerprint(const Fingerprint& fingerprint) {
    JsonDocument words = JsonDocument::array();
    for (uint32_t word : fingerprint.words)
        words.push_back(_json_serial(word));
    return words;
}

// A zero build before or after is written as null; seconds is copied as given.
JsonDocument _json_fleet(const std::vector<FleetEntry>& entries) {
    JsonDocument list = JsonDocument::array();
    for (const FleetEntry& entry : entries) {
        const auto known = [](uint32_t value) {
            return value ? JsonDocument(value) : JsonDocument(nullptr);
        };
        const bool failed = entry.result == FleetResult::Failed;
        // Any result other than the three named ones is written as "failed"; cause is filled only
        // when the result is Failed.
        const char* result = entry.result == FleetResult::Updated       ? "updated"
                             : entry.result == FleetResult::UpToDate    ? "up to date"
                             : entry.result == FleetResult::WouldUpdate ? "would update"
                                                                        : "failed";
        // object() makes the item a JSON object even before its first field is set.
        JsonDocument item = JsonDocument::object();
        item["serial"] = _json_serial(entry.serial);
        item["model"] = entry.model.empty() ? JsonDocument(nullptr) : JsonDocument(entry.model);
        item["build_before"] = known(entry.buildBefore);
        item["build_after"] = known(entry.buildAfter);
        item["result"] = result;
        item["cause"] = failed ? JsonDocument(entry.cause) : JsonDocument(nullptr);
        item["seconds"] = entry.seconds;
        list.push_back(item);
    }
    return list;
}

// from lets a caller skip errors shown before a given step. A line starting with "Reason: "
// directly after the chosen error is joined to it: "Could not find updater directory at X" then
// "Reason: Permission denied" gives "Could not find updater directory at X: Permission denied". A
// from at or past the end gives "".
std::string _json_error(const std::vector<std::string>& errors, size_t from) {
    if (from >= errors.size()) return "";
    std::string error = errors[from];
    const std::string reason = "Reason: ";
    // rfind from position 0 can only match at the start, so this is a prefix test.
    if (from + 1 < errors.size() && errors[from + 1].rfind(reason, 0) == 0)
        error += ": " + errors[from + 1].substr(reason.size());
    return error;
}

// Indent -1 gives one line without newlines; ensure_ascii false keeps UTF-8 as it is, and the
// replace handler puts U+FFFD in place of invalid bytes instead of throwing.
std::string _json_text(const JsonDocument& document) {
    return document.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}
