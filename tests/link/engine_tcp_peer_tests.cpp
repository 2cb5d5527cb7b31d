// The link engine over TCP against a small peer in the test that misbehaves
// the way a module's network stack can: stops reading, resets mid-packet,
// accepts again.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NetNamespace.h"
#include "ProcessThreads.h"
#include "aLink.h"
#include "aLinkReconnect.h"
#include "aLink_Internal.h"
#include "aStream_Socket.h"

namespace {

using Bytes = std::vector<uint8_t>;
const Bytes kRoute = {0xAF, 0x01, 0x01};

struct Peer {
    int listener = -1;
    uint16_t port = 0;
    explicit Peer(int receiveBuffer = 0, uint32_t address = INADDR_LOOPBACK) {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Inherited by the accepted connections: a small window fills soon.
        if (receiveBuffer)
            setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(address);
        bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(listener, 4);
    }
    ~Peer() { close(listener); }
    int accept(int waitMs) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return -1;
        return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    // Reads what arrives until count bytes came or waitMs passed in silence.
    static Bytes read(int fd, size_t count, int waitMs) {
        Bytes got;
        uint8_t buffer[4096];
        while (got.size() < count) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, waitMs) != 1) break;
            size_t want = std::min(sizeof buffer, count - got.size());
            ssize_t n = recv(fd, buffer, want, 0);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // Drops the connection at once (RST), with whatever it had not read.
    static void reset(int fd) {
        linger now{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
        close(fd);
    }
};

// Every byte string the link writes is whole packets: address (even, or one
// of the two magic ones), size, data.
bool sWholePackets(const Bytes& bytes, size_t* packets) {
    size_t at = 0;
    *packets = 0;
    while (at < bytes.size()) {
        if (at + 2 > bytes.size()) return false;
        uint8_t address = bytes[at], size = bytes[at + 1];
        bool special = address == aPACKET_FORCEROUTE_ADDRESS || address == aPACKET_MAGIC_ADDRESS;
        if (((address & 1) && !special) || size > aPACKET_MAXDATA || at + 2 + size > bytes.size())
            return false;
        at += 2 + size;
        ++*packets;
    }
    return true;
}

aErr sPut(uint32_t id, uint8_t tag) {
    uint8_t data[aPACKET_MAXDATA];
    for (uint8_t& b : data)
        b = tag;
    aPacket* packet = aPacket_CreateWithData(2, sizeof data, data);
    aErr result = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    return result;
}

// A link to the peer at this address, once the peer has taken its connection
// and read the force-route that opens it.
void sOpenToPeer(Peer& peer, uint32_t address, uint32_t* id, int* first) {
    *id = aLink_CreateTCPIP(address, peer.port);
    ASSERT_NE(*id, 0u);
    *first = peer.accept(2000);
    ASSERT_GE(*first, 0);
    EXPECT_EQ(Peer::read(*first, kRoute.size(), 2000), kRoute);
}

// The peer stops reading, so pooled writes end up half on the wire; then it
// resets the connection after a few bytes, in the middle of a packet. The new
// connection must begin with a whole packet (the route the link sends when it
// reopens), never with the tail of one cut short on the old connection.
TEST(TcpPeer, ResetMidPacketNeverResumesWithATail) {
    Peer peer(2048);
    uint32_t id = 0;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(sOpenToPeer(peer, htonl(INADDR_LOOPBACK), &id, &first));

    aLink_EnablePooledPackets(id, true);
    uint32_t reopened = aLink_GetReopenCount(id);
    // Far more than the buffers on both sides hold. A put waits for room while
    // the writer makes progress, so the writer is still at work on them when
    // the peer drops the connection (unless it gave the connection up first).
    for (int i = 0; i < 8000 && aLink_GetStatus(id) == aLINK_RUNNING; i++)
        if (sPut(id, (uint8_t)(i * 2)) != aErrNone) break;
    Bytes head = Peer::read(first, 7, 2000);
    ASSERT_EQ(head.size(), 7u);
    Peer::reset(first);

    int second = peer.accept(aLINK_RECONNECT_WAIT_MS);
    ASSERT_GE(second, 0) << "the link reopens by itself";
    EXPECT_EQ(aLink_AwaitRunning(id, aLINK_RECONNECT_WAIT_MS), aErrNone);
    EXPECT_EQ(aLink_GetReopenCount(id), reopened + 1);
    // New traffic on the new connection, then everything it received.
    ASSERT_EQ(sPut(id, 0x42), aErrNone);
    Bytes after = Peer::read(second, 1 << 20, 500);
    ASSERT_GE(after.size(), kRoute.size());
    EXPECT_EQ(Bytes(after.begin(), after.begin() + 3), kRoute) << "first bytes are a tail";
    size_t packets = 0;
    EXPECT_TRUE(sWholePackets(after, &packets)) << ::testing::PrintToString(after);
    close(second);
    aLink_Destroy(&id);
}

// A write into a connection that is gone is the caller's error at once (not
// a reply time-out later), and the link shows it in its status.
TEST(TcpPeer, WriteIntoALostConnectionFailsWhereItHappens) {
    Peer peer;
    uint32_t id = 0;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(sOpenToPeer(peer, htonl(INADDR_LOOPBACK), &id, &first));
    close(peer.listener); // nobody to reconnect to
    peer.listener = -1;
    Peer::reset(first);

    aErr result = aErrNone;
    for (int i = 0; i < 3 && result == aErrNone; i++)
        result = sPut(id, 0x10);
    EXPECT_NE(result, aErrNone);
    EXPECT_EQ(aLink_GetStatus(id), aLINK_IOERROR);
    EXPECT_EQ(sPut(id, 0x12), aErrConnection) << "nothing queues for a lost connection";
    EXPECT_EQ(aLink_AwaitRunning(id, 300), aErrTimeout);
    aLink_Destroy(&id);
}

// A request that went out on a connection the module then dropped is never
// answered: its wait ends as soon as the link has made the connection anew,
// even when the link already runs again by the time the wait begins.
TEST(TcpPeer, AReplyWaitEndsWhenTheConnectionWasMadeAnew) {
    Peer peer;
    uint32_t id = 0;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(sOpenToPeer(peer, htonl(INADDR_LOOPBACK), &id, &first));
    ASSERT_EQ(sPut(id, 0x20), aErrNone);
    EXPECT_EQ(Peer::read(first, 2 + aPACKET_MAXDATA, 2000).size(), 2u + aPACKET_MAXDATA);
    Peer::reset(first);
    int second = peer.accept(aLINK_RECONNECT_WAIT_MS);
    ASSERT_GE(second, 0);
    ASSERT_EQ(aLink_AwaitRunning(id, aLINK_RECONNECT_WAIT_MS), aErrNone);

    const unsigned long wait = 60000;
    auto start = std::chrono::steady_clock::now();
    aPacket* stale = aLink_AwaitFirst(id, drainAll, nullptr, wait);
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(stale, nullptr);
    EXPECT_LT(spent, std::chrono::milliseconds(wait)) << "the wait ran out instead of ending";

    // A request on the new connection is waited for as ever.
    EXPECT_EQ(Peer::read(second, kRoute.size(), 2000), kRoute);
    ASSERT_EQ(sPut(id, 0x22), aErrNone);
    EXPECT_EQ(Peer::read(second, 2 + aPACKET_MAXDATA, 2000).size(), 2u + aPACKET_MAXDATA);
    const uint8_t answer[] = {2, 1, 0x55};
    ASSERT_EQ(send(second, answer, sizeof answer, 0), (ssize_t)sizeof answer);
    aPacket* reply = aLink_AwaitFirst(id, drainAll, nullptr, wait);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->data[0], 0x55);
    aPacket_Destroy(&reply);
    close(second);
    aLink_Destroy(&id);
}

// A packet put for one connection never goes out on the next: a module would
// take a byte string's tail for a string of its own. A put that names the old
// connection is refused; one that passed its check just before the reopen
// (queued with the old generation, as that race leaves it) is dropped by the
// writer, also from the middle of a pool.
class StalePut : public ::testing::TestWithParam<bool> {};

TEST_P(StalePut, NeverReachesTheNewConnection) {
    Peer peer;
    uint32_t id = 0;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(sOpenToPeer(peer, htonl(INADDR_LOOPBACK), &id, &first));
    aLink_EnablePooledPackets(id, GetParam());
    const uint32_t old = aLink_GetReopenCount(id);
    Peer::reset(first);
    int second = peer.accept(aLINK_RECONNECT_WAIT_MS);
    ASSERT_GE(second, 0);
    ASSERT_EQ(aLink_AwaitRunning(id, aLINK_RECONNECT_WAIT_MS), aErrNone);
    EXPECT_EQ(Peer::read(second, kRoute.size(), 2000), kRoute);

    auto packet = [](uint8_t tag) {
        Bytes data(aPACKET_MAXDATA, tag);
        return std::unique_ptr<aPacket, void (*)(aPacket*)>(
            aPacket_CreateWithData(2, aPACKET_MAXDATA, data.data()),
            [](aPacket* p) { aPacket_Destroy(&p); });
    };
    EXPECT_EQ(aLink_PutPacketOn(id, packet(0x30).get(), old), aErrConnection);
    std::shared_ptr<aLink> link = sGetLink(id);
    ASSERT_TRUE(link);
    {
        // The writer takes the first and waits, so all three leave as one pool.
        std::lock_guard<std::mutex> hold(link->writeLock);
        const uint32_t now = aLink_GetReopenCount(id);
        ASSERT_EQ(_aLink_Queue(link.get(), packet(0x31).get(), now), aErrNone);
        ASSERT_EQ(_aLink_Queue(link.get(), packet(0x32).get(), old), aErrNone);
        ASSERT_EQ(_aLink_Queue(link.get(), packet(0x33).get(), now), aErrNone);
    }
    link.reset();
    Bytes got = Peer::read(second, 1 << 16, 500);
    size_t packets = 0;
    ASSERT_TRUE(sWholePackets(got, &packets)) << ::testing::PrintToString(got);
    Bytes tags; // each packet's first data byte
    for (size_t at = 0; at < got.size(); at += 2 + got[at + 1])
        tags.push_back(got[at + 1] ? got[at + 2] : 0);
    EXPECT_EQ(tags, Bytes({0x31, 0x33}));
    close(second);
    aLink_Destroy(&id);
}

INSTANTIATE_TEST_SUITE_P(Writes, StalePut, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Pooled") : std::string("OneByOne");
                         });

// The module's host goes away: the link goes on reopening, and each connect
// waits for an answer that never comes. A stop ends that wait instead of
// sitting it out, and the destroy leaves no thread behind.
TEST(TcpPeer, StopEndsAReopenThatWaitsForAGoneHost) {
    ASSERT_EQ(NetNamespace_Enter(), 0) << "needs a network namespace of its own";
    const char* host = "10.9.9.9";
    ASSERT_TRUE(NetNamespace_AddAddress("lo:9", host) && NetNamespace_RouteToLoopback(host))
        << strerror(errno);
    std::thread([] {}).join(); // a sanitizer's own thread starts with the first one
    const size_t threads = sThreadCount();
    Peer peer(0, ntohl(inet_addr(host)));
    uint32_t id = 0;
    int first = -1;
    ASSERT_NO_FATAL_FAILURE(sOpenToPeer(peer, inet_addr(host), &id, &first));
    close(peer.listener);
    peer.listener = -1;
    Peer::reset(first);
    ASSERT_TRUE(NetNamespace_RemoveAddress("lo:9")) << strerror(errno);

    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; i++, usleep(5000))
        waiting = NetNamespace_ConnectPending(host);
    ASSERT_TRUE(waiting) << "the link did not try to reconnect";
    std::shared_ptr<aLink> link = sGetLink(id);
    ASSERT_TRUE(link);
    EXPECT_EQ(aLink_Stop(link.get()), aErrNone);
    EXPECT_EQ(aStream_SocketWokenConnects(link->stream), 1u) << "the stop waited out the connect";
    link.reset();
    EXPECT_EQ(aLink_Destroy(&id), aErrNone);
    EXPECT_EQ(sThreadCount(), threads) << "the link left a thread behind";
}

} // namespace
