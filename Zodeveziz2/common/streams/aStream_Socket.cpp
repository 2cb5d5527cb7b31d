#include "aStream_Socket.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <new>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "aWaker.h"

namespace {

const uint32_t sConnected = 1;
const int sWriteAttempts = 10;
const int sWritePauseMs = 60;

typedef struct aSocketStream {
    uint16_t port;
    struct sockaddr_in address;
    // The reader and the writer thread both use the socket: they use it under
    // a shared lock, a reopen takes it exclusively, so no descriptor is closed
    // while the other thread is in a call on it. A write holds the lock from
    // its first byte to its last, so a packet never ends on another
    // connection than the one it began on.
    std::atomic<int> socket;
    std::atomic<uint32_t> flags;
    std::shared_mutex useLock;
    // Written to end a waiting get or connect at once (a link that stops).
    int wakeFd = -1;
    std::atomic<uint32_t> wokenConnects{0};
    // Bytes received but not yet delivered; the reader alone touches them.
    // One receive takes whatever has arrived, so a packet costs one system
    // call rather than several per byte.
    uint8_t received[1024];
    size_t receivedCount = 0;
    size_t receivedNext = 0;
    uint16_t check;
} aSocketStream;

bool sValid(const aSocketStream* s) {
    return s && s->check == aSOCKET_CHECK;
}

bool sLostConnection(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT || error == EPIPE ||
           error == EBADF;
}

aErr sSocketStreamSetOptions(aSocketStream* s, int fd) {
    if (!sValid(s)) return aErrIO;
    int on = 1;
    struct timeval none = {0, 0};
    struct linger lingerNone = {1, 0};
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none)) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lingerNone, sizeof(lingerNone)) != 0)
        return aErrIO;
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return aErrIO;
    return aErrNone;
}

// Only with the socket exclusively locked (or unshared).
void sSocketStreamClose(aSocketStream* s) {
    s->flags &= ~sConnected;
    int fd = s->socket.exchange(-1);
    if (fd >= 0) close(fd);
    s->receivedCount = s->receivedNext = 0;
}

// The connection is gone: every later get and write says so until a reopen.
// The descriptor stays open until then, since the other thread may be in a
// call on it.
aErr sLose(aSocketStream* s) {
    s->flags &= ~sConnected;
    return aErrConnection;
}

aErr sConnectError(int error) {
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EAGAIN:
    case EINPROGRESS:
    case ENETUNREACH:
    case EHOSTUNREACH:
        return aErrConnection;
    default:
        return aErrIO;
    }
}

// Non-blocking connect with a bounded wait, so an unreachable host cannot hold
// a thread for the kernel's two-minute SYN time-out. A wake ends the wait too
// (a link that stops while it reopens).
aErr sSocketStreamReset(aSocketStream* s) {
    if (!sValid(s)) return aErrInitialization;
    sSocketStreamClose(s);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return aErrIO;
    int error = 0;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&s->address), sizeof(s->address)) != 0) {
        error = errno;
        if (error == EINPROGRESS) {
            struct pollfd p[2] = {{fd, POLLOUT, 0}, {s->wakeFd, POLLIN, 0}};
            int ready;
            do {
                ready = poll(p, 2, aSOCKET_CONNECT_WAIT_MS);
            } while (ready < 0 && errno == EINTR);
            socklen_t len = sizeof(error);
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (ready > 0 && (p[1].revents & POLLIN)) {
                aWaker_Take(s->wakeFd);
                s->wokenConnects++;
                error = ETIMEDOUT;
            } else if (ready < 0 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) {
                error = errno;
            }
        }
    }
    if (error != 0) {
        close(fd);
        return sConnectError(error);
    }
    aErr err = sSocketStreamSetOptions(s, fd);
    s->socket = fd;
    if (err == aErrNone) s->flags |= sConnected;
    return err;
}

aErr sSocketStreamReopen(void* reference) {
    aSocketStream* s = static_cast<aSocketStream*>(reference);
    if (!sValid(s)) return aErrInitialization;
    std::unique_lock<std::shared_mutex> exclusive(s->useLock);
    // A wake left from the lost connection is not meant for this connect.
    struct pollfd p = {s->wakeFd, POLLIN, 0};
    if (poll(&p, 1, 0) > 0) aWaker_Take(s->wakeFd);
    return sSocketStreamReset(s);
}

void sSocketStreamWake(void* reference) {
    aSocketStream* s = static_cast<aSocketStream*>(reference);
    if (sValid(s)) aWaker_Signal(s->wakeFd);
}

aErr sSocketStreamGet(uint8_t* byte, void* reference) {
    aSocketStream* s = static_cast<aSocketStream*>(reference);
    if (!sValid(s)) return aErrParam;
    if (s->receivedNext < s->receivedCount) {
        *byte = s->received[s->receivedNext++];
        return aErrNone;
    }
    std::shared_lock<std::shared_mutex> use(s->useLock);
    if (!(s->flags & sConnected)) return aErrConnection;
    int fd = s->socket;
    // Wait briefly for readiness: an idle link costs next to nothing, an
    // arriving byte or a wake-up ends the wait at once.
    struct pollfd p[2] = {{fd, POLLIN, 0}, {s->wakeFd, POLLIN, 0}};
    int ready = poll(p, 2, aSOCKET_GET_WAIT_MS);
    if (ready <= 0) return aErrNotReady;
    if (p[1].revents & POLLIN) {
        aWaker_Take(s->wakeFd);
        return aErrNotReady;
    }
    ssize_t n = recv(fd, s->received, sizeof s->received, MSG_DONTWAIT);
    if (n > 0) {
        *byte = s->received[0];
        s->receivedCount = (size_t)n;
        s->receivedNext = 1;
        return aErrNone;
    }
    // An orderly close ends the connection just as a reset does (a module
    // closes its socket when it restarts).
    if (n == 0) return sLose(s);
    int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) return aErrNotReady;
    if (sLostConnection(error)) return sLose(s);
    return aErrIO;
}

aErr sSocketStreamWrite(const uint8_t* data, size_t length, void* reference) {
    aSocketStream* s = static_cast<aSocketStream*>(reference);
    if (!sValid(s)) return aErrParam;
    std::shared_lock<std::shared_mutex> use(s->useLock);
    if (!(s->flags & sConnected)) return aErrConnection;
    int fd = s->socket;
    size_t sent = 0;
    int attempts = 0;
    while (sent < length && attempts < sWriteAttempts) {
        ssize_t n = send(fd, data + sent, length - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += (size_t)n;
            if (sent < length) attempts = 1;
            continue;
        }
        int error = n < 0 ? errno : EAGAIN;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            attempts++;
            // Wait for room rather than sleeping blindly.
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, sWritePauseMs);
            continue;
        }
        if (sLostConnection(error)) return sLose(s);
        // Whatever part went out is on a connection we can no longer trust.
        if (sent > 0) sLose(s);
        return aErrIO;
    }
    if (sent == length) return aErrNone;
    // A packet cut short leaves the module reading its tail as a header: the
    // connection is given up, so the next packet starts on a new one.
    if (sent > 0) sLose(s);
    return aErrWrite;
}

aErr sSocketStreamPut(uint8_t byte, void* reference) {
    return sSocketStreamWrite(&byte, 1, reference);
}

aErr sSocketStreamDelete(void* reference) {
    aSocketStream* s = static_cast<aSocketStream*>(reference);
    if (!sValid(s)) return aErrIO;
    sSocketStreamClose(s);
    if (s->wakeFd >= 0) close(s->wakeFd);
    s->check = 0;
    delete s;
    return aErrNone;
}

} // namespace

aErr aStream_CreateSocket(uint32_t address, uint16_t port, aStream** stream) {
    if (!stream) return aErrResource;
    *stream = nullptr;
    aSocketStream* s = new (std::nothrow) aSocketStream();
    if (!s) return aErrResource;
    s->check = aSOCKET_CHECK;
    s->port = port;
    s->socket = -1;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = address;
    s->wakeFd = aWaker_Create();
    if (s->wakeFd < 0 || sSocketStreamReset(s) != aErrNone) {
        sSocketStreamDelete(s);
        return aErrResource;
    }
    aStream* result = aStream_Create(sSocketStreamGet, sSocketStreamPut, sSocketStreamWrite,
                                     sSocketStreamDelete, s);
    if (!result) {
        sSocketStreamDelete(s);
        return aErrResource;
    }
    aStream_SetReopen(result, sSocketStreamReopen);
    aStream_SetWake(result, sSocketStreamWake);
    *stream = result;
    return aErrNone;
}

uint32_t aStream_SocketWokenConnects(const aStream* stream) {
    if (!aVALIDSTREAM(stream) || stream->wake != sSocketStreamWake) return 0;
    const aSocketStream* s = static_cast<const aSocketStream*>(stream->reference);
    return sValid(s) ? s->wokenConnects.load() : 0;
}
