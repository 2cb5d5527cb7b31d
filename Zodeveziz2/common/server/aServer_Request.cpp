// The request task: passes one request at a time to the module over the USB
// link and collects its reply, so that the next packet the module sends is
// the reply to the request just sent.
#include <chrono>

#include "aLink.h"
#include "aServer_Internal.h"
#include "zInterrupt.h"

namespace {

const int kPollMs = 1000;
// Waits for a reply in slices, so a destroy never waits a whole time-out.
const unsigned long kReplySliceMs = 100;

// The next packet that can answer the request; others answer nobody.
aPacket* sAwaitReply(aServer* server, const aPacket* request) {
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(aSERVER_REPLY_WAIT_MS);
    while (std::chrono::steady_clock::now() < deadline && !server->stopping) {
        aPacket* packet = aLink_AwaitPacket(server->linkId, kReplySliceMs);
        // A link that is gone returns at once: nothing will come.
        if (!packet && aLink_GetStatus(server->linkId) == aLINK_NOSTREAM) return nullptr;
        if (packet && _isReplyTo(request, packet)) return packet;
        aPacket_Destroy(&packet);
    }
    return nullptr;
}

void sSendOutcome(aServer* server, std::vector<aPacket*>& replies) {
    uint8_t command = replies.empty() ? SERVER_CMD_DROPPED_PACKET : SERVER_CMD_INCOMING_PACKETS;
    zmsg_t* message = zmsg_new();
    zframe_t* head = _aServer_CommandFrame(command, (uint16_t)replies.size());
    zmsg_append(message, &head);
    for (aPacket*& reply : replies) {
        zframe_t* frame = _aPacket_To_zFrame(reply);
        zmsg_append(message, &frame);
        aPacket_Destroy(&reply);
    }
    replies.clear();
    // The broker reads every message at once; one that cannot go is lost
    // with its client's request, which then times out.
    zmsg_send(&message, server->requestTaskSide);
}

// One request: a message of one packet, or of every packet of a client's
// byte write, which go to the module back to back and are answered once.
void _serverWorker_syncCommands_syncBackend(aServer* server) {
    zmsg_t* message = zmsg_recv(server->requestTaskSide);
    if (!message) return;
    std::vector<aPacket> packets;
    for (zframe_t* frame = zmsg_first(message); frame; frame = zmsg_next(message)) {
        aPacket packet;
        if (!_zFrame_To_aPacket(zframe_data(frame), zframe_size(frame), &packet)) break;
        packets.push_back(packet);
    }
    bool whole = packets.size() == zmsg_size(message);
    zmsg_destroy(&message);
    if (packets.empty() || !whole) return;
    const aPacket& last = packets.back();
    bool expectReply = _isResponseRequired(&last);
    std::vector<aPacket*> replies;
    for (const aPacket& packet : packets) {
        // Whatever came after an earlier request's time-out is no reply to this one.
        aLink_DrainPackets(server->linkId, drainAll, nullptr);
        if (aLink_PutPacket(server->linkId, &packet) != aErrNone) {
            // The rest of a byte write without this packet would be wrong.
            if (expectReply) sSendOutcome(server, replies);
            return;
        }
    }
    if (!expectReply) return;
    while (aPacket* reply = sAwaitReply(server, &last)) {
        replies.push_back(reply);
        if (!_doesPacketContinue(reply)) break;
    }
    sSendOutcome(server, replies);
}

} // namespace

void _serverWorker_syncCommands(zsock_t* pipe, void* args) {
    aServer* server = static_cast<aServer*>(args);
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {zsock_resolve(server->requestTaskSide), 0, ZMQ_POLLIN, 0}};
    while (!server->stopping) {
        int ready = zmq_poll(items, 2, kPollMs);
        zInterrupt_PassOn();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) break; // any message from the owner ends the task
        if (items[1].revents & ZMQ_POLLIN) _serverWorker_syncCommands_syncBackend(server);
    }
}
