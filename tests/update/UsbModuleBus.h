// One simulated module with the upgrade command on an emulated USB bus, and
// the tool run against it with a store of its own and no reachable server.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "EmulatedUsbBus.h"
#include "LocalUpdateServer.h"
#include "UpdateSupport.h"
#include "UsbFrontEnd.h"

namespace updatetest {

class UsbModuleBus : public EmulatedUsbBus {
  protected:
    void unplugAll() override {
        device.reset();
        model.reset();
    }
    // The module 40F5849A running build 1000; it expects the images of bird().
    Upgrade plug(vzsim::UpgradeConfig config = {}, vzsim::UsbDeviceSpec shape = {}) {
        vzsim::ModuleIdentity id;
        id.serial = kSerial;
        id.model = kModel;
        id.build = 1000;
        id.version = 0x2F010200;
        id.name = "Bench";
        model = std::make_unique<vzsim::ModuleModel>(id);
        config.expected = ModuleImages({});
        Upgrade u = InstallUpgrade(*model, *model->primary(), config);
        device = std::make_unique<vzsim::UsbFrontEnd>(testbed, *model, shape);
        std::string error;
        EXPECT_TRUE(device->plug(&error)) << error;
        return u;
    }
    ToolResult run(std::vector<std::string> args) {
        std::vector<std::string> argv = {UPDATER_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        for (std::string a : {"-i", home.path().c_str(), "-u", "http://127.0.0.1:1/cgi/u"})
            argv.push_back(a);
        return runOnBus(argv, home.path());
    }
    // A BIRD file for build 2000 of the module.
    std::string bird() {
        std::string path = files / "2000.bird";
        WriteBytes(path, ModuleBird({}));
        return path;
    }

    std::unique_ptr<vzsim::ModuleModel> model;
    std::unique_ptr<vzsim::UsbFrontEnd> device;
    ScratchDir home, files;
};

} // namespace updatetest
