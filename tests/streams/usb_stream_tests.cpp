// The USB transport through the real libusb against the simulated module on an
// emulated USB device (umockdev). Skips when the preload library is not active.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <umockdev.h>
#include <vector>

#include "ModuleModel.h"
#include "PtyFrontEnd.h"
#include "UsbFrontEnd.h"
#include "aStream_USB.h"
#include "aStream_USBDevice.h"
#include "aTime.h"

using namespace vzsim;
using Bytes = std::vector<uint8_t>;

namespace {

// The reply expected in the second exchange ends with these four bytes, most significant first, so
// changing this value changes that expectation too.
const uint32_t kSerial = 0x40F5849A;

// Builds an identity with a fixed model and address, so within one test the plugged devices differ
// only by serial. The serial defaults to kSerial.
ModuleIdentity identity(uint32_t serial = kSerial) {
    ModuleIdentity id;
    id.serial = serial;
    id.model = 0x13;
    id.address = 4;
    return id;
}

// Reads n bytes with the stream's own waiting get, within a few seconds.
Bytes readBytes(aStream* s, size_t n, aErr* last = nullptr) {
    // Each call reads one byte. aErrNotReady keeps the loop waiting until the 4000 ms deadline,
    // and any other error stops it. The result may be shorter than n.
    Bytes out;
    aErr err = aErrNone;
    uint64_t end = aTime_GetMSTicks() + 4000;
    while (out.size() < n && aTime_GetMSTicks() < end) {
        uint8_t b;
        err = aStream_Read(s, &b, 1);
        if (err == aErrNone)
            out.push_back(b);
        else if (err != aErrNotReady)
            break;
    }
    // The final code lets callers tell a plain timeout (aErrNotReady) from a hard failure such as
    // aErrIO. It is aErrNone when all n bytes arrived.
    if (last) *last = err;
    return out;
}

aErr write(aStream* s, const Bytes& bytes) {
    return aStream_Write(s, bytes.data(), bytes.size());
}

class UsbStream : public ::testing::Test {
  protected:
    void SetUp() override {
        testbed_ = umockdev_testbed_new();
        // Without the preload, libusb would see the host's real buses, so SetUp fails instead and
        // the test body does not run.
        if (!umockdev_in_mock_environment()) GTEST_FAIL() << "umockdev preload not active";
    }
    // Tears down in dependency order: the stream is destroyed before libusb is shut down, and the
    // front ends are cleared before the models they hold references to. The testbed goes last.
    void TearDown() override {
        if (stream_) aStream_Destroy(&stream_);
        Vuviridor_libusb_exit(); // the next test's testbed needs a fresh context
        devices_.clear();
        models_.clear();
        if (testbed_) g_object_unref(testbed_);
    }
    // Models are heap-held so their addresses stay fixed while the vectors grow, because each
    // front end keeps a reference to its model. A plug failure is only an EXPECT, so the test goes
    // on. The returned reference stays valid until TearDown.
    UsbFrontEnd& plug(const ModuleIdentity& id, UsbDeviceSpec shape = {}) {
        models_.push_back(std::make_unique<ModuleModel>(id));
        devices_.push_back(std::make_unique<UsbFrontEnd>(testbed_, *models_.back(), shape));
        std::string error;
        EXPECT_TRUE(devices_.back()->plug(&error)) << error;
        return *devices_.back();
    }

    UMockdevTestbed* testbed_ = nullptr;
    std::vector<std::unique_ptr<ModuleModel>> models_;
    std::vector<std::unique_ptr<UsbFrontEnd>> devices_;
    aStream* stream_ = nullptr;
};

} // namespace

TEST_F(UsbStream, OpensTheModuleBySerialNumberAndExchangesPackets) {
    plug(identity());
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    ASSERT_EQ(write(stream_, {0xAD, 0x00, 0xAD, 0x00}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 4), (Bytes{4, 0, 4, 0}));
    ASSERT_EQ(write(stream_, {4, 3, 3, 0x49, 0x20}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 9), (Bytes{4, 7, 3, 9, 0, 0x40, 0xF5, 0x84, 0x9A}));
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream_, &b, 1), aErrNotReady); // after the 1000 ms wait
}

TEST_F(UsbStream, SelectionRefusesWhatIsNotTheModule) {
    // Only the device without a stream interface is found yet unusable, which gives
    // aErrConfiguration. The other shapes are not taken for the module and give aErrNotFound, like
    // a serial that is absent. Every refusal leaves stream_ null.
    plug(identity(0x0000ABCD), {0, "0000abcd", 512, true}); // lower-case serial text
    plug(identity(0x0000BEEF), {0x8013, "", 512, true});    // product with the top bit set
    plug(identity(0x0000CAFE), {0, "", 512, false});        // no stream interface
    plug(identity(0x00001234), {0, "0001234", 512, true});  // seven characters
    EXPECT_EQ(aStream_CreateUSB(0x0000ABCD, &stream_), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0x0000BEEF, &stream_), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0x0000CAFE, &stream_), aErrConfiguration);
    EXPECT_EQ(aStream_CreateUSB(0x00001234, &stream_), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0x12345678, &stream_), aErrNotFound);
    EXPECT_EQ(aStream_CreateUSB(0, &stream_), aErrParam);
    EXPECT_EQ(aStream_CreateUSB(kSerial, nullptr), aErrParam);
    EXPECT_EQ(stream_, nullptr);
}

TEST_F(UsbStream, ClaimFailuresMapToTheirCodes) {
    struct {
        uint32_t serial;
        int error;
        aErr expect;
    } cases[] = {{0x101, EBUSY, aErrBusy}, {0x102, ENODEV, aErrBusy}, {0x103, EIO, aErrUnknown}};
    for (auto& c : cases)
        plug(identity(c.serial), {0, "", 512, true, c.error});
    for (auto& c : cases)
        EXPECT_EQ(aStream_CreateUSB(c.serial, &stream_), c.expect) << c.error;
    EXPECT_EQ(stream_, nullptr);
}

// Worked numbers: with 512-byte packets, 1000 bytes leave as 511 then 489. With 64-byte packets, a
// 64-byte write stays one transfer and 130 bytes split into 64, 64, 2.
TEST_F(UsbStream, WritesAreChunkedByThePacketSize) {
    UsbFrontEnd& highSpeed = plug(identity(1), {0, "", 512, true});
    UsbFrontEnd& fullSpeed = plug(identity(2), {0, "", 64, true});
    Bytes block(1000, 0x02);
    ASSERT_EQ(aStream_CreateUSB(1, &stream_), aErrNone);
    ASSERT_EQ(write(stream_, block), aErrNone);
    EXPECT_EQ(highSpeed.outTransfers(), (std::vector<size_t>{511, 489}));
    // The first stream is destroyed so that stream_ can take the second device.
    aStream_Destroy(&stream_);

    ASSERT_EQ(aStream_CreateUSB(2, &stream_), aErrNone);
    ASSERT_EQ(write(stream_, Bytes(64, 0x02)), aErrNone);
    ASSERT_EQ(write(stream_, Bytes(130, 0x02)), aErrNone);
    EXPECT_EQ(fullSpeed.outTransfers(), (std::vector<size_t>{64, 64, 64, 2}));
}

TEST_F(UsbStream, FourIOErrorsAreHiddenTheFifthFailsTheDevice) {
    UsbFrontEnd& dev = plug(identity());
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);

    // A stall is cleared and reads go on.
    dev.failInTransfers(1, -EPIPE);
    uint8_t b;
    EXPECT_EQ(aStream_Read(stream_, &b, 1), aErrNotReady);
    ASSERT_EQ(write(stream_, {0xAD, 0x00}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{4, 0}));

    // Five protocol errors in a row: the first four reads report aErrNotReady, the fifth reports
    // aErrIO, and after that reads and writes keep failing.
    dev.failInTransfers(5, -EPROTO);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(aStream_Read(stream_, &b, 1), aErrNotReady) << i;
    EXPECT_EQ(aStream_Read(stream_, &b, 1), aErrIO);
    EXPECT_EQ(aStream_Read(stream_, &b, 1), aErrIO);
    EXPECT_EQ(write(stream_, {0xAD, 0x00}), aErrIO);
}

TEST_F(UsbStream, UnplugFailsTheStreamAndReplugOpensAgain) {
    UsbFrontEnd& dev = plug(identity());
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    ASSERT_EQ(write(stream_, {0xAD, 0x00}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{4, 0}));

    // The read loop sees the tolerated errors as not ready, then ends on aErrIO. Destroy still
    // succeeds, and a create finds nothing while the device is out.
    dev.unplug();
    aErr last = aErrNone;
    EXPECT_TRUE(readBytes(stream_, 1, &last).empty());
    EXPECT_EQ(last, aErrIO); // after the tolerated errors
    EXPECT_NE(write(stream_, {0xAD, 0x00}), aErrNone);
    EXPECT_EQ(aStream_Destroy(&stream_), aErrNone); // closes what is left of the handle
    EXPECT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNotFound);

    std::string error;
    ASSERT_TRUE(dev.plug(&error)) << error;
    uint64_t end = aTime_GetMSTicks() + 2000;
    aErr err;
    // The replugged device can take a moment to be seen, so creation is retried every 5 ms for up
    // to 2000 ms.
    while ((err = aStream_CreateUSB(kSerial, &stream_)) == aErrNotFound && aTime_GetMSTicks() < end)
        aTime_MSSleep(5);
    ASSERT_EQ(err, aErrNone);
    ASSERT_EQ(write(stream_, {0xAD, 0x00}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{4, 0}));
}

TEST_F(UsbStream, ARestartingModuleLeavesTheBusAndComesBack) {
    UsbFrontEnd& dev = plug(identity());
    ASSERT_EQ(aStream_CreateUSB(kSerial, &stream_), aErrNone);
    ASSERT_EQ(write(stream_, {4, 3, 3, 0x8B, 0x20}), aErrNone); // system reset
    EXPECT_EQ(readBytes(stream_, 5), (Bytes{4, 3, 3, 0xCB, 0}));
    aErr last = aErrNone;
    // After answering the reset, the module leaves the bus, so the next read ends in aErrIO.
    readBytes(stream_, 1, &last);
    EXPECT_EQ(last, aErrIO);
    aStream_Destroy(&stream_);
    uint64_t end = aTime_GetMSTicks() + 2000;
    aErr err;
    // Unlike the replug test, any error is retried here, not only aErrNotFound. plugged() then
    // confirms that the front end came back by itself.
    while ((err = aStream_CreateUSB(kSerial, &stream_)) != aErrNone && aTime_GetMSTicks() < end)
        aTime_MSSleep(5);
    ASSERT_EQ(err, aErrNone);
    EXPECT_TRUE(dev.plugged());
    ASSERT_EQ(write(stream_, {0xAD, 0x00}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{4, 0}));
}

TEST_F(UsbStream, KernelDriverNodeIsUsedWhenPresent) {
    ModuleModel model(identity(0x0BADF00D));
    PtyFrontEnd node(model);
    gchar* root = umockdev_testbed_get_root_dir(testbed_);
    std::string dev = std::string(root) + "/dev";
    g_free(root);
    mkdir(dev.c_str(), 0755);
    std::string error;
    // The node is created under the testbed's /dev and named after the serial. This makes the
    // kernel-driver check succeed, and CreateUSB opens the module through that node with no USB
    // device plugged.
    ASSERT_TRUE(node.start(dev + "/vuviridor.0BADF00D", &error)) << error;
    ASSERT_TRUE(qbusb_is_kernel_driver_installed(0x0BADF00D));
    ASSERT_EQ(aStream_CreateUSB(0x0BADF00D, &stream_), aErrNone);
    ASSERT_EQ(write(stream_, {0xAD, 0x00}), aErrNone);
    EXPECT_EQ(readBytes(stream_, 2), (Bytes{4, 0}));
    aStream_Destroy(&stream_);
    // Stopped only after the stream is destroyed, so the stream never talks to a closed node.
    node.stop();
}

int main(int argc, char** argv) {
    prctl(PR_SET_TIMERSLACK, 1); // every emulated call ends in a short sleep
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
