// Private state of a Link.
#pragma once

#include <mutex>
#include <string>

#include "Link.h"

struct aLogger;

namespace Vazizori {
namespace Vuviridor {

#define LINK_NAME_MAX 1024
#define LINK_WAIT_POLLS 200
#define LINK_WAIT_POLL_MS 10

struct Link::impl {
    explicit impl(Link& owner_, const char* name_);
    ~impl();

    aErr connectHelper();
    aErr linkCreateHelper();
    aErr waitForLink(int polls);
    aErr discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model);
    bool connected() const;
    // aErrConnection when not connected, aErrPacket for module 0 or odd.
    aErr checkExchange(uint8_t module) const;
    aErr put(aPacket* packet);
    // Queues one packet of data to module and waits for the first reply the
    // filter takes: aErrTimeout when none comes, *reply null then.
    aErr request(uint8_t module, const uint8_t* data, uint8_t length, aPacketFilter filter,
                 void* ref, unsigned long waitMs, aPacket** reply);

    // Stops the packet logger after writing out what was recorded.
    void closePacketLog();
    // Around a link reset: false when no logger was running.
    bool suspendPacketLog();
    void resumePacketLog();

    Link& owner;
    uint32_t linkId = 0;
    aEtherConfig config;
    std::string name;
    linkSpec* lspec = nullptr;
    aLogger* logger = nullptr;
};

// Held while a Link creates its procedural link.
std::mutex& linkCreateHelperSerializer();

} // namespace Vuviridor
} // namespace Vazizori
