// The update engine's facade: one operation per command. Every operation opens the store
// and the modules afresh; nothing is held between calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BuildList.h"
#include "DeviceInfo.h"
#include "Fingerprint.h"
#include "UpdateOutcome.h"
#include "UpdaterDisplayInterface.h"

class BirdFile;
class UpdaterStore;
class UpdaterStoreItem;
struct UpdateTarget;
namespace Vazizori::Vuviridor {
class Module;
}

// A build fetched from the server into the store, or why not.
struct FetchedBuild {
    uint32_t build = 0; // 0 when nothing was stored
    std::string file;   // where the store keeps it
    // Why not: the failure and the server's or the system's reason, as the messages say it.
    std::string cause;
};

class Updater {
  public:
    Updater(const char* server_url, const char* store_directory, UpdaterDisplayInterface& display);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void Set_UEIBytes_Load(bool on);
    // After an update, wait for the module to restart and check what it runs (the default).
    void Set_Verify(bool on) { verify_update = on; }
    // Update_Firmware fills *outcome (when given), asking the module its build first.
    void Set_Outcome(UpdateOutcome* to) { outcome = to; }

    bool Get_Fingerprint(Fingerprint& fingerprint, std::string serialPort, unsigned serialNumber,
                         std::string birdFile, unsigned baudRate, bool resetAfter);
    // The boot ROM the last Get_Fingerprint asked: 2 LPC, 1 i.MX, 0 none yet.
    uint8_t Chip_Kind() const { return chip_kind; }
    // The build number retrieved, 0 on failure; an empty build asks for the newest.
    uint32_t Download_Firmware(uint32_t serial, const std::string& build, bool override_model_check,
                               bool no_cal);
    // As Download_Firmware, with where the build went or why it did not. Not shown,
    // it says nothing and only a terminal's spinner turns: the cause tells the caller.
    FetchedBuild Fetch_Build(uint32_t serial, const std::string& build, bool override_model_check,
                             bool no_cal, bool shown);
    std::vector<DeviceInfo> Discover_Devices(linkType type);
    // *probed (when given) tells whether the router was found and its bus searched.
    std::vector<DeviceInfo> Discover_QBNetwork_Devices(uint32_t router_serial, linkType type,
                                                       bool* probed = nullptr);
    bool Update_Firmware(uint32_t serial, uint32_t build, const std::string& bird_file,
                         uint8_t module_address, uint32_t router_serial, bool override_model_check);
    bool Recover_Firmware(const std::string& port, uint32_t build, uint32_t baud, uint32_t serial,
                          const std::string& bird_file, bool override_model_check);
    // *answered (when given) tells an empty answer from a failed request.
    BuildList Get_BuildList(uint32_t serial, bool* answered = nullptr);
    // *files (when given) gets the path of each build's file.
    BuildList Get_BuildListLocal(uint32_t serial,
                                 std::map<std::string, std::string>* files = nullptr);
    std::string Get_JWT(uint32_t serial, bool* answered = nullptr);

    // The stored build (downloaded first when asked and missing), or the file named;
    // throws std::runtime_error("Error reading birdfile") and the file's load errors,
    // and then load_failure says why in words.
    BirdFile load_bird(const std::string& verb, const std::string& bird_file, uint32_t serial,
                       uint32_t build, bool download_if_missing);

  private:
    // The store on store_directory, or null after showing why it cannot be opened.
    static std::unique_ptr<UpdaterStore> _createUpdaterStore(UpdaterDisplayInterface& display,
                                                             const std::string& store_directory,
                                                             const char* caller);
    // Update flow helpers: the build, the file and the update's steps
    // (Updater_update.cpp), the connection (Updater_update_connect.cpp) and
    // the two phases (Updater_update_phases.cpp). A failing phase says why in *cause.
    bool _choose_build(UpdaterStoreItem& entry, uint32_t serial, uint32_t& build);
    bool _prepare_file(BirdFile& file, const std::string& bird_file, uint32_t serial,
                       uint32_t build);
    // Connected, and (unless overridden) the file is for this module.
    bool _open_target(UpdateTarget& target, uint8_t module_address, uint32_t router_serial,
                      BirdFile& file, bool override_model_check);
    // The loader, then the firmware; false after saying why, or that Ctrl+C stopped it.
    bool _send_update(UpdateTarget& target, BirdFile& file);
    // The run was not cut short and, when verifying, the module runs the file's build.
    bool _check_restart(UpdateTarget& target, const BirdFile& file, uint64_t start);
    bool _connect_target(UpdateTarget& target, uint8_t module_address, uint32_t router_serial);
    // The target's address on the router's network, found by a search there.
    bool _find_network_address(UpdateTarget& target, uint32_t router_serial);
    static bool _validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file,
                                   Vazizori::Vuviridor::Module& module, uint32_t serial);
    // After the loader started: the module answers as itself (or, over USB, as
    // the default-serial loader) before any firmware byte goes out.
    aErr _await_loader(UpdateTarget& target, std::string& cause);
    // Waits for the module to come back after its link dropped: the link
    // reopens by itself; over USB the default-serial loader is looked for too.
    // A USB module may come back as the default-serial loader only at the
    // port path where it was; when that cannot be told, *cause says so.
    aErr _await_return(UpdateTarget& target, std::string& cause);
    static aErr _transfer_loader(UpdaterDisplayInterface& display,
                                 Vazizori::Vuviridor::Module& module, BirdFile& file,
                                 std::string* cause = nullptr);
    static aErr _transfer_firmware(UpdaterDisplayInterface& display,
                                   Vazizori::Vuviridor::Module& module, BirdFile& file,
                                   bool through_router, bool uei_bytes,
                                   std::string* cause = nullptr);
    // The module restarted into the file's build and version; says what it runs, or why not.
    bool _confirm_update(UpdateTarget& target, const BirdFile& file);
    void _record_transfer(UpdaterStore& store, UpdaterStoreItem& entry, uint32_t serial,
                          const std::string& bird_file);

    // The image to recover with, the file's or the one the server names for
    // the chip; false after saying why there is none that can be used.
    bool _load_recovery_image(BirdFile& image, const Fingerprint& fingerprint, uint32_t serial,
                              uint32_t build, const std::string& bird_file);
    // Recovery through the boot ROM the fingerprint came from.
    bool _recover_chip(BirdFile& image, const std::string& port, uint32_t baud, uint32_t serial,
                       const Fingerprint& fingerprint);
    // Recovery through the boot ROM: the LPC half (Updater_recover_lpc.cpp) and the
    // i.MX half (Updater_recover_imx.cpp).
    static bool _get_fingerprint_lpc(const std::string& port, uint32_t baud,
                                     Fingerprint& fingerprint);
    static bool _recover_firmware_lpc(UpdaterDisplayInterface& display, BirdFile& image,
                                      const std::string& port, uint32_t baud,
                                      const Fingerprint& fingerprint);
    static bool _get_fingerprint_imx(UpdaterDisplayInterface& display, Updater& updater,
                                     const std::string& serialPort, uint32_t serialNumber,
                                     const std::string& birdFile, Fingerprint& fingerprint,
                                     bool resetAfter);
    // Over HID *romPort tells where the ROM is ("" where that cannot be told).
    static aErr _transfer_recovery_loader(UpdaterDisplayInterface& display, BirdFile& image,
                                          const std::string& serialPort, std::string* romPort);
    static bool _recover_firmware_imx(UpdaterDisplayInterface& display, BirdFile& image,
                                      uint32_t serialNumber, const std::string& loaderPort,
                                      bool ueiBytesLoad);

    std::string server_url;
    std::string store_directory;
    // Why the last load_bird failed: the path and the reason, or how to get the build.
    std::string load_failure;
    UpdaterDisplayInterface& display;
    uint8_t chip_kind = 0;
    // Where the i.MX recovery loader came up on USB ("" where that cannot be told).
    std::string loader_port;
    bool uei_bytes_load = false;
    bool verify_update = true;
    UpdateOutcome* outcome = nullptr;
};

namespace Vazizori::Vuviridor {
class Module;
}

// Identity helpers shared by the discovery and update flows (Updater_discover.cpp).
aErr _disableEther(Vazizori::Vuviridor::Module& module, UpdaterDisplayInterface& display);
uint32_t _get_build_number(Vazizori::Vuviridor::Module& module);
aErr _get_version(Vazizori::Vuviridor::Module& module, DeviceInfo& info);
aErr _get_device_name(Vazizori::Vuviridor::Module& module, DeviceInfo& info);
// The transport (USB, then TCPIP) over which a module with this serial answers, or 0.
linkType _discover_link_type(uint32_t serial);
