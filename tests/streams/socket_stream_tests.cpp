// The TCP transport against a loopback peer made by the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <atomic>
#include <string>
#include <thread>
#include <sys/socket.h>
#include <unistd.h>

#include "aStream_Socket.h"
#include "aTime.h"

namespace {

struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        listen(fd, 4);
    }
    ~Listener() { close(fd); }
    int accept(int waitMs = 2000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, waitMs) != 1) return -1;
        return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

uint32_t loopback() {
    return htonl(INADDR_LOOPBACK);
}

// Reads with the stream until n bytes came or a second passed.
std::string readSome(aStream* s, size_t n) {
    std::string out;
    uint64_t end = aTime_GetMSTicks() + 2000;
    while (out.size() < n && aTime_GetMSTicks() < end) {
        uint8_t b;
        aErr err = aStream_Read(s, &b, 1);
        if (err == aErrNone)
            out.push_back(char(b));
        else if (err != aErrNotReady)
            break;
    }
    return out;
}

} // namespace

TEST(SocketStream, MovesBytesBothWays) {
    Listener l;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), l.port, &s), aErrNone);
    int peer = l.accept();
    ASSERT_GE(peer, 0);

    uint8_t b;
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrNotReady); // idle: waits briefly, then not ready

    const uint8_t wire[] = {0x04, 0x00, 0xAD, 0x00, 0xFF};
    ASSERT_EQ(aStream_Write(s, wire, sizeof(wire)), aErrNone);
    char got[8] = {};
    ASSERT_EQ(recv(peer, got, sizeof(wire), MSG_WAITALL), (ssize_t)sizeof(wire));
    EXPECT_EQ(0, memcmp(got, wire, sizeof(wire)));

    // A multi-byte read that sees half of its bytes keeps them for later.
    ASSERT_EQ(send(peer, "ab", 2, 0), 2);
    uint8_t four[4];
    uint64_t end = aTime_GetMSTicks() + 2000;
    while (aStream_Buffered(s) < 2 && aTime_GetMSTicks() < end)
        EXPECT_EQ(aStream_Read(s, four, 4), aErrNotReady);
    ASSERT_EQ(send(peer, "cd", 2, 0), 2);
    EXPECT_EQ(readSome(s, 4), "abcd");

    close(peer);
    EXPECT_EQ(aStream_Destroy(&s), aErrNone);
}

// A lost connection, closed in order or reset, is reported by the get and
// the write that meet it and by every later one, until a reopen makes a new
// connection; the transport never reconnects by itself.
class SocketStreamLoss : public ::testing::TestWithParam<bool> {};

TEST_P(SocketStreamLoss, IsReportedUntilAReopen) {
    auto* l = new Listener;
    aStream* s = nullptr;
    ASSERT_EQ(aStream_CreateSocket(loopback(), l->port, &s), aErrNone);
    int first = l->accept();
    ASSERT_GE(first, 0);
    if (GetParam()) {
        linger now{1, 0};
        setsockopt(first, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    close(first);

    uint8_t b;
    aErr err = aErrNotReady;
    for (int i = 0; i < 100 && err == aErrNotReady; i++)
        err = aStream_Read(s, &b, 1);
    EXPECT_EQ(err, aErrConnection);
    const uint8_t ping[] = {0x02, 0x01, 0x17};
    EXPECT_EQ(aStream_Write(s, ping, sizeof(ping)), aErrConnection);
    EXPECT_EQ(aStream_Read(s, &b, 1), aErrConnection) << "stays lost";
    EXPECT_LT(l->accept(50), 0) << "no reconnection behind the caller's back";

    ASSERT_EQ(aStream_Reopen(s), aErrNone);
    int second = l->accept();
    ASSERT_GE(second, 0);
    ASSERT_EQ(aStream_Write(s, ping, sizeof(ping)), aErrNone);
    char got[3];
    ASSERT_EQ(recv(second, got, 3, MSG_WAITALL), 3);
    EXPECT_EQ(got[2], 0x17);
    ASSERT_EQ(send(second, "z", 1, 0), 1);
    EXPECT_EQ(readSome(s, 1), "z");

    delete l; // the module is gone: a reopen fails and says so
    close(second);
    EXPECT_EQ(aStream_Reopen(s), aErrConnection);
    EXPECT_EQ(aStream_Write(s, ping, sizeof(ping)), aErrConnection);
    aStream_Destroy(&s);
}

INSTANTIATE_TEST_SUITE_P(CloseKinds, SocketStreamLoss, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Reset" : "Orderly";
                         });

TEST(SocketStream, RefusedConnectionIsAResourceError) {
    uint16_t port;
    {
        Listener l; // take a free port, then close it
        port = l.port;
    }
    aStream* s = reinterpret_cast<aStream*>(1);
    EXPECT_EQ(aStream_CreateSocket(loopback(), port, &s), aErrResource);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(aStream_CreateSocket(loopback(), port, nullptr), aErrResource);
}
