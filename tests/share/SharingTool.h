// The sharing tool as a child process of the test: it sees the test's
// emulated USB bus (preload library, inherited UMOCKDEV_DIR) and is stopped
// with a signal.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct SharedModule {
    std::string serial;
    std::string address;
    unsigned port = 0;
};

class SharingTool {
  public:
    explicit SharingTool(const std::vector<std::string>& options);
    ~SharingTool(); // SIGKILL if still running
    SharingTool(const SharingTool&) = delete;
    SharingTool& operator=(const SharingTool&) = delete;

    // What the ready file says once the module is shared; false when the tool
    // ended or took longer than timeoutMs.
    bool awaitShared(SharedModule* shared, int timeoutMs = 20000);
    // Sends the signal and waits up to timeoutMs: the exit status, -1 for a
    // death by signal, -2 when it did not end in time (it is killed then).
    int stop(int signal, int timeoutMs = 20000);
    pid_t pid() const { return pid_; }
    std::string out() const; // what it printed so far
    std::string err() const;

  private:
    std::string base_;
    pid_t pid_ = -1;
};

// Environment entries a child needs to see the emulated bus.
std::vector<std::string> EmulatedBusEnvironment();
