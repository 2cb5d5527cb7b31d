// Entry point: scan the command line, then run the fixed command sequence.
#include <cstdio>
#include <unistd.h>
#include <map>
#include <string>

#include "BuildNumber.h"
#include "BuildPath.h"
#include "CLI_Display.h"
#include "CheckBird.h"
#include "CommandLine.h"
#include "Fleet.h"
#include "FleetView.h"
#include "JsonDocument.h"
#include "Listings.h"
#include "Log.h"
#include "Parameters.h"
#include "PermissionHint.h"
#include "UpdateInterrupt.h"
#include "Updater.h"
#include "UpdaterStore.h"
#include "Usage.h"
#include "aDirectory.h"
#include "aUpgrade.h"
#include "aTime.h"

namespace {

const auto INFO = UpdaterDisplayInterface::LEVEL_INFO;
const auto ERROR = UpdaterDisplayInterface::LEVEL_ERROR;

// 128 + SIGINT, as a shell reports a run that Ctrl+C ended.
constexpr int kInterruptedStatus = 130;

// Resolves and creates the store directory; false when the run must end.
bool sStoreDirectory(UpdaterDisplayInterface& display, Parameters& params) {
    // With no store given, the base is a fixed dot directory under the home directory. A home
    // lookup failure is only logged at debug level, so the run ends with status 1 and no message.
    if (params.store_directory.empty()) {
        char home[2048];
        const aErr err = aDirectory_GetHomeDirectory(home, sizeof(home));
        if (err != aErrNone) {
            Log::log(DEBUG_APP, "Updater: aDirectory_GetHomeDirectory() failed with error %d\n",
                     static_cast<int>(err));
            return false;
        }
        params.home_directory = home;
        params.store_directory = BuildPath(home, ".vazizori");
    }
    // The updater entry is joined on in both cases, so a store S given by the user becomes
    // BuildPath(S, "updater").
    params.store_directory = BuildPath(params.store_directory, "updater");
    if (aDirectory_Ensure(params.store_directory.c_str(), 0755) != aErrNone) {
        // The error line and the "Reason: " line that follows are the pair that _json_error joins
        // into one "error" text.
        display.message(ERROR, "Could not find updater directory at %s",
                        params.store_directory.c_str());
        display.message(ERROR, "Reason: %s",
                        UpdaterStore::WhyNotCreated(params.store_directory).c_str());
        return false;
    }
    return true;
}

// A listing asked for without the serial number it needs.
int sMissingSerial(UpdaterDisplayInterface& display, const char* text) {
    // Always returns 1, after the message and the short usage.
    display.message(ERROR, "%s", text);
    _display_usage(false, false);
    return 1;
}

// An update of several modules (or a dry run): every one found, or those named.
int sRunFleet(UpdaterDisplayInterface& display, const Parameters& params, JsonDocument& doc) {
    FleetOptions options;
    options.serials = params.serials;
    // A -d list wins; otherwise a single -d serial becomes a one-item list; with neither, the list
    // stays empty.
    if (options.serials.empty() && params.serial != 0) options.serials = {params.serial};
    // Without an explicit transport, the fleet options keep their own default.
    if (params.transport_given) options.transport = static_cast<linkType>(params.transport);
    options.router = params.router_serial;
    // The parse result is ignored, so build text that does not parse leaves options.build as it
    // was.
    if (!params.build.empty()) ParseBuildNumber(params.build, options.build);
    options.download = params.commands.IsSet(CMD_GET_FIRMWARE);
    options.dryRun = params.dry_run;
    options.jobs = params.jobs;
    options.verify = params.verify;
    options.ueiBytes = params.uei_bytes_load;
    options.overrideModelCheck = params.override_model_check;
    options.serverUrl = params.server_url;
    options.storeDirectory = params.store_directory;
    // Under --json standard output is the document's alone.
    FILE* lines = params.json ? stderr : stdout;
    // Terminal mode is judged on the stream the lines go to, so under --json a terminal on stderr
    // still gets the redrawn block.
    FleetView view(isatty(fileno(lines)) == 1, lines);
    const std::vector<FleetEntry> entries = Fleet_Update(options, display, view);
    // Set before the empty check, so a run that found no modules still records "modules": [].
    doc["modules"] = _json_fleet(entries);
    if (entries.empty()) {
        display.message(ERROR, "No modules found");
        return 1;
    }
    if (!params.json) FleetView::PrintSummary(entries);
    bool allWell = true;
    // Any entry that is Pending or Failed makes the status 1.
    for (const FleetEntry& entry : entries)
        allWell = allWell &&
                  (entry.result == FleetResult::Updated || entry.result == FleetResult::UpToDate ||
                   entry.result == FleetResult::WouldUpdate);
    // An interrupt gives 130 even when every entry ended well.
    if (UpdateInterrupt::Count() > 0) return kInterruptedStatus;
    return allWell ? 0 : 1;
}

// The -U fields of the document: what the update found out and how it ended.
void sUpdateFields(JsonDocument& doc, const UpdateOutcome& outcome, bool done,
                   const std::string& cause, double seconds) {
    // Zero means unknown and is written as null.
    const auto known = [](uint32_t value) {
        return value ? JsonDocument(value) : JsonDocument(nullptr);
    };
    doc["result"] = done ? "updated" : "failed";
    doc["build"] = known(outcome.build);
    doc["build_before"] = known(outcome.build_before);
    doc["build_after"] = known(outcome.build_after);
    doc["version_after"] =
        outcome.version_after.empty() ? JsonDocument(nullptr) : JsonDocument(outcome.version_after);
    // cause is the joined error text, and is set only for a failed update.
    doc["cause"] = done ? JsonDocument(nullptr) : JsonDocument(cause);
    doc["seconds"] = seconds;
}

// One run's command line, display, document and engine, as the steps share them.
struct Run {
    // The fields are references only; every referent lives in main or sRun for the whole run.
    CLI_Display& display;
    Parameters& params;
    JsonDocument& doc;
    Updater& updater;
};

// What a step leaves: the run ends with status when ends is set, else goes on.
struct StepResult {
    // When ends is false, this status lasts only until a later step replaces it.
    int status;
    bool ends;
};

StepResult sFingerprint(Run& run) {
    const Parameters& params = run.params;
    // Without a port, the run ends at once.
    if (params.serial_port.empty()) {
        run.display.message(ERROR, "Must specify the serial port used for connecting");
        return {1, true};
    }
    run.doc["port"] = params.serial_port;
    Fingerprint fingerprint;
    if (!run.updater.Get_Fingerprint(fingerprint, params.serial_port, UPGRADE_DEFAULT_SERIAL,
                                     params.bird_file, params.baud_rate, true)) {
        run.display.message(ERROR, "Got no response from chip");
        run.doc["chip"] = nullptr;
        run.doc["fingerprint"] = nullptr;
        // A failure does not end the run: later steps still run, and the last step's status
        // replaces this 1.
        return {1, false};
    }
    if (!params.json) _display_fingerprint(run.display, fingerprint);
    // Chip_Kind 2 is written as "lpc", every other kind as "imx".
    run.doc["chip"] = run.updater.Chip_Kind() == 2 ? "lpc" : "imx";
    run.doc["fingerprint"] = _json_fingerprint(fingerprint);
    return {0, false};
}

StepResult sGetFirmware(Run& run) {
    Parameters& params = run.params;
    UpdaterDisplayInterface& display = run.display;
    // Ends the run, because -G needs one module.
    if (params.serial == 0) {
        display.message(ERROR, "-G must specify a specific device via -d");
        display.message(ERROR, "--help for usage information");
        return {1, true};
    }
    display.message(INFO, "Retrieving firmware for device with serial number %08X", params.serial);
    if (params.build.empty()) {
        display.message(INFO, "No build specified");
        display.message(INFO, "Using Latest build");
    } else {
        display.message(INFO, "Retrieving firmware build %s", params.build.c_str());
    }
    const FetchedBuild fetched = run.updater.Fetch_Build(params.serial, params.build,
                                                         params.override_model_check, false, true);
    run.doc["serial"] = _json_serial(params.serial);
    run.doc["build"] = fetched.build ? JsonDocument(fetched.build) : JsonDocument(nullptr);
    // build and file are null together when the fetch returned build 0.
    run.doc["file"] = fetched.build ? JsonDocument(fetched.file) : JsonDocument(nullptr);
    // A failed fetch leaves params.build unchanged and lets later steps run.
    if (fetched.build == 0) return {1, false};
    // -G -U: the update takes exactly the build just retrieved.
    params.build = std::to_string(fetched.build);
    return {0, false};
}

StepResult sDiscover(Run& run) {
    const Parameters& params = run.params;
    // kind is 0 when no transport was given or the recover transport was, which leaves the choice
    // to the discovery call.
    const uint32_t kind =
        params.transport_given && params.transport != TRANSPORT_RECOVER ? params.transport : 0;
    std::vector<DeviceInfo> devices;
    linkType shown;
    bool probed = true;
    if (params.router_serial == 0) {
        run.display.message(INFO, "Searching for Vuviridor devices");
        // Local discovery falls back to type 1; network discovery gets kind as it is, 0 included.
        shown = static_cast<linkType>(kind ? kind : 1);
        devices = run.updater.Discover_Devices(shown);
    } else {
        run.display.message(INFO, "Searching for Vuviridor Network devices connected to %08X",
                            params.router_serial);
        shown = static_cast<linkType>(kind);
        devices = run.updater.Discover_QBNetwork_Devices(params.router_serial, shown, &probed);
        run.doc["router"] = _json_serial(params.router_serial);
    }
    if (!params.json) _display_device_list(run.display, devices, shown);
    run.doc["modules"] = _json_modules(devices);
    // Discovery always ends the run, so an update asked for with it never starts. Only network
    // discovery can clear probed and so give status 1.
    return {probed ? 0 : 1, true};
}

StepResult sUpdate(Run& run) {
    const Parameters& params = run.params;
    Updater& updater = run.updater;
    // The command line let only a valid build number through; none named is 0.
    uint32_t build = 0;
    if (!params.build.empty()) ParseBuildNumber(params.build, build);
    updater.Set_UEIBytes_Load(params.uei_bytes_load);
    updater.Set_Verify(params.verify);
    UpdateOutcome outcome;
    // Asking the module its build before costs a request: only for the document.
    if (params.json) updater.Set_Outcome(&outcome);
    // The cause built below skips any error shown before this point.
    const size_t errorsBefore = run.display.errors_shown().size();
    const uint64_t start = aTime_GetMonotonicMS();
    bool done;
    int interrupted = 0;
    // The recover path records the port, and the serial only when one was given; the serial may be
    // 0 here.
    if (params.transport == TRANSPORT_RECOVER) {
        run.doc["port"] = params.serial_port;
        run.doc["serial"] =
            params.serial ? JsonDocument(_json_serial(params.serial)) : JsonDocument(nullptr);
        done = updater.Recover_Firmware(params.serial_port, build, params.baud_rate, params.serial,
                                        params.bird_file, params.override_model_check);
        // A chip started before the Ctrl+C was seen is recovered all the same.
        if (!done && UpdateInterrupt::Count() > 0) interrupted = kInterruptedStatus;
    } else {
        // Outside recovery a serial is required; without one the run ends before any update field
        // is written.
        if (params.serial == 0) {
            run.display.message(ERROR, "Must specify the specific device to be updated");
            return {1, true};
        }
        run.doc["serial"] = _json_serial(params.serial);
        done =
            updater.Update_Firmware(params.serial, build, params.bird_file, params.module_address,
                                    params.router_serial, params.override_model_check);
        // Here any interrupt counts, even when the update finished.
        if (UpdateInterrupt::Count() > 0) interrupted = kInterruptedStatus;
    }
    // Cleared so the engine no longer points at outcome, which goes out of scope when this step
    // returns.
    updater.Set_Outcome(nullptr);
    sUpdateFields(run.doc, outcome, done, _json_error(run.display.errors_shown(), errorsBefore),
                  (double)(aTime_GetMonotonicMS() - start) / 1000.0);
    // The interrupt status takes precedence over done.
    if (interrupted) return {interrupted, true};
    return {done ? 0 : 1, true};
}

StepResult sListBuilds(Run& run) {
    const uint32_t serial = run.params.serial;
    if (serial == 0)
        return {sMissingSerial(run.display,
                               "Error must supply a serial number for the List Builds command"),
                true};
    bool answered = false;
    // answered says whether the request got a reply; without one, the list is still shown and
    // recorded, and the status is 1.
    const BuildList builds = run.updater.Get_BuildList(serial, &answered);
    if (!run.params.json) _display_builds(run.display, builds, serial);
    run.doc["serial"] = _json_serial(serial);
    run.doc["builds"] = _json_builds(builds);
    return {answered ? 0 : 1, true};
}

StepResult sListLocalBuilds(Run& run) {
    const uint32_t serial = run.params.serial;
    if (serial == 0)
        return {
            sMissingSerial(run.display,
                           "Error must supply a serial number for the List Local Builds command"),
            true};
    std::map<std::string, std::string> files;
    // The local listing has no failure status and always gives 0; files maps each build's text to
    // where it is kept.
    const BuildList builds = run.updater.Get_BuildListLocal(serial, &files);
    if (!run.params.json) _display_builds(run.display, builds, serial);
    run.doc["serial"] = _json_serial(serial);
    run.doc["builds"] = _json_builds(builds, &files);
    return {0, true};
}

StepResult sGetJwt(Run& run) {
    const uint32_t serial = run.params.serial;
    if (serial == 0)
        return {sMissingSerial(run.display,
                               "Error must supply a serial number for the Get JWT command"),
                true};
    bool answered = false;
    const std::string token = run.updater.Get_JWT(serial, &answered);
    if (!run.params.json) _display_jwt(run.display, token);
    run.doc["serial"] = _json_serial(serial);
    // The document holds null when no answer came, while the text form prints whatever string came
    // back.
    run.doc["token"] = answered ? JsonDocument(token) : JsonDocument(nullptr);
    return {answered ? 0 : 1, true};
}

// The commands in the order they run; the first that ends the run gives its status.
const struct {
    // The bit in Parameters::commands that selects this step.
    uint32_t command;
    StepResult (*step)(Run&);
} kSteps[] = {
    {CMD_FINGERPRINT, sFingerprint}, {CMD_GET_FIRMWARE, sGetFirmware},
    {CMD_DISCOVER, sDiscover},       {CMD_UPDATE, sUpdate},
    {CMD_LIST_BUILDS, sListBuilds},  {CMD_LIST_LOCAL_BUILDS, sListLocalBuilds},
    {CMD_GET_JWT, sGetJwt},
};

// Only the bird-file check runs before the store is resolved, and the fleet path returns before an
// Updater is made. Otherwise steps run in kSteps order, each seeing params as earlier steps left
// them: sGetFirmware sets the build that sUpdate then uses.
int sRun(CLI_Display& display, Parameters& params, JsonDocument& doc) {
    // The check needs no store; a bad file stops any command after it.
    if (params.commands.IsSet(CMD_CHECK_BIRD)) {
        if (_check_bird_file(display, params.bird_file) != 0) return 1;
        // With no other command bit set, a passing check alone ends the run with 0.
        if (!params.commands.IsSet(CMD_ANY_COMMAND & ~CMD_CHECK_BIRD)) return 0;
    }
    if (!sStoreDirectory(display, params)) return 1;

    // Several modules, or a dry run: the fleet gets and updates on its own.
    if (params.commands.IsSet(CMD_UPDATE) &&
        (params.all || !params.serials.empty() || params.dry_run))
        return sRunFleet(display, params, doc);

    Updater updater(params.server_url.c_str(), params.store_directory.c_str(), display);
    Run run{display, params, doc, updater};
    int status = 0;
    for (const auto& step : kSteps) {
        if (!params.commands.IsSet(step.command)) continue;
        const StepResult result = step.step(run);
        // Each step that runs overwrites status, so when none ends the run the last one decides; a
        // command bit with no step, such as CMD_OPTION_Z, leaves 0.
        status = result.status;
        if (result.ends) return status;
    }
    return status;
}

// The run's one document on stdout; a failed run says why in "error".
void sPrintDocument(const CLI_Display& display, JsonDocument& doc, int status) {
    // "error" is added only to a failed run, and is "" when no error line was shown.
    if (status != 0) doc["error"] = _json_error(display.errors_shown());
    const std::string text = _json_text(doc);
    // fputs adds no newline, hence the separate fputc.
    fputs(text.c_str(), stdout);
    fputc('\n', stdout);
}

} // namespace

int main(int argc, char** argv) {
    // Set before anything else runs, so Log lines stay off stdout.
    Log::SetOutput(stderr);
    Parameters params;
    CLI_Display display;
    JsonDocument doc = JsonDocument::object();

    if (_get_params(display, argc, argv, &params) != 0) {
        // Even a refused command line leaves stdout to the document.
        if (params.json) display.set_info_stream(stderr);
        _display_app_version(display);
        _display_copyright(display);
        _display_usage(false, false);
        // A refused command line still yields a document, holding only the "error" field.
        if (params.json) sPrintDocument(display, doc, 1);
        return 1;
    }

    // Set before the version line, so under --json that line goes to stderr too.
    if (params.json) display.set_info_stream(stderr);
    _display_app_version(display);
    // Help, or a command line with no command bit, prints usage and ends with 0 and prints no
    // document, even under --json.
    if (params.commands.IsSet(CMD_HELP) || !params.commands.IsSet(CMD_ANY_COMMAND)) {
        _display_copyright(display);
        _display_usage(params.show_extended_usage, params.show_full_usage);
        return 0;
    }
    const int status = sRun(display, params, doc);
    // Shown after the command's messages and before the document, whatever the status.
    _display_permission_hint(display);
    if (params.json) sPrintDocument(display, doc, status);
    return status;
}
