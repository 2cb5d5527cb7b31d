/*
 * Makes a second network namespace by forking a child that unshares its network namespace and then
 * sleeps in pause(), so the namespace lives exactly as long as that child. The constructor waits
 * until the child's namespace differs from its own, then uses the ip program through the shell to
 * make a veth pair and configure both ends, reaching the far end through nsenter. enter() gives
 * the command prefix for running a program inside, and the destructor kills and reaps the child.
 */
#include "NetNamespacePeer.h"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace {

// Reads the /proc/<pid>/ns/net link, whose text names the namespace; an unreadable link gives "".
// The buffer is zeroed and readlink may fill at most 63 bytes, so the text stays terminated.
std::string sNamespaceOf(const std::string& pid) {
    char link[64] = {};
    if (readlink(("/proc/" + pid + "/ns/net").c_str(), link, sizeof link - 1) <= 0) return "";
    return link;
}

} // namespace

NetNamespacePeer::NetNamespacePeer(const std::string& ipTool, const std::string& nsenter,
                                   const std::string& localAddress, const std::string& peerAddress)
    : nsenter_(nsenter) {
    holder_ = fork();
    if (holder_ == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(1);
        pause();
        _exit(0);
    }
    std::string pid = std::to_string(holder_);
    // The child unshares only after fork has returned here, so its link is polled up to 200 times
    // at 10 ms (2 s) until it differs from this process's.
    for (int i = 0; i < 200 && sNamespaceOf(pid) == sNamespaceOf("self"); i++)
        usleep(10000);
    if (sNamespaceOf(pid) == sNamespaceOf("self")) {
        error_ = "no second namespace";
        return;
    }
    std::string in = nsenter + " -t " + pid + " -n ";
    std::string ip = ipTool + " ";
    // The && chain stops at the first command that fails, and run has then recorded that command
    // in error_. veth1 is created directly in the holder's namespace by naming its /proc path.
    ready_ = run(ip + "link add veth0 type veth peer name veth1 netns /proc/" + pid + "/ns/net") &&
             run(ip + "addr add " + localAddress + " dev veth0") && run(ip + "link set veth0 up") &&
             run(in + ip + "link set lo up") &&
             run(in + ip + "addr add " + peerAddress + " dev veth1") &&
             run(in + ip + "link set veth1 up");
}

// SIGKILL ends the pause, and waitpid reaps the child so no zombie is left; the namespace goes
// with it.
NetNamespacePeer::~NetNamespacePeer() {
    if (holder_ > 0) {
        kill(holder_, SIGKILL);
        waitpid(holder_, nullptr, 0);
    }
}

std::vector<std::string> NetNamespacePeer::enter() const {
    return {nsenter_, "-t", std::to_string(holder_), "-n", "--"};
}

// Output is discarded; std::system returns 0 only when the shell ran the command and it exited
// with status 0.
bool NetNamespacePeer::run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) == 0) return true;
    error_ = "failed: " + command;
    return false;
}
