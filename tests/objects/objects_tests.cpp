// Link, Module and entities against the simulated module over real TCP.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "I2CClass.h"
#include "Module.h"
#include "RouterModel.h"
#include "SimulatedModule.h"
#include "SystemClass.h"

using namespace Vazizori::Vuviridor;

namespace {

// Every identity built here shares the model (0x13), version, build (4711) and name, so the
// SystemClass test can compare what it reads back with these literals. Only the serial and the
// address vary.
vzsim::ModuleIdentity sIdentity(uint32_t serial, uint8_t address) {
    vzsim::ModuleIdentity id;
    id.serial = serial;
    id.address = address;
    id.model = 0x13;
    id.version = 0x2F020305; // 2.3.5
    id.build = 4711;
    id.name = "Bench module";
    return id;
}

// Each test gets its own simulated module with serial 0x40F5849A at address 6. The module is
// started in SetUp on the port the front end picks, since port 0 is passed to it.
class ModuleOverTCP : public ::testing::Test {
  protected:
    // An ASSERT in SetUp stops the test when the front end cannot start, so no test body runs
    // against a port with nothing behind it.
    void SetUp() override { ASSERT_TRUE(sim.start()); }
    // The config must be set before connectFromSpec, because ConnectTwiceIsRefused shows setConfig
    // is refused with aErrMode once the module is connected.
    aErr connect(Module& module) {
        module.setConfig(sDirectConfig());
        return module.connectFromSpec(sim.lspec());
    }
    SimulatedModule sim{sIdentity(0x40F5849A, 6)};
};

// The address a module reports replaces the configured one, unless automatic
// networking is off.
TEST_F(ModuleOverTCP, ConnectLearnsTheModuleAddress) {
    // With the two-argument constructor, connect replaces the configured address 2 with the 6 the
    // module reports.
    Module learning(2, 0);
    ASSERT_EQ(aErrNone, connect(learning));
    EXPECT_TRUE(learning.isConnected());
    EXPECT_EQ(6, learning.getModuleAddress());

    // The false argument keeps the configured address, so this module stays at 2 although the
    // simulated module reports 6.
    Module fixed(2, false, 0);
    ASSERT_EQ(aErrNone, connect(fixed));
    EXPECT_EQ(2, fixed.getModuleAddress());
}

TEST_F(ModuleOverTCP, ConnectTwiceIsRefused) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    // Each way of reopening or reconfiguring a live connection is refused, and each has its own
    // code: connectFromSpec gives busy, Link::connect gives connection, setConfig gives mode and
    // setLinkSpecifier gives busy.
    EXPECT_EQ(aErrBusy, module.connectFromSpec(sim.lspec()));
    EXPECT_EQ(aErrConnection, module.getLink()->connect());
    EXPECT_EQ(aErrMode, module.setConfig(sDirectConfig()));
    EXPECT_EQ(aErrBusy, module.getLink()->setLinkSpecifier(sim.lspec()));
    // After a disconnect the stored specifier connects again.
    EXPECT_EQ(aErrNone, module.disconnect());
    EXPECT_FALSE(module.isConnected());
    // reconnect reuses the specifier stored by the earlier connectFromSpec. With none stored it
    // gives aErrConfiguration, as ModuleUnconnected shows.
    EXPECT_EQ(aErrNone, module.reconnect());
    EXPECT_TRUE(module.isConnected());
}

TEST_F(ModuleOverTCP, SystemEntityReadsIdentity) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    SystemClass system;
    // Binds system entity index 0 to this module, so its requests travel over the module's link.
    system.init(&module, 0);
    uint32_t serial = 0, version = 0, build = 0;
    uint8_t model = 0, address = 0, router = 0;
    EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
    EXPECT_EQ(0x40F5849Au, serial);
    EXPECT_EQ(aErrNone, system.getModel(&model));
    EXPECT_EQ(0x13, model);
    EXPECT_EQ(aErrNone, system.getVersion(&version));
    EXPECT_EQ(0x2F020305u, version);
    EXPECT_EQ(aErrNone, system.getModule(&address));
    EXPECT_EQ(6, address);
    EXPECT_EQ(aErrNone, system.getRouter(&router));
    // The router reported is the module's own address 6, since this module sits behind no other
    // router.
    EXPECT_EQ(6, router);
    EXPECT_EQ(aErrNone, system.getBuild(&build));
    EXPECT_EQ(4711u, build);
    // received carries the length of the 12-byte name, so the comparison does not rely on a
    // terminator.
    uint8_t name[32];
    size_t received = 0;
    EXPECT_EQ(aErrNone, system.getName(name, sizeof(name), &received));
    EXPECT_EQ("Bench module", std::string(reinterpret_cast<char*>(name), received));
    EXPECT_EQ(aErrNone, system.setLED(true));
    EXPECT_EQ(aErrNone, system.routeToMe(1));
}

// Names longer than one packet come back in sequence; a buffer too small is a
// memory error, not an overrun.
TEST_F(ModuleOverTCP, ByteStringsRoundTrip) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    SystemClass system;
    system.init(&module, 0);
    // This name is far longer than the 10-byte buffer used below, and it still reads back whole
    // into 64 bytes.
    const std::string longName = "A module name that spans three packets!!!!!!!!!!!";
    ASSERT_EQ(aErrNone,
              system.setName(reinterpret_cast<const uint8_t*>(longName.data()), longName.size()));
    uint8_t name[64];
    size_t received = 0;
    EXPECT_EQ(aErrNone, system.getName(name, sizeof(name), &received));
    EXPECT_EQ(longName, std::string(reinterpret_cast<char*>(name), received));
    uint8_t small[10];
    // A buffer too small for the stored name gives aErrMemory instead of a truncated copy.
    EXPECT_EQ(aErrMemory, system.getName(small, sizeof(small), &received));
}

// Module refusals surface as the module's own code and leave outputs alone.
TEST_F(ModuleOverTCP, ErrorRepliesGiveTheModulesCode) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    SystemClass system;
    system.init(&module, 0);
    // This sentinel shows that each failing call leaves its output as it was.
    uint32_t value = 0xA5A5A5A5;
    EXPECT_EQ(aErrInvalidOption, system.getUEI32(60, &value));
    EXPECT_EQ(0xA5A5A5A5u, value);
    // The module refuses writes to the serial number, and the refusal arrives as aErrMode.
    EXPECT_EQ(aErrMode, system.setUEI32(systemSerialNumber, 1u));
    SystemClass second;
    // Index 1 names no entity: classQuantity reports one system entity in InfoQueriesAndEcho.
    second.init(&module, 1);
    EXPECT_EQ(aErrInvalidEntity, second.getSerialNumber(&value));
    EXPECT_EQ(0xA5A5A5A5u, value);
}

TEST_F(ModuleOverTCP, MissingReplyTimesOut) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    vzsim::Faults faults;
    // Only the first reply is dropped, so the first request times out and the next one gets the
    // real serial.
    faults.dropReplies = {1};
    sim.model.setFaults(faults);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(aErrTimeout, system.getSerialNumber(&serial));
    EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
    EXPECT_EQ(0x40F5849Au, serial);
}

// Requests are checked before anything is queued.
TEST_F(ModuleOverTCP, BadRequestsAreRefused) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    Link* link = module.getLink();
    // The buffer holds 28 bytes, one more than the 27 the link accepts as packet data in the calls
    // below.
    uint8_t data[28] = {};
    // Packets to an address other than the connected module's 6, and packets to address 0, are
    // refused as aErrPacket before anything is sent.
    EXPECT_EQ(aErrPacket, link->sendPacket(3, cmdDEBUG, 1, data));
    EXPECT_EQ(aErrPacket, link->sendPacket(0, cmdDEBUG, 1, data));
    // Size is checked too: 28 data bytes give aErrParam, and 27 pass.
    EXPECT_EQ(aErrParam, link->sendPacket(6, cmdDEBUG, 28, data));
    EXPECT_EQ(aErrNone, link->sendPacket(6, cmdDEBUG, 27, data));
    // A UEI addressed to module 5 is refused the same way as the raw packet to 3.
    uei request = {};
    request.module = 5;
    request.command = cmdSYSTEM;
    EXPECT_EQ(aErrPacket, link->sendUEI(request));

    // Moving the module's address to 3 sends entity requests to an address the link refuses, so
    // they fail at once with aErrPacket instead of timing out.
    module.setModuleAddress(3);
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(aErrPacket, system.getSerialNumber(&serial));
    // These two values of the last argument are refused as parameters, while 0x40 and 0x80 below
    // go to the module.
    EXPECT_EQ(aErrParam, module.hasUEI(cmdSYSTEM, 9, 0, 0xC0));
    EXPECT_EQ(aErrParam, module.hasUEI(cmdSYSTEM, 9, 0, 0x01));
}

TEST_F(ModuleOverTCP, InfoQueriesAndEcho) {
    Module module(2, 0);
    ASSERT_EQ(aErrNone, connect(module));
    uint32_t build = 0;
    EXPECT_EQ(aErrNone, module.getBuild(&build));
    EXPECT_EQ(4711u, build);
    // A null output is refused before any request is made.
    EXPECT_EQ(aErrParam, module.getBuild(nullptr));
    EXPECT_EQ(aErrNone, module.hasUEI(cmdSYSTEM, systemSerialNumber, 0, 0x40));
    // Only a failure is expected here, not a particular code.
    EXPECT_NE(aErrNone, module.hasUEI(cmdSYSTEM, systemSerialNumber, 0, 0x80));
    uint8_t count = 0;
    EXPECT_EQ(aErrNone, module.classQuantity(cmdSYSTEM, &count));
    EXPECT_EQ(1, count);
    const uint8_t echo[] = {1, 2, 3};
    EXPECT_EQ(aErrNone, module.debug(echo, sizeof(echo)));
}

TEST(ModuleUnconnected, AnswersWithoutTouchingTheNetwork) {
    Module module(2, 0);
    // A USB connect with serial 0 is refused as a parameter error.
    EXPECT_EQ(aErrParam, module.connect(USB, 0));
    uint32_t value = 0;
    // Without a connection, requests fail with aErrConnection and nothing is sent.
    EXPECT_EQ(aErrConnection, module.getBuild(&value));
    EXPECT_EQ(aErrConnection, module.getLink()->sendPacket(2, cmdDEBUG, 0, nullptr));
    uint8_t address = 9;
    // Unlike the entity calls, this one zeroes its output when it fails: the 9 becomes 0.
    EXPECT_EQ(aErrNotReady, module.getLink()->getModuleAddress(&address));
    EXPECT_EQ(0, address);
    SystemClass unbound;
    // An entity that was never initialised has no module, which gives aErrResource instead of a
    // connection error.
    EXPECT_EQ(aErrResource, unbound.getSerialNumber(&value));
    SystemClass system;
    system.init(&module, 0);
    EXPECT_EQ(aErrConnection, system.getSerialNumber(&value));
    EXPECT_EQ(aErrConfiguration, module.reconnect()); // nothing to reconnect to
}

// Link creation by transport: a client needs networking on, and a module to
// share must be there.
TEST(LinkSpecifiers, UnsupportedOrMisconfiguredTransports) {
    // Each case pairs a transport type and a networking flag with the code connect should return.
    struct Case {
        uint32_t type;
        bool networking;
        aErr expected;
    } cases[] = {
        {AETHER, false, aErrConfiguration},
        {USB, true, aErrConnection}, // no such module to share
        {9, false, aErrMode},
    };
    // A fresh Link for each case keeps one case's config and specifier out of the next.
    for (const Case& c : cases) {
        Link link("Link");
        aEtherConfig config;
        config.enabled = c.networking;
        link.setConfig(config);
        linkSpec lspec = {};
        lspec.type = c.type;
        lspec.serialNumber = 0x40F5849A;
        link.setLinkSpecifier(lspec);
        EXPECT_EQ(c.expected, link.connect()) << "type " << c.type;
        // A failing connect always leaves the link unconnected.
        EXPECT_FALSE(link.isConnected());
    }
    // Only fallback is turned off here, and discovery over SERIAL then finds no module with this
    // serial.
    aEtherConfig config;
    Link link("Link");
    config.fallback = false;
    link.setConfig(config);
    EXPECT_EQ(aErrNotFound, link.discoverAndConnect(SERIAL, 0x40F5849A, 0));
}

// A client connects lazily: its link to a server that is not there runs, and
// its requests time out.
TEST(LinkSpecifiers, ClientOfAnAbsentServerTimesOut) {
    linkSpec lspec = {};
    lspec.type = AETHER;
    lspec.ipAddress = 0x0100007F; // 127.0.0.1
    lspec.ipPort = 1;
    Module module(2, false, 0);
    // connectFromSpec succeeds with no server on port 1. The absence shows only as the timeout
    // below.
    ASSERT_EQ(aErrNone, module.connectFromSpec(lspec));
    SystemClass system;
    system.init(&module, 0);
    uint32_t serial = 0;
    EXPECT_EQ(aErrTimeout, system.getSerialNumber(&serial));
}

// A router module with two members on its I2C network.
class RouterOverTCP : public ::testing::Test {
  protected:
    // The router and its members are added to the model before start, so the front end serves all
    // three from its first connection.
    void SetUp() override {
        vzsim::makeRouter(sim.model);
        vzsim::addRouterMember(sim.model, sIdentity(0x2181F0EE, 0x0A), true);
        vzsim::addRouterMember(sim.model, sIdentity(0x11223344, 0x40), true);
        ASSERT_TRUE(sim.start());
        router.setConfig(sDirectConfig());
        ASSERT_EQ(aErrNone, router.connectFromSpec(sim.lspec()));
    }
    SimulatedModule sim{sIdentity(0xD272031D, 4)};
    // Automatic networking is on, so this Module learns the router's address 4 when it connects.
    Module router{2, 0};
};

TEST_F(RouterOverTCP, MembersAreReachedThroughTheRoutersLink) {
    I2CClass i2c;
    i2c.init(&router, 0);
    // Speed 3 is accepted, while I2CClassLimits shows 4 refused.
    ASSERT_EQ(aErrNone, i2c.setSpeed(3));
    const uint8_t probe[2] = {0, 0};
    EXPECT_EQ(aErrNone, i2c.write(0x0A, 2, probe));
    // No device sits at 0x0C, so the write times out.
    EXPECT_EQ(aErrTimeout, i2c.write(0x0C, 2, probe));
    EXPECT_EQ(aErrNone, i2c.write(0x04, 2, probe)); // the router is on its network too

    // Networking is off, so the member keeps 0x0A after connecting through the router.
    Module member(0x0A, false, 0);
    member.setConfig(sDirectConfig());
    ASSERT_EQ(aErrNone, member.connectThroughLinkModule(&router));
    // Connecting through the same router a second time returns aErrNone, not busy.
    EXPECT_EQ(aErrNone, member.connectThroughLinkModule(&router)); // already connected
    EXPECT_EQ(0x0A, member.getModuleAddress());
    SystemClass system;
    system.init(&member, 0);
    uint32_t serial = 0;
    uint8_t routerAddress = 0;
    // Members answer only while the router routes their replies to this host.
    EXPECT_EQ(aErrTimeout, system.getSerialNumber(&serial));
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    ASSERT_EQ(aErrNone, routerSystem.routeToMe(1));
    EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
    EXPECT_EQ(0x2181F0EEu, serial);
    EXPECT_EQ(aErrNone, system.getRouter(&routerAddress));
    // The member reports its router as address 4, the router module's own.
    EXPECT_EQ(4, routerAddress);

    // The member's use of the shared link ends without ending the router's.
    EXPECT_EQ(aErrNone, member.disconnect());
    EXPECT_TRUE(router.isConnected());
    EXPECT_EQ(aErrNone, routerSystem.getSerialNumber(&serial));
    EXPECT_EQ(0xD272031Du, serial);
}

// The member holds its own use of the shared link: it goes on working after
// the router's Module is gone.
TEST_F(RouterOverTCP, MemberOutlivesTheRoutersModule) {
    // A second Module opens its own TCP connection to the same simulator, alongside the fixture's
    // router.
    auto transient = std::make_unique<Module>(2, 0);
    transient->setConfig(sDirectConfig());
    ASSERT_EQ(aErrNone, transient->connectFromSpec(sim.lspec()));
    SystemClass routing;
    routing.init(transient.get(), 0);
    // Replies are routed to this connection before it is shared with the member.
    ASSERT_EQ(aErrNone, routing.routeToMe(1));
    Module member(0x40, false, 0);
    member.setConfig(sDirectConfig());
    ASSERT_EQ(aErrNone, member.connectThroughLinkModule(transient.get()));
    // The Module whose link the member shares is destroyed here, yet the request below still
    // succeeds.
    transient.reset();
    SystemClass system;
    system.init(&member, 0);
    uint32_t serial = 0;
    EXPECT_EQ(aErrNone, system.getSerialNumber(&serial));
    EXPECT_EQ(0x11223344u, serial);
}

TEST(I2CClassLimits, RefusedBeforeSending) {
    Module module(2, 0);
    I2CClass i2c;
    i2c.init(&module, 0);
    uint8_t data[24] = {};
    // 24 bytes are refused with aErrSize for both write and read before anything is sent; the
    // module is not even connected.
    EXPECT_EQ(aErrSize, i2c.write(0x40, 24, data));
    EXPECT_EQ(aErrSize, i2c.read(0x40, 24, data));
    EXPECT_EQ(aErrParam, i2c.setSpeed(4));
    uint8_t speed = 9;
    // getSpeed succeeds without a connection and, after the refused setSpeed(4), gives 0 in place
    // of the 9.
    EXPECT_EQ(aErrNone, i2c.getSpeed(&speed));
    EXPECT_EQ(0, speed);
}

TEST(EntityHelpers, ByteCountToUnits) {
    size_t count = 12;
    // Twelve bytes in 4-byte units give a count of 3.
    EXPECT_EQ(aErrNone, EntityClass::getUEIBytesCheck(&count, 4));
    EXPECT_EQ(3u, count);
    count = 13;
    // 13 is not a multiple of 4, so the call gives aErrMemory and leaves the count at 13.
    EXPECT_EQ(aErrMemory, EntityClass::getUEIBytesCheck(&count, 4));
    EXPECT_EQ(13u, count);
    EXPECT_EQ(aErrParam, EntityClass::getUEIBytesCheck(nullptr, 4));
}

} // namespace
