// The update's connection: to the module directly or through a router, the
// check that file and module match, and finding the module again after its
// loader started.
#include <algorithm>
#include <string>
#include <vector>

#include "BirdFile.h"
#include "Log.h"
#include "SystemClass.h"
#include "UpdateTarget.h"
#include "Updater.h"
#include "UpdaterEntity.h"
#include "UsbPlace.h"
#include "WaitNotice.h"
#include "aDefs.h"
#include "aLinkReconnect.h"
#include "aTime.h"

using Vazizori::Vuviridor::Module;
using Vazizori::Vuviridor::SystemClass;

namespace {

constexpr auto kError = UpdaterDisplayInterface::LEVEL_ERROR;

// Connects over USB, then TCP/IP when no USB module has that serial number.
aErr sConnectDirect(Module& module, uint32_t serial) {
    aErr error = module.connect(USB, serial);
    if (error == aErrNotFound) error = module.connect(TCPIP, serial);
    return error;
}

// The transport a module was reached by; USB when it cannot be told.
linkType sLinkType(const Module& module) {
    linkSpec lspec{};
    if (module.getLinkSpecifier(&lspec) != aErrNone) return USB;
    return lspec.type == TCPIP ? TCPIP : USB;
}

// The serial number of whatever answers on the module's link. The reply is
// taken, so nothing is left behind for the next request, and the wait ends
// soon when the link drops meanwhile.
aErr sAnsweringSerial(Module& module, uint32_t& serial) {
    SystemClass system;
    system.init(&module, 0);
    return system.getSerialNumber(&serial);
}

// Why a module could not be reached, in the words a user acts on.
void sSayWhyNotConnected(UpdaterDisplayInterface& display, aErr error, uint32_t serial) {
    switch (error) {
    case aErrBusy:
        display.message(kError, "module %08X is in use by another program", serial);
        break;
    case aErrNotFound:
    case aErrTimeout:
    case aErrConnection:
        display.message(kError, "no answer; if it was just updated it may still be restarting");
        break;
    default: // a refused access gets its hint at the end
        break;
    }
}

// The target on its own link, and where it sits when that is USB.
bool sConnectAlone(UpdaterDisplayInterface& display, UpdateTarget& target) {
    const aErr error = sConnectDirect(target.module, target.serial);
    if (error != aErrNone) {
        display.message(kError, "Failed to connect to module [%08X]", target.serial);
        sSayWhyNotConnected(display, error, target.serial);
        return false;
    }
    target.reached = sLinkType(target.module);
    if (target.reached == USB) target.usbPort = UsbOnlyPort(UsbPortsOf(target.serial));
    return true;
}

// The target through the router's link, with the router routing its answers here.
bool sConnectThroughRouter(UpdaterDisplayInterface& display, UpdateTarget& target,
                           uint32_t router_serial) {
    target.router = std::make_unique<Module>(0, 0);
    _disableEther(*target.router, display);
    aErr error = sConnectDirect(*target.router, router_serial);
    if (error != aErrNone) {
        display.message(kError, "Failed to connect to link module [%08X]", router_serial);
        sSayWhyNotConnected(display, error, router_serial);
        return false;
    }
    target.reached = sLinkType(*target.router);
    // The network search switched routing to this host off when it was done;
    // without it the module's answers never leave the router's network.
    SystemClass routerSystem;
    routerSystem.init(target.router.get(), 0);
    if ((error = routerSystem.routeToMe(1)) != aErrNone)
        display.message(kError, "Error %d on route to me", error);
    else
        target.routing = true;
    if (error == aErrNone) error = target.module.connectThroughLinkModule(target.router.get());
    if (error != aErrNone) {
        display.message(kError, "Failed to connect to module [%08X]", target.serial);
        return false;
    }
    return true;
}

std::string sHex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof(text), "%08X", value);
    return text;
}

} // namespace

UpdateTarget::~UpdateTarget() {
    if (!routing || !router || !router->isConnected()) return;
    SystemClass system;
    system.init(router.get(), 0);
    system.routeToMe(0);
}

bool Updater::_connect_target(UpdateTarget& target, uint8_t module_address,
                              uint32_t router_serial) {
    if (_disableEther(target.module, display) != aErrNone) return false;
    if (router_serial == 0) return sConnectAlone(display, target);
    if (module_address == 0 && !_find_network_address(target, router_serial)) return false;
    return sConnectThroughRouter(display, target, router_serial);
}

bool Updater::_find_network_address(UpdateTarget& target, uint32_t router_serial) {
    std::vector<DeviceInfo> members = Discover_QBNetwork_Devices(router_serial, (linkType)0);
    if (members.empty()) {
        display.message(kError, "Unable to find modules on Network");
        return false;
    }
    uint8_t module_address = 0;
    for (const DeviceInfo& member : members)
        if (member.spec.serialNumber == target.serial && member.network_address != 0)
            module_address = (uint8_t)member.network_address;
    if (module_address == 0) {
        display.message(kError,
                        "Module address required for indirect firmware update, could not "
                        "find serial number [0x%08X] on network",
                        target.serial);
        return false;
    }
    target.module.setModuleAddress(module_address);
    return true;
}

bool Updater::_validate_birdfile(UpdaterDisplayInterface& display, BirdFile& file, Module& module,
                                 uint32_t serial) {
    if (file.blockCount == 0) return false;
    if (!file.hasSerialBlock && !file.ValidateSerialNumber(serial)) return false;
    Log::log(DEBUG_Updater, "_validate_birdfile() Connecting to device\n");
    SystemClass system;
    system.init(&module, 0);
    uint32_t connected = 0;
    aErr error = system.getSerialNumber(&connected);
    if (error != aErrNone || connected != serial) {
        Log::log(DEBUG_Updater, "Bird serial number and connected device don't match (%d).\n",
                 error);
        return false;
    }
    uint8_t model = 0;
    error = system.getModel(&model);
    const char* name = aDefs_GetModelName(model);
    // A model that could not be read is no match either.
    if (error != aErrNone || !file.ValidateModel(name)) {
        display.message(kError, "Connected device model and Bird file model do not match [%s] (%d)",
                        name, error);
        return false;
    }
    return true;
}

aErr Updater::_await_return(UpdateTarget& target, std::string& cause) {
    Vazizori::Vuviridor::Link* link = target.module.getLink();
    if (link == nullptr) return aErrConnection;
    // The link reopens by itself when the module comes back where it was.
    // Only a USB module can come back as the default-serial loader instead,
    // which that link never finds; behind a router the link is the router's.
    WaitNotice notice(display, "waiting for " + sHex(target.serial) + " to restart, up to " +
                                   std::to_string(aLINK_RECONNECT_WAIT_MS / 1000) + " s");
    const uint64_t deadline = aTime_GetMonotonicMS() + aLINK_RECONNECT_WAIT_MS;
    // Another module may sit in that loader too (bricked, or being updated by
    // someone else): only the one at our module's port is ours.
    const bool mayBeTheLoader = target.reached == USB && !target.throughRouter();
    bool undecided = false;
    while (aTime_GetMonotonicMS() < deadline) {
        aErr error = link->awaitRunning(aLINK_DEFAULT_LOADER_PAUSE_MS);
        if (error == aErrNone || (!mayBeTheLoader && error != aErrTimeout)) return error;
        notice.tick();
        if (!mayBeTheLoader) continue;
        std::vector<std::string> loaders = UsbPortsOf(UPGRADE_DEFAULT_SERIAL);
        if (loaders.empty()) continue;
        if (target.usbPort.empty()) {
            undecided = true;
            continue;
        }
        if (std::find(loaders.begin(), loaders.end(), target.usbPort) == loaders.end()) continue;
        Log::log(DEBUG_Network, "NETWORK: Module back as the default-serial loader at %s\n",
                 target.usbPort.c_str());
        target.module.disconnect();
        const aErr opened = target.module.connectAtUSBPort(UPGRADE_DEFAULT_SERIAL, target.usbPort);
        target.viaDefaultLoader = opened == aErrNone;
        return opened;
    }
    if (undecided)
        cause = "the module did not come back after the loader started; a module in the "
                "default-serial loader [" +
                sHex(UPGRADE_DEFAULT_SERIAL) + "] is on USB, but the USB port of [" +
                sHex(target.serial) + "] is not known, so it cannot be told to be ours";
    return aErrTimeout;
}

aErr Updater::_await_loader(UpdateTarget& target, std::string& cause) {
    // A loader that runs in place answers at once; one that restarts the
    // module takes the link down, and the question ends when it drops.
    uint32_t answered = 0;
    aErr error = sAnsweringSerial(target.module, answered);
    if (error != aErrNone) {
        Log::log(DEBUG_Updater, "No answer after the loader started [%d, %s]; looking again\n",
                 error, aError_GetErrorText(error));
        if (_await_return(target, cause) != aErrNone ||
            sAnsweringSerial(target.module, answered) != aErrNone) {
            if (cause.empty()) cause = "the module did not come back after the loader started";
            return aErrConnection;
        }
    }
    if (answered == target.serial) return aErrNone;
    // Over USB a loader may come back as the default-serial recovery loader;
    // over TCP/IP that serial number is some other module.
    if (answered == UPGRADE_DEFAULT_SERIAL && target.reached == USB && !target.throughRouter())
        return aErrNone;
    cause = "module " + sHex(answered) + " answered after the loader started, not " +
            sHex(target.serial) + "; no firmware was sent";
    return aErrNotFound;
}
