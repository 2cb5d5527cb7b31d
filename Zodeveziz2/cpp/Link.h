// Object-layer handle on one connection to one module (or to a router module
// through which other modules are reached). Never throws: results are aErr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "aError.h"
#include "aLink.h"
#include "aUEI.h"

namespace Vazizori {
namespace Vuviridor {

// Network sharing of a link. The update engine switches it off before every
// connection; a default Link keeps it on.
struct aEtherConfig {
    bool enabled = true;
    bool fallback = true;
    bool localOnly = true;
    uint16_t port = 0;
    uint32_t networkInterface = 0x0100007F; // 127.0.0.1, network byte order
};

// Waits for replies, in milliseconds.
#define LINK_REPLY_WAIT_MS 1000
#define LINK_LARGE_REPLY_WAIT_MS 4000
#define LINK_LARGE_BYTES 1000

class Link {
  public:
    typedef bool (*PacketFilter)(const aPacket* packet, void* ref);

    explicit Link(const char* name);
    Link(const linkSpec& lspec, const char* name);
    // May run inside one of this Link's own stream callbacks (so may the
    // destructor of the Module that owns it): the connection closes at once,
    // callbacks still queued are dropped, and the callback thread ends by
    // itself when the running callback returns. The callback must not touch
    // the Link after that.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    aErr getConfig(aEtherConfig* config) const;
    aErr setConfig(const aEtherConfig& config); // aErrMode while connected
    const char* getName() const;
    aErr getLinkSpecifier(linkSpec* lspec) const; // aErrNotFound when none is stored
    aErr setLinkSpecifier(const linkSpec& lspec); // aErrBusy while connected

    aErr connect();
    aErr connectThroughLinkModule(Link& router);
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model);
    bool isConnected() const;
    uint32_t getStatus() const;
    // How often the link reopened a lost connection by itself; a change tells
    // that the module went away and came back in between (0 without a link).
    uint32_t getReopenCount() const;
    // Waits up to timeoutMs for the link to run, at once when it does; a link
    // that lost its connection reopens it by itself meanwhile. aErrTimeout
    // when it does not, aErrNotFound without a link.
    aErr awaitRunning(unsigned long timeoutMs) const;
    // Waits up to timeoutMs for the link to leave the connection it had when
    // getReopenCount() gave reopens; aErrNone at once without a link.
    aErr awaitDrop(uint32_t reopens, unsigned long timeoutMs) const;
    aErr disconnect();
    aErr reset();
    aErr getModuleAddress(uint8_t* address);
    aErr enablePooledPackets(bool enable);

    // Records the link's packets and writes them to the file at path (opened
    // on the first enable, appended to). Disabling writes out what was recorded.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();

    aErr sendUEI(const uei& request);
    aErr sendUEI(const uei& request, uint8_t subindex);
    // The match key is the record itself (module, command, option, specifier);
    // the reply is decoded into it. An error reply is aErrNone with bit 7 set in
    // specifier and the code in value.error.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* reply,
                    PacketFilter filter);
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // Data = command byte then length bytes; length 28 or more gives aErrParam.
    aErr sendPacket(uint8_t module, uint8_t command, size_t length, const uint8_t* data);
    // Waits for the first packet whose leading data bytes equal the *length match
    // bytes; then *length = its data size and buffer (28 bytes) gets its data.
    aErr receivePacket(uint8_t module, const uint8_t* match, size_t* length, uint8_t* buffer);

    // Store slots: numbered areas in a module's numbered stores.
    aErr loadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, const uint8_t* data,
                       uint64_t length);
    // aErrOverrun when the slot held more than the buffer takes (the buffer is then full).
    aErr unloadStoreSlot(uint8_t module, uint8_t store, uint8_t slot, uint8_t* buffer,
                         uint64_t bufferLength, uint64_t* unloaded);
    aErr storeSlotSize(uint8_t module, uint8_t store, uint8_t slot, uint64_t* size);
    aErr storeSlotCapacity(uint8_t module, uint8_t store, uint8_t slot, uint64_t* capacity);

    // Factory data by selector (0 to 15). The buffer must be at least one byte
    // longer than the data, else aErrOverrun.
    aErr getFactoryData(uint8_t module, uint8_t selector, uint8_t* buffer, uint64_t bufferLength,
                        uint64_t* length);
    aErr setFactoryData(uint8_t module, uint8_t selector, const uint8_t* data, uint64_t length);

    // Streams: values a module sends by itself once asked to. A stream key is
    // subindex << 32 | module << 24 | command << 16 | option << 8 | index; 0xFF
    // in an element means any.
    enum STREAM_KEY {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // Kinds of stream packet; a byte string spans several packets.
    enum STREAM_PACKET {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_BYTE = 1,
        STREAM_PACKET_SHORT = 2,
        STREAM_PACKET_INT = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUBINDEX_BYTE = 5,
        STREAM_PACKET_SUBINDEX_SHORT = 6,
        STREAM_PACKET_SUBINDEX_INT = 7,
    };
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };
    // Runs on the Link's callback worker with the sample and the reference
    // given at registration; the return value is not used. It may destroy
    // the Link (see ~Link).
    typedef std::function<uint8_t(const aPacket* packet, void* reference)> StreamCallback;

    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, uint8_t element); // 0 for no such element

    // Asks the module to stream (option 0xFF: every option of the entity) and
    // routes its samples to callback; disabling removes the registration and
    // every value it brought.
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, StreamCallback callback, void* reference);
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // The newest sample: aErrNone when it has not been read before,
    // aErrStreamStale when it has, aErrNotFound when there is none.
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    // Lists the streamed values that match (0xFF = any); aErrSize when they
    // do not all fit.
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                         size_t* filled);
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    // The module's own streaming status.
    aErr isLinkStreaming(uint8_t module, uint8_t* status);

    static bool isStreamPacket(const aPacket* packet);
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* kind);
    static bool isSubindexType(STREAM_PACKET kind);
    static bool isStreamSample(const aPacket* packet);
    // aErrPacket for anything but a valid sample, aErrSize for a byte string.
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);

    struct impl;

  private:
    // The link's user filter while streams are registered: runs on the reader
    // thread and takes every stream packet.
    static bool linkStreamFilter(const aPacket* packet, void* state);

    impl* state;
};

} // namespace Vuviridor
} // namespace Vazizori
