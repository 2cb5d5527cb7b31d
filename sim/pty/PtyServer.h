// A device served on a raw pseudo-terminal by a thread of its own: the pty
// behind its symlink, the stop, the wait on the master, and the bytes the
// master could not take yet. Each front end is its loop (serve), which waits,
// reads and sends as its device does.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "FrontEndLoop.h"

namespace simpty {

class PtyServer {
  public:
    PtyServer() = default;
    // A front end stops the server in its own destructor: the thread runs its serve().
    virtual ~PtyServer() { stop(); }
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // linkPath: symlink to create (replaced if it exists); empty for none.
    bool start(const std::string& linkPath, std::string* error);
    // Ends the loop and the pty; the symlink goes too.
    void stop();
    // What a client opens: the symlink, or the slave's own name.
    std::string ptyPath() const { return linkPath_.empty() ? slavePath_ : linkPath_; }

  protected:
    // The loop; it returns once running() is false, or when the device is done.
    virtual void serve() = 0;
    bool running() const { return running_; }
    int master() const { return master_; }
    int slave() const { return slave_; }

    struct Ready {
        bool stop = false; // stop() was called
        bool failed = false;
        short master = 0; // the master's poll events
    };
    // Waits for the master to have input (when reading), for room for the
    // output still waiting, for a stop, or timeoutUs (-1: no limit).
    Ready wait(bool reading, int64_t timeoutUs);
    // Bytes to the host: written as far as the master takes them now, the
    // rest when there is room again.
    void send(const uint8_t* data, size_t length);
    void flush();
    // Hangs the line up: the host's end sees it go.
    void hangUp();
    // Hangs up and brings a fresh pty behind the same link.
    bool reopen(std::string* error);
    // The rate the host set on its end; 0 when it is none of the usual ones.
    uint32_t hostRate() const;

  private:
    std::string linkPath_, slavePath_;
    int master_ = -1;
    int slave_ = -1; // held so that a client's close does not hang the line up
    simcommon::Waker waker_;
    std::vector<uint8_t> pending_;
    std::atomic<bool> running_{false};
    std::thread thread_;
};

} // namespace simpty
