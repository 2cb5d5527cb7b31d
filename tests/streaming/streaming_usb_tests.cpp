// Stream samples from the simulated module over an emulated USB device
// (umockdev), through the real libusb. Fails when the preload is not active.
#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <umockdev.h>

#include "Link.h"
#include "ModuleModel.h"
#include "StreamProbe.h"
#include "UsbFrontEnd.h"
#include "aStream_USBDevice.h"

using namespace Vazizori::Vuviridor;

TEST(StreamingFrontEnds, SamplesReachALinkOverUsb) {
    UMockdevTestbed* testbed = umockdev_testbed_new();
    if (!umockdev_in_mock_environment()) GTEST_FAIL() << "umockdev preload not active";
    vzsim::ModuleIdentity identity;
    identity.serial = 0x51A7E0B1;
    {
        vzsim::ModuleModel model{identity};
        model.setStreamRate(1000);
        vzsim::UsbFrontEnd device(testbed, model);
        std::string error;
        ASSERT_TRUE(device.plug(&error)) << error;
        linkSpec spec = {};
        spec.type = USB;
        spec.serialNumber = identity.serial;
        {
            Link link(spec, "usb");
            aEtherConfig direct;
            direct.enabled = false;
            ASSERT_EQ(aErrNone, link.setConfig(direct));
            ASSERT_EQ(aErrNone, link.connect());
            expectSystemSamples(link, identity.address, identity.serial);
        }
        Vuviridor_libusb_exit();
    }
    g_object_unref(testbed);
}

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1); // every emulated call ends in a short sleep
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
