/*
 * Opens an IPv4 UDP multicast socket as either a sender or a receiver and moves datagrams through
 * it. aMulticast_Create turns the numeric addresses into text and resolves them back into the
 * group, bind and interface addresses. It then opens the socket and configures it with sSetUp; on
 * any failure it frees the object through aMulticast_Destroy and returns null. Send works only on
 * a sender and Receive only on a receiver, each returning a byte count or a negative code.
 */
#include "aMulticast.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

const int kReceiveTimeoutMs = 1000;
const int kTtl = 1;

// Numeric-only lookup with no name service, copying the first IPv4 UDP result; with passive and a
// null host it yields the wildcard address the receiver binds to.
bool _resolveAddress(const char* host, const char* port, bool passive, sockaddr_in* out) {
    addrinfo hints = {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    if (getaddrinfo(host, port, &hints, &found) != 0 || found == nullptr) return false;
    memcpy(out, found->ai_addr, sizeof *out);
    freeaddrinfo(found);
    return true;
}

// Sets SO_REUSEADDR to 0 explicitly, so a second receiver's bind to the same port fails and
// aMulticast_Create returns null.
bool _setReuse(int fd) {
    int off = 0;
    return setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) == 0;
}

bool _joinMulticastGroup(int fd, const aMulticast* m) {
    ip_mreq request = {};
    request.imr_multiaddr = m->group.sin_addr;
    request.imr_interface = m->interface.sin_addr;
    return setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0;
}

bool _setSendInterface(int fd, const aMulticast* m) {
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &m->interface.sin_addr,
                      sizeof m->interface.sin_addr) == 0;
}

bool _setMulticastTtl(int fd) {
    unsigned char ttl = kTtl;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0;
}

// Splits kReceiveTimeoutMs into seconds and microseconds: 1000 ms gives {1, 0}, and 1500 would
// give {1, 500000}.
bool _setReceiveTimeout(int fd) {
    timeval timeout = {kReceiveTimeoutMs / 1000, (kReceiveTimeoutMs % 1000) * 1000};
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0;
}

bool _setMulticastLoopBack(int fd) {
    unsigned char on = 1;
    return setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &on, sizeof on) == 0;
}

// The reuse option is set before bind because it only affects a later bind; only a receiver binds,
// and a sender is never bound here.
bool sSetUp(aMulticast* m) {
    int fd = m->socket;
    if (!_setReuse(fd)) return false;
    if (!m->sender && bind(fd, (const sockaddr*)&m->bind, sizeof m->bind) != 0) return false;
    return _joinMulticastGroup(fd, m) && _setSendInterface(fd, m) && _setMulticastTtl(fd) &&
           _setReceiveTimeout(fd) && _setMulticastLoopBack(fd);
}

} // namespace

aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool sender) {
    // Zero selects loopback, stored in network order like the caller's addresses.
    if (interfaceAddress == 0) interfaceAddress = htonl(INADDR_LOOPBACK);
    char interfaceText[INET_ADDRSTRLEN], groupText[INET_ADDRSTRLEN], portText[8];
    if (!inet_ntop(AF_INET, &interfaceAddress, interfaceText, sizeof interfaceText) ||
        !inet_ntop(AF_INET, &groupAddress, groupText, sizeof groupText))
        return nullptr;
    // Port 5670 becomes "5670"; eight bytes hold any uint16_t in decimal plus the terminator.
    snprintf(portText, sizeof portText, "%u", port);

    aMulticast* m = new aMulticast();
    // Set to -1 first, so aMulticast_Destroy after a failed resolve skips close.
    m->socket = -1;
    m->sender = sender ? 1 : 0;
    bool resolved = _resolveAddress(groupText, portText, false, &m->group) &&
                    (sender ? _resolveAddress(interfaceText, "0", false, &m->bind)
                            : _resolveAddress(nullptr, portText, true, &m->bind)) &&
                    _resolveAddress(interfaceText, "0", false, &m->interface);
    if (resolved) m->socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m->socket < 0 || !sSetUp(m)) {
        aMulticast_Destroy(&m);
        return nullptr;
    }
    return m;
}

int aMulticast_Send(aMulticast* m, const void* data, size_t length) {
    if (m == nullptr) return aMULTICAST_NONE;
    if (!m->sender) return aMULTICAST_WRONG_SIDE;
    // Each datagram goes to the group address and port resolved in aMulticast_Create.
    ssize_t sent = sendto(m->socket, data, length, 0, (const sockaddr*)&m->group, sizeof m->group);
    return sent < 0 ? aMULTICAST_ERROR : (int)sent;
}

int aMulticast_Receive(aMulticast* m, void* buffer, size_t size) {
    if (m == nullptr) return aMULTICAST_NONE;
    if (m->sender) return aMULTICAST_WRONG_SIDE;
    // Blocks for at most the 1 s SO_RCVTIMEO; a time-out shows up as recv failing, and so as
    // aMULTICAST_ERROR.
    ssize_t received = recv(m->socket, buffer, size, 0);
    return received < 0 ? aMULTICAST_ERROR : (int)received;
}

int aMulticast_Destroy(aMulticast** m) {
    if (m == nullptr || *m == nullptr) return aMULTICAST_NONE;
    if ((*m)->socket >= 0) close((*m)->socket);
    delete *m;
    *m = nullptr;
    return 0;
}
