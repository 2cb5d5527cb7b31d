// Firmware acquisition and build catalogue: downloads into the local store,
// server and stored build lists, the device token; opening the store and
// loading a stored build for the update and recovery flows.
#include "Updater.h"

#include "BirdFile.h"
#include "BuildNumber.h"
#include "KeyValueStore.h"
#include "Log.h"
#include "UpdateServerRequest.h"
#include "UpdaterStore.h"
#include "WaitNotice.h"
#include "BuildPath.h"
#include "base64.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace {

constexpr auto kInfo = UpdaterDisplayInterface::LEVEL_INFO;
constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Why a BIRD file cannot be used, in words for the line after the failure.
std::string sLoadFailure(const std::string& path) {
    BirdFile file;
    file.path = path;
    if (!file.Load()) return path + ": " + file.error;
    return path + ": not a BIRD file";
}

std::string sBirdName(uint32_t build) {
    return std::to_string(build) + ".bird";
}

// What the server or the network said about a failed request, on a line of its own
// after the message that names what failed.
void sShowServerReason(UpdaterDisplayInterface& display) {
    const std::string why = UpdateServerRequest::LastFailure();
    if (!why.empty()) display.message(kError, "Reason: %s", why.c_str());
}

std::string sFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string sFormat(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    return text;
}

// How a fetch goes: shown on the display when asked, and its failure kept in
// the result either way, the failure and the reason that follows it joined.
class FetchReport {
  public:
    FetchReport(UpdaterDisplayInterface& display, bool shown, FetchedBuild& result)
        : display_(display), shown_(shown), result_(result) {}

    UpdaterDisplayInterface& display() { return display_; }
    bool shown() const { return shown_; }
    void info(const std::string& text) {
        if (shown_) display_.message(kInfo, "%s", text.c_str());
    }
    // The first failure is the cause; later ones only follow from it.
    void failure(const std::string& text) {
        if (shown_) display_.message(kError, "%s", text.c_str());
        first_ = result_.cause.empty();
        if (first_) result_.cause = text;
    }
    // What the server or the network said, on a line of its own after the failure.
    void reason(const std::string& why) {
        if (why.empty()) return;
        if (shown_) display_.message(kError, "Reason: %s", why.c_str());
        if (first_) result_.cause += ": " + why;
        first_ = false;
    }
    void serverReason() { reason(UpdateServerRequest::LastFailure()); }

  private:
    UpdaterDisplayInterface& display_;
    const bool shown_;
    FetchedBuild& result_;
    bool first_ = false; // the last failure was the first
};

// Runs the file request on its own thread so the spinner keeps turning; a
// fetch that is not shown still turns it, but says nothing.
bool sFetchWithSpinner(FetchReport& report, uint32_t serial, const std::string& firmware,
                       const std::string& build, const std::string& server_url, bool no_cal,
                       std::string& fileText) {
    std::promise<bool> result;
    std::future<bool> done = result.get_future();
    std::string why; // the worker's failure text, read after the result is set
    std::thread worker([&result, &fileText, &why, serial, firmware, build, server_url, no_cal] {
        bool ok = false;
        try {
            ok = UpdateServerRequest::GetBuild(serial, firmware, build, fileText, server_url,
                                               no_cal);
            if (!ok) why = UpdateServerRequest::LastFailure();
        } catch (const std::exception& e) {
            ok = false;
            why = e.what();
        }
        result.set_value(ok);
    });
    // The command has said which build it retrieves; the spinner adds the bound.
    const std::string label =
        "Downloading, up to " +
        std::to_string(UpdateServerRequest::DownloadLimits().total_timeout_ms / 1000) + " s";
    bool ok;
    if (report.shown()) {
        WaitNotice wait(report.display(), label);
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            wait.tick();
        ok = done.get();
    } else {
        UpdaterDisplayInterface& display = report.display();
        display.update_spinner(true, label.c_str());
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            display.update_spinner(true, label.c_str());
        ok = done.get();
        display.update_spinner(false, label.c_str());
    }
    if (!ok) {
        report.failure("Download failed");
        report.reason(why);
    }
    worker.join();
    return ok;
}

// The request as given: a build number when one is named, a module, a server that answers.
bool sRequestUsable(FetchReport& report, uint32_t serial, const std::string& build_text,
                    const std::string& server_url, uint32_t& build) {
    if (!build_text.empty() && !ParseBuildNumber(build_text, build)) {
        report.failure(sFormat("Build number '%s' must be an number", build_text.c_str()));
        return false;
    }
    if (serial == 0) {
        report.failure("Serial Number must be non-zero");
        return false;
    }
    if (!UpdateServerRequest::ping(server_url)) {
        report.failure(sFormat("Server request failed for %s", server_url.c_str()));
        report.serverReason();
        return false;
    }
    return true;
}

// The module's entry in the store, made when it has none yet.
bool sStoreEntry(FetchReport& report, const std::string& store_directory, uint32_t serial,
                 UpdaterStoreItem& item) {
    std::unique_ptr<UpdaterStore> store;
    try {
        store = std::make_unique<UpdaterStore>(store_directory);
    } catch (const std::runtime_error& e) {
        report.failure(sFormat("Failed to Create UpdaterStore in: %s - Exception: %s",
                               "Download_Firmware", e.what()));
        return false;
    }
    if (store->FindDevice(serial, item)) return true;
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
        item = store->AddDevice(serial);
    } catch (const std::runtime_error&) {
        report.failure("Could not create directory for storing BIRD file");
        return false;
    }
    return true;
}

// The module's firmware as the server names it, and the build to fetch: the server's
// newest unless one was named.
bool sChooseBuild(FetchReport& report, uint32_t serial, bool named, const std::string& server_url,
                  uint32_t& build, std::string& firmware) {
    std::string latest;
    if (!UpdateServerRequest::QueryBuild(serial, latest, firmware, server_url)) {
        report.failure("No build information for device");
        report.serverReason();
        return false;
    }
    if (!named && !ParseBuildNumber(latest, build)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", latest.c_str());
        build = 0;
    }
    report.info(sFormat("Retrieving build %u", build));
    return true;
}

// The server lists the build among the module's builds.
bool sServerListsBuild(uint32_t serial, uint32_t build, const std::string& server_url) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, server_url)) return false;
    for (const auto& entry : builds) {
        uint32_t value = 0;
        // An entry that is no number matches nothing, not even a build of 0.
        if (!ParseBuildNumber(entry.first, value)) {
            Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", entry.first.c_str());
            continue;
        }
        if (value == build) return true;
    }
    return false;
}

// Has the server confirm the build is one for the module, telling as it goes.
bool sBuildOffered(FetchReport& report, uint32_t serial, uint32_t build,
                   const std::string& server_url) {
    report.info(sFormat("Validating build %u with server", build));
    if (!sServerListsBuild(serial, build, server_url)) {
        report.failure(sFormat("No valid build %u", build));
        report.serverReason();
        return false;
    }
    report.info(sFormat("Build %u is valid", build));
    return true;
}

// Only a file that decodes and loads as a BIRD file may replace what the store holds.
bool sStoreBuild(FetchReport& report, UpdaterStoreItem& item, uint32_t build,
                 const std::string& fileText) {
    size_t length = 0;
    std::unique_ptr<uint8_t[]> bytes(base64_decode(fileText.data(), fileText.size(), &length));
    BirdFile check;
    if (!bytes || !check.LoadData(bytes.get(), length)) {
        report.failure("Failed to retrieve a valid BIRD file");
        report.reason(!bytes ? "the server's file is not base64 text"
                             : "the server's file is no readable BIRD file");
        return false;
    }
    int why = 0;
    aErr written = item.WriteFile(sBirdName(build), bytes.get(), length, &why);
    if (written != aErrNone) {
        report.failure(sFormat("Failed to write file with %d", (int)written));
        if (why) report.reason(strerror(why));
        return false;
    }
    item.settings.Add("LATEST_DOWNLOAD", sBirdName(build));
    item.settings.Add("LAST_DOWNLOAD_DATE", KeyValueStore::TimeStamp());
    item.settings.Save();
    return true;
}

} // namespace

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& store_directory,
                                                           const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(store_directory);
    } catch (const std::runtime_error& e) {
        display.message(kError, "Failed to Create UpdaterStore in: %s - Exception: %s", caller,
                        e.what());
        return nullptr;
    }
}

BirdFile Updater::load_bird(const std::string& verb, const std::string& bird_file, uint32_t serial,
                            uint32_t build, bool download_if_missing) {
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_directory, "load_bird");
    if (!store) return BirdFile();
    load_failure.clear();
    if (!bird_file.empty()) {
        display.message(kInfo, "%s from Birdfile: %s", verb.c_str(), bird_file.c_str());
        BirdFile file;
        file.path = bird_file;
        if (!file.Load()) {
            load_failure = bird_file + ": " + file.error;
            throw std::runtime_error("Failed to load bird data");
        }
        return file;
    }
    UpdaterStoreItem item = store->AddDevice(serial);
    display.message(kInfo, "%s firmware with build: %u", verb.c_str(), build);
    const std::string path = BuildPath(item.Path(), sBirdName(build));
    try {
        return item.ReadBirdFile(sBirdName(build));
    } catch (const std::runtime_error&) {
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
            char serialText[9];
            snprintf(serialText, sizeof(serialText), "%08X", serial);
            load_failure = "Build " + std::to_string(build) + " is not in the store; get it with " +
                           "Updater -G -d " + serialText + " -b " + std::to_string(build);
        } else {
            load_failure = sLoadFailure(path);
        }
        if (!download_if_missing) throw std::runtime_error("Error reading birdfile");
    }
    display.message(kInfo, "Downloading firmware build %u", build);
    Download_Firmware(serial, std::to_string(build), false, false);
    try {
        BirdFile file = item.ReadBirdFile(sBirdName(build));
        load_failure.clear();
        return file;
    } catch (const std::runtime_error&) {
        if (access(path.c_str(), F_OK) == 0) load_failure = sLoadFailure(path);
        throw;
    }
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build_text,
                                    bool override_model_check, bool no_cal) {
    return Fetch_Build(serial, build_text, override_model_check, no_cal, true).build;
}

FetchedBuild Updater::Fetch_Build(uint32_t serial, const std::string& build_text,
                                  bool override_model_check, bool no_cal, bool shown) {
    FetchedBuild fetched;
    FetchReport report(display, shown, fetched);
    uint32_t build = 0;
    if (!sRequestUsable(report, serial, build_text, server_url, build)) return fetched;
    UpdaterStoreItem item;
    if (!sStoreEntry(report, store_directory, serial, item)) return fetched;
    std::string firmware;
    if (!sChooseBuild(report, serial, !build_text.empty(), server_url, build, firmware))
        return fetched;
    if (override_model_check)
        report.info(sFormat("Override specified, skipping validation of build %u", build));
    else if (!sBuildOffered(report, serial, build, server_url))
        return fetched;

    std::string fileText;
    bool got = sFetchWithSpinner(report, serial, firmware, std::to_string(build), server_url,
                                 no_cal, fileText);
    if (fileText.empty()) {
        report.failure("Failed to retrieve a valid BIRD file");
        if (got) report.reason("the server's reply holds no file");
        return fetched;
    }
    if (!sStoreBuild(report, item, build, fileText)) return fetched;
    fetched.build = build;
    fetched.file = BuildPath(item.Path(), sBirdName(build));
    report.info(sFormat("Saved build %u as %s", build, fetched.file.c_str()));
    return fetched;
}

BuildList Updater::Get_BuildList(uint32_t serial, bool* answered) {
    BuildList builds;
    if (answered) *answered = false;
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(kError, "Server request failed for %s", server_url.c_str());
        sShowServerReason(display);
        return builds;
    }
    if (!UpdateServerRequest::GetBuildList(serial, builds, server_url)) {
        display.message(kError, "Failed to retrieve builds for %08X", serial);
        sShowServerReason(display);
        return builds;
    }
    if (answered) *answered = true;
    return builds;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial, std::map<std::string, std::string>* files) {
    BuildList builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(display, store_directory, "Get_BuildListLocal");
    if (!store) return builds;
    std::vector<UpdaterStoreItem> items;
    store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        std::string key = item.name.substr(0, item.name.find(".bird"));
        std::string version;
        if (item.IsValid()) {
            std::string path = item.basePath + "/" + item.name;
            bool loaded = false;
            if (BirdFile::VerifyFile(path)) {
                // A file with a good header may still be damaged inside: list it without version.
                try {
                    version = BirdFile(path).GetVersion();
                    loaded = true;
                } catch (const std::runtime_error&) {
                }
            }
            if (!loaded)
                Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
            else if (!version.empty())
                Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: %s\n",
                         path.c_str(), version.c_str());
        }
        if (files) files->emplace(key, item.basePath + "/" + item.name);
        builds.emplace(key, version);
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial, bool* answered) {
    std::string token;
    if (answered) *answered = false;
    if (!UpdateServerRequest::ping(server_url)) {
        display.message(kError, "Server request failed for %s", server_url.c_str());
        sShowServerReason(display);
        return token;
    }
    if (!UpdateServerRequest::GetDeviceJWT(serial, token, server_url)) {
        display.message(kError, "Failed to retrieve jwt for %08X", serial);
        sShowServerReason(display);
        return token;
    }
    if (answered) *answered = true;
    return token;
}

std::vector<std::pair<std::string, std::string>> Builds_Newest_First(const BuildList& builds) {
    return UpdateServerRequest::SortBuildsByVersion(builds);
}
