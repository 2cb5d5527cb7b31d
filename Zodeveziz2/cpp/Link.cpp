// Link construction, configuration and connection.
#include "LinkImpl.h"

#include <cstring>

#include "aDiscovery.h"
#include "aLinkReconnect.h"

namespace Vazizori {
namespace Vuviridor {

namespace {

linkType sOtherType(linkType type) {
    return type == USB ? AETHER : USB;
}

// Failures after which the other transport may still reach the module: none
// there, or one that could not be opened here (another process may share it).
bool sFallbackError(aErr error) {
    switch (error) {
    case aErrConnection:
    case aErrNotFound:
    case aErrInitialization:
    case aErrBusy:
    case aErrPermission:
    case aErrConfiguration:
    case aErrIO:
    case aErrResource:
    case aErrMemory:
        return true;
    default:
        return false;
    }
}

struct ModelSearch {
    uint8_t model;
    linkSpec* found;
};

uint8_t sFirstOfModel(const linkSpec* lspec, bool* success, void* ref) {
    ModelSearch* search = static_cast<ModelSearch*>(ref);
    if (search->model != 0 && lspec->model != search->model) return 1;
    search->found = aLinkSpec_Copy(lspec);
    *success = search->found != nullptr;
    return 0;
}

} // namespace

std::mutex& linkCreateHelperSerializer() {
    static std::mutex serializer;
    return serializer;
}

Link::impl::impl(Link& owner_, const char* name_) : owner(owner_) {
    if (name_) name.assign(name_, strnlen(name_, LINK_NAME_MAX));
}

Link::impl::~impl() {
    closePacketLog();
    if (linkId != 0) aLink_Destroy(&linkId);
    if (lspec) aLinkSpec_Destroy(&lspec);
}

bool Link::impl::connected() const {
    return linkId != 0 && aLink_GetStatus(linkId) == aLINK_RUNNING;
}

aErr Link::impl::checkExchange(uint8_t module) const {
    // A resync with the module (line noise) keeps the connection and is soon
    // over: a request waits for it rather than fail.
    if (linkId != 0 && aLink_GetStatus(linkId) == aLINK_SYNCING)
        aLink_AwaitRunning(linkId, LINK_REPLY_WAIT_MS);
    if (!connected()) return aErrConnection;
    if (module == 0 || (module & 1)) return aErrPacket;
    return aErrNone;
}

aErr Link::impl::put(aPacket* packet, std::optional<uint32_t> reopens) {
    if (packet == nullptr) return aErrResource;
    aErr error =
        reopens ? aLink_PutPacketOn(linkId, packet, *reopens) : aLink_PutPacket(linkId, packet);
    aPacket_Destroy(&packet);
    return error;
}

aErr Link::impl::linkCreateHelper(uint32_t borrowed) {
    std::lock_guard<std::mutex> hold(linkCreateHelperSerializer());
    switch (lspec->type) {
    case USB:
        if (!config.enabled) {
            // A USB specifier may name the port path the module must be at.
            aErr openError = aErrNone;
            linkId = aLink_CreateUSBAt(
                lspec->serialNumber,
                memchr(lspec->portName, 0, sizeof lspec->portName) ? lspec->portName : nullptr,
                &openError);
            // Why the module could not be opened is worth more than "no link".
            return linkId == 0 && openError != aErrNone ? openError : aErrNone;
        }
        // Shared through a link server that this process reaches as a client;
        // the port and interface the server took are written back.
        linkId = aLink_CreateServer(lspec->serialNumber, &config.port, &config.networkInterface,
                                    config.localOnly);
        return aErrNone;
    case TCPIP:
        linkId = aLink_CreateTCPIP(lspec->ipAddress, static_cast<uint16_t>(lspec->ipPort));
        return aErrNone;
    case SERIAL:
        linkId = aLink_CreateSerial(lspec->serialNumber, lspec->portName, lspec->baudRate);
        return aErrNone;
    case AETHER:
        if (!config.enabled) return aErrConfiguration;
        // Through a router the router's client link gains a use; else a new client.
        linkId = aLink_CreateClient(lspec->ipAddress, lspec->ipPort, borrowed);
        return aErrNone;
    default:
        return aErrMode;
    }
}

aErr Link::impl::waitForLink(unsigned long timeoutMs) {
    uint32_t status = aLink_GetStatus(linkId);
    switch (status) {
    case aLINK_STOPPED:
    case aLINK_STARTING:
    case aLINK_SYNCING:
        // Woken by the link's status change.
        return aLink_AwaitRunning(linkId, timeoutMs) == aErrNone ? aErrNone : aErrConnection;
    case aLINK_RUNNING:
        return aErrNone;
    case aLINK_STOPPING:
        return aErrBusy;
    case aLINK_NOSTREAM:
    case aLINK_IOERROR:
    case aLINK_PACKETERROR:
        return aErrConnection;
    default:
        return aErrDuplicate;
    }
}

aErr Link::impl::connectHelper() {
    if (lspec == nullptr) return aErrConfiguration;
    // A router's identifier is only borrowed until creation gives us our own use
    // of the link: a failed creation must never destroy the router's.
    uint32_t borrowed = linkId;
    linkId = 0;
    aErr error = linkCreateHelper(borrowed);
    if (error != aErrNone) return error;
    if (linkId == 0) return aErrConnection;
    return waitForLink(LINK_WAIT_MS);
}

aErr Link::impl::discoveryAndConnectHelper(linkType type, uint32_t serialNumber, uint8_t model) {
    // The specifier of a link in use stays as it is.
    if (linkId != 0) return aErrConnection;
    linkSpec* found = nullptr;
    if (serialNumber == 0) {
        ModelSearch search = {model, nullptr};
        aDiscovery_EnumerateModules(type, sFirstOfModel, &search, config.networkInterface);
        found = search.found;
    } else {
        found = aDiscovery_FindModule(type, serialNumber, config.networkInterface);
    }
    if (found == nullptr) return aErrNotFound;
    if (lspec) aLinkSpec_Destroy(&lspec);
    lspec = found;
    return owner.connect();
}

Link::Link(const char* name) : state(new impl(*this, name)) {}

Link::Link(const linkSpec& lspec, const char* name) : state(new impl(*this, name)) {
    state->lspec = aLinkSpec_Copy(&lspec);
}

Link::~Link() {
    state->endStreaming();
    state->releaseWorker();
    delete state;
}

aErr Link::getConfig(aEtherConfig* config) const {
    if (config == nullptr) return aErrParam;
    *config = state->config;
    return aErrNone;
}

aErr Link::setConfig(const aEtherConfig& config) {
    if (isConnected()) return aErrMode;
    state->config = config;
    return aErrNone;
}

const char* Link::getName() const {
    return state->name.c_str();
}

aErr Link::getLinkSpecifier(linkSpec* lspec) const {
    if (lspec == nullptr) return aErrParam;
    if (state->lspec == nullptr) return aErrNotFound;
    memcpy(lspec, state->lspec, sizeof(linkSpec));
    return aErrNone;
}

aErr Link::setLinkSpecifier(const linkSpec& lspec) {
    if (isConnected()) return aErrBusy;
    linkSpec* copy = aLinkSpec_Copy(&lspec);
    if (copy == nullptr) return aErrMemory;
    if (state->lspec) aLinkSpec_Destroy(&state->lspec);
    state->lspec = copy;
    return aErrNone;
}

aErr Link::connect() {
    if (state->linkId != 0) return aErrConnection;
    return state->connectHelper();
}

aErr Link::connectThroughLinkModule(Link& router) {
    if (router.state == nullptr || router.state->linkId == 0) return aErrInitialization;
    if (state->linkId != 0) return aErrConnection;
    state->linkId = router.state->linkId;
    return state->connectHelper();
}

aErr Link::discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model) {
    aErr error = state->discoveryAndConnectHelper(type, serialNumber, model);
    if (sFallbackError(error) && (type == USB || type == AETHER) && state->config.fallback)
        error = state->discoveryAndConnectHelper(sOtherType(type), serialNumber, model);
    return error;
}

bool Link::isConnected() const {
    return state->connected();
}

uint32_t Link::getStatus() const {
    if (state->linkId == 0) return aLINK_PACKETERROR;
    return aLink_GetStatus(state->linkId);
}

uint32_t Link::getReopenCount() const {
    return state->linkId ? aLink_GetReopenCount(state->linkId) : 0;
}

aErr Link::awaitDrop(uint32_t reopens, unsigned long timeoutMs) const {
    return state->linkId ? aLink_AwaitDrop(state->linkId, reopens, timeoutMs) : aErrNone;
}

aErr Link::awaitRunning(unsigned long timeoutMs) const {
    return state->linkId ? aLink_AwaitRunning(state->linkId, timeoutMs) : aErrNotFound;
}

aErr Link::disconnect() {
    // Streams end with the link; a link shared with another Link must not
    // keep a filter that points here.
    state->endStreaming();
    state->closePacketLog();
    if (state->linkId != 0) aLink_Destroy(&state->linkId);
    state->linkId = 0;
    return aErrNone;
}

aErr Link::reset() {
    if (state->linkId == 0) return aErrNone;
    // A reset makes the link's packet log afresh: what it holds is written first.
    bool logging = state->suspendPacketLog();
    aLink_Reset(state->linkId);
    if (logging) state->resumePacketLog();
    return aErrNone;
}

aErr Link::enablePooledPackets(bool enable) {
    if (state->linkId == 0) return aErrConnection;
    return aLink_EnablePooledPackets(state->linkId, enable);
}

} // namespace Vuviridor
} // namespace Vazizori
