// The broker task: owns the client socket. Passes the clients' requests to the
// request task one after another, remembering who waits, and routes each
// outcome back to the client that asked; sends stream batches to subscribers.
#include <cerrno>
#include <cstdio>

#include "aServer_Internal.h"
#include "zInterrupt.h"

namespace {

// Short, so a batch that no heartbeat sends goes soon.
const int kPollMs = aSERVER_BATCH_AGE_MS;

void sForwardRequest(aServer* server, const std::string& identity, const aPacket* packet) {
    _handleStreamEnable(server, identity, packet);
    if (_handleSetUEIBytes(server, identity, packet)) return;
    // Force-route packets from clients would change the module's routing for
    // everyone: they never reach the module.
    if (_isBlacklistedPacket(packet)) return;
    bool waits = _isResponseRequired(packet);
    if (waits) server->waiting.push_back(identity);
    zframe_t* frame = _aPacket_To_zFrame(packet);
    // A request that cannot be passed on leaves nobody waiting for it.
    if (!_aServer_SendNow(server->requestBrokerSide, &frame) && waits) server->waiting.pop_back();
}

// Reports the frames dropped since the last report, at most once a second,
// so that a client that sends nothing but junk cannot flood the log.
void sReportDrops(aServer* server) {
    if (server->droppedFrames == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (now - server->lastDropReport < std::chrono::milliseconds(aSERVER_DROP_LOG_MS)) return;
    fprintf(stderr, "Link server: dropped %u invalid frame(s) from clients\n",
            server->droppedFrames);
    server->droppedFrames = 0;
    server->lastDropReport = now;
}

// A frame holds one or more whole packets, each one a client link could
// send; anything else would reach the module as requests nobody can make
// and hold every client for a reply that never comes, so the whole frame goes.
bool sRequestsOf(zframe_t* content, std::vector<aPacket>* packets) {
    if (!_zFrame_SplitPackets(zframe_data(content), zframe_size(content), packets)) return false;
    for (const aPacket& packet : *packets)
        if (!_isValidRequest(&packet)) return false;
    return true;
}

void _serverWorker_broker_frontend(aServer* server) {
    zmsg_t* message = zmsg_recv(server->frontend);
    if (!message) return;
    zframe_t* identityFrame = zmsg_pop(message);
    zframe_t* content = zmsg_pop(message);
    std::vector<aPacket> packets;
    if (identityFrame && content && zmsg_size(message) == 0 && sRequestsOf(content, &packets)) {
        std::string identity((const char*)zframe_data(identityFrame), zframe_size(identityFrame));
        for (const aPacket& packet : packets)
            sForwardRequest(server, identity, &packet);
    } else {
        server->droppedFrames++;
        sReportDrops(server);
    }
    zframe_destroy(&identityFrame);
    zframe_destroy(&content);
    zmsg_destroy(&message);
}

// False when the client's connection is gone.
bool sSendTo(aServer* server, const std::string& identity, zframe_t* frame) {
    zframe_t* to = zframe_new(identity.data(), identity.size());
    zframe_t* copy = zframe_dup(frame);
    // The rest of a message whose first frame did not go is dropped with it.
    if (_aServer_SendNow(server->frontend, &to, true)) {
        _aServer_SendNow(server->frontend, &copy);
        return true;
    }
    int error = errno;
    zframe_destroy(&copy);
    // A full queue drops the frame only; an unknown identity is a client
    // that closed its connection or let it go silent.
    return error != EHOSTUNREACH;
}

// One request's outcome: the client that waits longest gets its replies.
void _serverWorker_broker_sync(aServer* server) {
    zmsg_t* message = zmsg_recv(server->requestBrokerSide);
    if (!message) return;
    zframe_t* command = zmsg_pop(message);
    uint8_t code = 0;
    uint16_t count = 0;
    bool valid = _aServer_ReadCommand(command, &code, &count) && zmsg_size(message) == count;
    if (!server->waiting.empty()) {
        std::string identity = server->waiting.front();
        server->waiting.pop_front();
        server->expectedReplies = valid && code == SERVER_CMD_INCOMING_PACKETS ? count : 0;
        while (server->expectedReplies > 0) {
            zframe_t* reply = zmsg_pop(message);
            sSendTo(server, identity, reply);
            zframe_destroy(&reply);
            server->expectedReplies--;
        }
    }
    zframe_destroy(&command);
    zmsg_destroy(&message);
}

void sSendBatch(aServer* server, zframe_t** batch) {
    if (!*batch) return;
    std::vector<std::string> gone;
    for (const aSubscriber& subscriber : server->subscribers)
        if (!sSendTo(server, subscriber.identity, *batch)) gone.push_back(subscriber.identity);
    for (const std::string& identity : gone)
        _removeSubscriber(server, identity);
    zframe_destroy(batch);
}

void _serverWorker_broker_streaming(aServer* server) {
    zframe_t* batch = zframe_recv(server->streamBrokerSide);
    sSendBatch(server, &batch);
}

// A batch that waited long enough goes without a heartbeat; the batches the
// reader sent before it go first, so samples stay in order.
void sSendAgedBatch(aServer* server) {
    std::lock_guard<std::mutex> lock(server->batchLock);
    while (zsock_events(server->streamBrokerSide) & ZMQ_POLLIN)
        _serverWorker_broker_streaming(server);
    zframe_t* batch = _streamBatch_TakeAged(server);
    sSendBatch(server, &batch);
}

// True when the message ends the task.
bool sHandlePipe(aServer* server, zsock_t* pipe) {
    zmsg_t* message = zmsg_recv(pipe);
    if (!message) return true;
    zframe_t* first = zmsg_first(message);
    bool flush = zmsg_size(message) == 1 && zframe_size(first) == 8;
    if (flush) {
        uint64_t value = 0;
        memcpy(&value, zframe_data(first), sizeof value);
        flush = value == aSERVER_FLUSH_SIGNAL;
    }
    zmsg_destroy(&message);
    if (!flush) return true;
    server->waiting.clear();
    return false;
}

} // namespace

void _serverWorker_broker(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[4] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->requestBrokerSide), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->frontend), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->streamBrokerSide), 0, ZMQ_POLLIN, 0}};
    while (true) {
        int ready = zmq_poll(items, 4, kPollMs);
        zInterrupt_PassOn();
        if (ready < 0 && errno != EINTR) break;
        sSendAgedBatch(server);
        sReportDrops(server);
        if (ready <= 0) continue;
        if ((items[0].revents & ZMQ_POLLIN) && sHandlePipe(server, pipe)) break;
        // Outcomes first: they free the module for the next request.
        if (items[1].revents & ZMQ_POLLIN) _serverWorker_broker_sync(server);
        if (items[2].revents & ZMQ_POLLIN) _serverWorker_broker_frontend(server);
        // Batches from the reader went out above: a blocking read here would
        // wait for the next one, and past a destroy when none comes.
    }
}
