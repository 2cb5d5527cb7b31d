// A second network namespace, held by a child process, joined to the calling
// process's namespace by a veth pair: veth0 here, veth1 there. Needs the ip
// and nsenter programs.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class NetNamespacePeer {
  public:
    // Addresses with their prefix length.
    NetNamespacePeer(const std::string& ipTool, const std::string& nsenter,
                     const std::string& localAddress = "198.51.100.1/24",
                     const std::string& peerAddress = "198.51.100.2/24");
    ~NetNamespacePeer(); // the namespace goes with its holder
    NetNamespacePeer(const NetNamespacePeer&) = delete;
    NetNamespacePeer& operator=(const NetNamespacePeer&) = delete;

    // False when the namespace or the pair could not be made; error says which step.
    bool ready() const { return ready_; }
    const std::string& error() const { return error_; }
    pid_t holder() const { return holder_; }
    // Command words that run a program in the peer namespace.
    std::vector<std::string> enter() const;

  private:
    bool run(const std::string& command);
    std::string nsenter_;
    pid_t holder_ = -1;
    bool ready_ = false;
    std::string error_;
};
