// What a link server does with clients that misbehave: frames no client link
// would send, subscribers that stop listening, and byte writes longer than
// the server's internal queues. Clients here are raw ZeroMQ sockets, as a
// client written from the wire format alone would be.
#include <czmq.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ServerLinkFixture.h"
#include "aServer.h"
#include "aServer_Internal.h"

namespace serverlink {
namespace {

const uint8_t kSerialOption = 9;
const uint8_t kBuildOption = 43;
const uint8_t kNameOption = 32;

std::vector<uint8_t> sFrameBytes(zframe_t* frame) {
    return std::vector<uint8_t>(zframe_data(frame), zframe_data(frame) + zframe_size(frame));
}

void sSend(zsock_t* socket, const std::vector<uint8_t>& bytes) {
    zframe_t* frame = zframe_new(bytes.data(), bytes.size());
    ASSERT_EQ(0, zframe_send(&frame, socket, 0));
}

zsock_t* sRawClient(uint16_t port) {
    zsock_t* raw = zsock_new(ZMQ_DEALER);
    EXPECT_EQ(0, zsock_connect(raw, "tcp://127.0.0.1:%u", port));
    zsock_set_rcvtimeo(raw, 5000);
    return raw;
}

// Packets the module took in, heartbeat answers left out.
unsigned sRequestsIn(vzsim::ModuleModel& model) {
    vzsim::ModelStats stats = model.stats();
    return stats.packetsIn - stats.heartbeatReplies - stats.heartbeatBadReplies;
}

// A frame that holds anything a client link would not send is dropped whole:
// none of it reaches the module, and the next client's request is served at
// once instead of behind a reply wait per bad packet.
TEST_F(ServerLink, InvalidFramesNeverReachTheModule) {
    open();
    uint32_t other = addClient();
    zsock_t* raw = sRawClient(port);
    const std::vector<uint8_t> get = {kModule, 3, cmdSYSTEM, aUEI_GET | kSerialOption,
                                      aUEI_REQUEST};
    auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<uint8_t> oversized = {kModule, 29};
    oversized.resize(31, 1);
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
    } cases[] = {
        {"a get and 26 zero bytes", join(get, std::vector<uint8_t>(26, 0))},
        {"an empty packet to address 0", {0, 0}},
        {"a get to an odd address", {5, 3, cmdSYSTEM, aUEI_GET | kSerialOption, aUEI_REQUEST}},
        {"an empty packet to the module", {kModule, 0}},
        {"data for the magic address", {aPACKET_MAGIC_ADDRESS, 1, 0}},
        {"a force-route without its byte", {aPACKET_FORCEROUTE_ADDRESS, 0}},
        {"a get and a cut packet", join(get, {kModule, 3, cmdSYSTEM})},
        {"a size above 28", oversized},
        {"one byte", {kModule}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unsigned requests = sRequestsIn(*model);
        unsigned dropped = model->stats().bytesDropped;
        sSend(raw, c.frame);
        // Requests pass the server in order: once this one is answered the
        // bad frame has been dealt with.
        uint32_t build = 0;
        EXPECT_EQ(aErrNone, sGetSystemInt(other, kModule, kBuildOption, &build));
        EXPECT_EQ(requests + 1, sRequestsIn(*model)) << "only the good request reached it";
        EXPECT_EQ(dropped, model->stats().bytesDropped);
    }
    // The same client's good frames are still served.
    sSend(raw, get);
    zframe_t* reply = zframe_recv(raw);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ(kSerialOption, sFrameBytes(reply)[3]);
    zframe_destroy(&reply);
    zsock_destroy(&raw);
}

std::vector<uint8_t> sStreamRequest(uint8_t option, uint8_t streamed) {
    return {kModule, 7, cmdSTREAM, option, aUEI_REQUEST, kModule, cmdSYSTEM, streamed, 0};
}

// Reads frames until the module's answer to a stream request (0xC0 | option),
// passing over batches; false when none comes.
bool sAwaitStreamAnswer(zsock_t* socket, uint8_t option) {
    while (zframe_t* frame = zframe_recv(socket)) {
        std::vector<uint8_t> bytes = sFrameBytes(frame);
        zframe_destroy(&frame);
        if (bytes.size() == 5 && bytes[2] == cmdSTREAM && bytes[3] == (0xC0 | option)) return true;
    }
    return false;
}

// A client stops getting batches once it has disabled the streams it
// enabled, and is forgotten when its connection goes; the others go on.
TEST_F(ServerLink, SubscribersGoWhenTheyDisableOrDisconnect) {
    model->setStreamRate(200);
    model->setHeartbeatInterval(100);
    ASSERT_NO_FATAL_FAILURE(startServer());
    zsock_t* leaving = sRawClient(served);
    zsock_t* staying = sRawClient(served);
    zsock_t* gone = sRawClient(served);
    sSend(leaving, sStreamRequest(0x81, kSerialOption));
    ASSERT_TRUE(sAwaitStreamAnswer(leaving, 0x01));
    sSend(staying, sStreamRequest(0x81, kBuildOption));
    ASSERT_TRUE(sAwaitStreamAnswer(staying, 0x01));
    sSend(gone, sStreamRequest(0x81, kBuildOption));
    ASSERT_TRUE(sAwaitStreamAnswer(gone, 0x01));
    EXPECT_EQ(3u, subscribers());
    zframe_t* batch = zframe_recv(leaving);
    ASSERT_NE(nullptr, batch) << "batches reach it while it streams";
    zframe_destroy(&batch);

    // Its disable is answered after it was taken off the list: every frame
    // after the answer would be a batch it no longer wants.
    sSend(leaving, sStreamRequest(0x82, kSerialOption));
    ASSERT_TRUE(sAwaitStreamAnswer(leaving, 0x02));
    EXPECT_EQ(2u, subscribers());
    for (int i = 0; i < 3; i++) {
        batch = zframe_recv(staying);
        ASSERT_NE(nullptr, batch) << "the other subscriber's samples go on";
        zframe_destroy(&batch);
    }
    zsock_set_rcvtimeo(leaving, 300);
    batch = zframe_recv(leaving);
    EXPECT_EQ(nullptr, batch) << "no batch after the disable";
    zframe_destroy(&batch);

    // A subscriber that closes its connection without a disable.
    zsock_destroy(&gone);
    EXPECT_TRUE(sEventually([&] { return subscribers() == 1; }, 10000));
    batch = zframe_recv(staying);
    EXPECT_NE(nullptr, batch);
    zframe_destroy(&batch);

    zsock_destroy(&leaving);
    zsock_destroy(&staying);
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
}

// A subscriber whose process stops (its connection still open, but silent:
// no heartbeat answered) is removed once the silence bound has passed.
TEST_F(ServerLink, SilentSubscriberIsRemoved) {
    model->setStreamRate(200);
    model->setHeartbeatInterval(100);
    ASSERT_NO_FATAL_FAILURE(startServer());
    int out[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    std::string portText = std::to_string(served), moduleText = std::to_string(kModule),
                optionText = std::to_string(kSerialOption);
    pid_t child = fork();
    if (child == 0) {
        dup2(out[1], STDOUT_FILENO);
        execl(SILENT_SUBSCRIBER_PATH, SILENT_SUBSCRIBER_PATH, portText.c_str(), moduleText.c_str(),
              optionText.c_str(), (char*)nullptr);
        _exit(127);
    }
    close(out[1]);
    ASSERT_GT(child, 0);
    std::string said;
    char c;
    pollfd readable = {out[0], POLLIN, 0};
    while (said.find("subscribed\n") == std::string::npos && poll(&readable, 1, 20000) > 0 &&
           read(out[0], &c, 1) == 1)
        said += c;
    close(out[0]);
    EXPECT_NE(std::string::npos, said.find("subscribed\n")) << said;
    EXPECT_EQ(1u, subscribers());
    kill(child, SIGSTOP);
    EXPECT_TRUE(sEventually([&] { return subscribers() == 0; }, aSERVER_CLIENT_SILENCE_MS * 3));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(aErrNone, aServer_Destroy(&server));
}

// A byte write of more packets than the queue between the server's tasks
// holds reaches the module whole and in order, and is answered once.
TEST_F(ServerLink, ByteWriteLongerThanTheInternalQueueArrivesWhole) {
    open();
    const size_t kPackets = 2100; // the internal queue holds 2000 messages
    uei request{};
    request.module = kModule;
    request.command = cmdSYSTEM;
    request.option = aUEI_SET | kNameOption;
    request.type = ueiBytes;
    std::string name(kPackets * 24, 'n');
    for (size_t i = 0; i < name.size(); i++)
        name[i] = (char)('a' + i % 26);
    request.value.bytes.data = (const uint8_t*)name.data();
    request.value.bytes.length = name.size();
    ASSERT_EQ(kPackets, aUEI_BytesPacketCount(name.size()));
    std::vector<std::vector<uint8_t>> write;
    zsock_t* raw = sRawClient(port);
    zsock_set_rcvtimeo(raw, 60000);
    for (size_t n = 0; n < kPackets; n++) {
        aPacket* packet = aUEI_CreateBytesPacket(&request, n);
        write.emplace_back(packet->data, packet->data + packet->dataSize);
        uint8_t wire[aPACKET_MAXWIRE];
        size_t length = aPacket_ToWire(packet, wire, sizeof wire);
        aPacket_Destroy(&packet);
        sSend(raw, std::vector<uint8_t>(wire, wire + length));
    }
    zframe_t* reply = zframe_recv(raw);
    ASSERT_NE(nullptr, reply);
    EXPECT_EQ((std::vector<uint8_t>{kModule, 3, cmdSYSTEM, aUEI_SET_REPLY | kNameOption, 0}),
              sFrameBytes(reply));
    zframe_destroy(&reply);
    zsock_destroy(&raw);

    std::vector<std::vector<uint8_t>> got = seen();
    auto first = std::find(got.begin(), got.end(), write[0]);
    ASSERT_NE(got.end(), first);
    ASSERT_EQ((long)kPackets, got.end() - first);
    for (size_t n = 0; n < kPackets; n++)
        ASSERT_EQ(write[n], first[n]) << "packet " << n << " of the write";
    model->locked([&](vzsim::ModuleModel& m) {
        EXPECT_EQ(name, m.primary()->identity().name);
        return 0;
    });
}

} // namespace
} // namespace serverlink
