#include "RawPty.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace simpty {

bool OpenRawPty(int& master, int& slave, std::string& slavePath, const std::string& linkPath,
                std::string* error) {
    char name[256];
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        if (error) *error = std::string("openpty: ") + strerror(errno);
        master = slave = -1;
        return false;
    }
    // Raw at once: in cooked mode the line discipline would echo and rewrite.
    struct termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    slavePath = name;
    if (linkPath.empty()) return true;
    // Swap the link in one step so a client never sees it missing.
    const std::string tmp = linkPath + ".new";
    unlink(tmp.c_str());
    if (symlink(name, tmp.c_str()) != 0 || rename(tmp.c_str(), linkPath.c_str()) != 0) {
        if (error) *error = "symlink " + linkPath + ": " + strerror(errno);
        CloseRawPty(master, slave);
        return false;
    }
    return true;
}

void CloseRawPty(int& master, int& slave) {
    // A process that has this pty as its controlling terminal would get SIGHUP.
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGHUP, &ignore, &old);
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
    sigaction(SIGHUP, &old, nullptr);
    master = slave = -1;
}

} // namespace simpty
