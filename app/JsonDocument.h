// The pieces of the --json document: the same data the listings draw, as JSON
// values with the field names the manual gives.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "BuildList.h"
#include "DeviceInfo.h"
#include "Fleet.h"
#include "Fingerprint.h"

// Fields keep the order they were added in, as the manual lists them.
using JsonDocument = nlohmann::ordered_json;

// "40F5849A": serial numbers as the listings write them.
std::string _json_serial(uint32_t serial);
// [{"serial", "transport", "address", "port", "module", "router", "model", "version",
// "build", "name"}, ...]; "address" and "port" for TCP/IP modules only.
JsonDocument _json_modules(const std::vector<DeviceInfo>& list);
// [{"build", "version"}, ...] newest first, as the listing; with "file" when files
// name where each build is kept.
JsonDocument _json_builds(const BuildList& builds,
                          const std::map<std::string, std::string>* files = nullptr);
// ["1A2B3C4D", ...]: the four words in the order the listing shows them.
JsonDocument _json_fingerprint(const Fingerprint& fingerprint);
// [{"serial", "model", "build_before", "build_after", "result", "cause", "seconds"}, ...]:
// a many-module update, one entry per module; "result" is "updated", "up to date",
// "would update" or "failed"; "cause" is null unless it failed.
JsonDocument _json_fleet(const std::vector<FleetEntry>& entries);
// What failed, for the "error" field: the first error line shown from `from` on,
// with the reason line right after it joined by ": "; "" when none was shown.
std::string _json_error(const std::vector<std::string>& errors, size_t from = 0);
// The document as one line; text that is no UTF-8 (a module's name) is replaced, not refused.
std::string _json_text(const JsonDocument& document);
