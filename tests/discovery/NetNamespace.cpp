/*
 * Gives the calling process a network namespace of its own, brings its loopback up and puts a
 * second loopback address on an alias label, and offers helpers for adding and removing such
 * addresses, adding host routes and checking for pending connects. Each helper opens a UDP socket
 * only to carry the interface or route ioctls, and closes it before returning. The helpers act on
 * whatever namespace the process is in, so they are meant to run after NetNamespace_Enter has
 * returned 0.
 */
#include "NetNamespace.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// Builds an ifreq for one interface label and issues request on it; the same routine sets either
// the address or the netmask, depending on whether request is SIOCSIFADDR or SIOCSIFNETMASK. The
// name is copied into at most IFNAMSIZ - 1 bytes of the zeroed struct, so it always stays
// terminated.
bool sSetAddress(int fd, unsigned long request, const char* name, const char* text) {
    ifreq req = {};
    strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in* address = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
    address->sin_family = AF_INET;
    inet_pton(AF_INET, text, &address->sin_addr);
    return ioctl(fd, request, &req) == 0;
}

// Reads the flags first and ORs in UP and RUNNING, so the interface's other flags are written back
// unchanged.
bool sLoopbackUp(int fd) {
    ifreq req = {};
    strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(fd, SIOCGIFFLAGS, &req) != 0) return false;
    req.ifr_flags |= IFF_UP | IFF_RUNNING;
    return ioctl(fd, SIOCSIFFLAGS, &req) == 0;
}

} // namespace

int NetNamespace_Enter() {
    // The plain unshare needs privilege in the current user namespace; when it fails, the second
    // try also makes a new user namespace, which can grant the rights to build the network one.
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        fprintf(stderr, "SKIP: no network namespace: %s\n", strerror(errno));
        return NETNS_SKIP;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = fd >= 0 && sLoopbackUp(fd) &&
              sSetAddress(fd, SIOCSIFADDR, "lo:1", NETNS_MODULE_ADDRESS) &&
              sSetAddress(fd, SIOCSIFNETMASK, "lo:1", "255.0.0.0");
    // The socket is closed on the failure path too, before the skip is reported.
    if (fd >= 0) close(fd);
    if (!ok) {
        fprintf(stderr, "SKIP: cannot set up loopback in the namespace: %s\n", strerror(errno));
        return NETNS_SKIP;
    }
    return 0;
}

bool NetNamespace_AddAddress(const char* label, const char* address) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    bool ok = fd >= 0 && sSetAddress(fd, SIOCSIFADDR, label, address) &&
              sSetAddress(fd, SIOCSIFNETMASK, label, "255.0.0.0");
    if (fd >= 0) close(fd);
    return ok;
}

// Reads the label's flags and writes them back with IFF_UP cleared; the second ioctl runs only
// when the socket and the read both succeeded.
bool NetNamespace_RemoveAddress(const char* label) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq req = {};
    strncpy(req.ifr_name, label, IFNAMSIZ - 1);
    bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    req.ifr_flags &= ~IFF_UP;
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    if (fd >= 0) close(fd);
    return ok;
}

// A host route (RTF_HOST, all-ones mask) for one address through device lo. EEXIST counts as
// success, so routing the same address twice still returns true.
bool NetNamespace_RouteToLoopback(const char* address) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    rtentry route = {};
    sockaddr_in* destination = reinterpret_cast<sockaddr_in*>(&route.rt_dst);
    destination->sin_family = AF_INET;
    inet_pton(AF_INET, address, &destination->sin_addr);
    sockaddr_in* mask = reinterpret_cast<sockaddr_in*>(&route.rt_genmask);
    mask->sin_family = AF_INET;
    mask->sin_addr.s_addr = 0xFFFFFFFF;
    route.rt_flags = RTF_UP | RTF_HOST;
    route.rt_dev = const_cast<char*>("lo");
    bool ok = fd >= 0 && (ioctl(fd, SIOCADDRT, &route) == 0 || errno == EEXIST);
    if (fd >= 0) close(fd);
    return ok;
}

// An address that inet_pton cannot parse gives false without opening the table.
bool NetNamespace_ConnectPending(const char* address) {
    in_addr a = {};
    if (inet_pton(AF_INET, address, &a) != 1) return false;
    // /proc/net/tcp: "sl local rem st ...", addresses as the raw 32-bit word.
    char remote[16];
    snprintf(remote, sizeof remote, " %08X:", a.s_addr);
    std::ifstream table("/proc/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
        // The state (02: SYN sent) follows the remote address.
        size_t at = line.find(remote);
        // State 02 is looked for only after the matched address, so a SYN-sent line for another
        // peer does not count.
        if (at != std::string::npos && line.find(" 02 ", at) != std::string::npos) return true;
    }
    return false;
}
