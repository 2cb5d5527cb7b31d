// Network client stream: a DEALER socket to the link server, run by a task of
// its own. The link's writer hands it frames and its reader takes frames from
// it through two in-process pairs, so no socket is used by two threads.
#include "aStream_Client.h"

#include <arpa/inet.h>
#include <czmq.h>
#include <poll.h>

#include <new>

#include "aWaker.h"
#include "zInterrupt.h"
#include "zSignals.h"
#include "zPair.h"
#include "zTask.h"

namespace {

const int kTaskPollMs = 1000;
const int kGetWaitMs = 1000;
const int kSendTries = 100;
const int kSendPauseMs = 1;
// Frames each side of an in-process pair holds.
const int kPairQueue = 100;

struct aClientStream {
    zsock_t* client = nullptr; // to the server; its presence marks a valid record
    zsock_t* outgoingBound = nullptr;
    zsock_t* outgoingConnected = nullptr;
    zsock_t* incomingBound = nullptr;
    zsock_t* incomingConnected = nullptr;
    zactor_t* task = nullptr;
    zTaskEnd taskEnd;
    int wakeFd = -1;
    zframe_t* frame = nullptr; // being delivered, reader only
    size_t position = 0;
    size_t frameSize = 0;
};

bool sValid(const aClientStream* s) {
    return s && s->client;
}

// A non-blocking send, tried again for a while when the task has not taken
// the earlier frames; the frame is the caller's either way.
bool sSendPatiently(zsock_t* socket, zframe_t* frame) {
    for (int i = 0; i < kSendTries; i++) {
        if (zframe_send(&frame, socket, ZFRAME_REUSE | ZFRAME_DONTWAIT) == 0) return true;
        zclock_sleep(kSendPauseMs);
    }
    return false;
}

// One direction of the task: frames taken from one socket and passed to the
// other. A frame the other side cannot take yet is held, and nothing more is
// taken until it has gone, so a full queue pushes back to the sender instead
// of losing frames.
struct sDirection {
    zsock_t* from;
    zsock_t* to;
    zframe_t* held = nullptr;
};

void sMove(sDirection& d) {
    if (!d.held) d.held = zframe_recv(d.from);
    // A send that fails leaves the frame held.
    if (d.held) zframe_send(&d.held, d.to, ZFRAME_DONTWAIT);
}

void sClientTask(zsock_t* pipe, void* args) {
    aClientStream* s = static_cast<aClientStream*>(args);
    zsock_signal(pipe, 0);
    sDirection directions[2] = {{s->client, s->incomingConnected},
                                {s->outgoingConnected, s->client}};
    while (true) {
        zmq_pollitem_t items[3] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0}};
        for (int i = 0; i < 2; i++) {
            sDirection& d = directions[i];
            items[i + 1].socket = zsock_resolve(d.held ? d.to : d.from);
            items[i + 1].events = d.held ? ZMQ_POLLOUT : ZMQ_POLLIN;
        }
        int ready = zmq_poll(items, 3, kTaskPollMs);
        zInterrupt_PassOn();
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (items[0].revents & ZMQ_POLLIN) break; // any message from the owner ends the task
        for (int i = 0; i < 2; i++)
            if (items[i + 1].revents) sMove(directions[i]);
    }
    for (sDirection& d : directions)
        zframe_destroy(&d.held);
}

void sDestroyRecord(aClientStream** record) {
    aClientStream* s = *record;
    if (!s) return;
    zTask_Destroy(&s->task, &s->taskEnd);
    zframe_destroy(&s->frame);
    zsock_destroy(&s->client);
    zsock_destroy(&s->outgoingBound);
    zsock_destroy(&s->outgoingConnected);
    zsock_destroy(&s->incomingBound);
    zsock_destroy(&s->incomingConnected);
    if (s->wakeFd >= 0) close(s->wakeFd);
    delete s;
    *record = nullptr;
}

aErr sClientGet(uint8_t* byte, void* reference) {
    aClientStream* s = static_cast<aClientStream*>(reference);
    if (!sValid(s)) return aErrIO;
    if (!s->frame) {
        zmq_pollitem_t items[2] = {{zsock_resolve(s->incomingBound), 0, ZMQ_POLLIN, 0},
                                   {nullptr, s->wakeFd, ZMQ_POLLIN, 0}};
        int ready = zmq_poll(items, 2, kGetWaitMs);
        if (ready < 0 && errno != EINTR) return aErrIO;
        if (items[1].revents & ZMQ_POLLIN) aWaker_Take(s->wakeFd);
        if (!(items[0].revents & ZMQ_POLLIN)) return aErrNotReady;
        s->frame = zframe_recv(s->incomingBound);
        if (!s->frame) return aErrIO;
        s->position = 0;
        s->frameSize = zframe_size(s->frame);
        if (s->frameSize == 0) {
            zframe_destroy(&s->frame);
            return aErrNotReady;
        }
    }
    *byte = zframe_data(s->frame)[s->position++];
    if (s->position >= s->frameSize) zframe_destroy(&s->frame);
    return aErrNone;
}

// The link writes whole packets: a single byte has no meaning to the server.
aErr sClientPut(uint8_t, void*) {
    return aErrUnimplemented;
}

aErr sClientWrite(const uint8_t* data, size_t length, void* reference) {
    aClientStream* s = static_cast<aClientStream*>(reference);
    if (!sValid(s) || (!data && length)) return aErrParam;
    zframe_t* frame = zframe_new(data, length);
    if (!frame) return aErrMemory;
    // The task has not taken frames for a long while: the server is out of
    // reach, and the link must learn so.
    bool sent = sSendPatiently(s->outgoingBound, frame);
    zframe_destroy(&frame);
    return sent ? aErrNone : aErrIO;
}

aErr sClientDelete(void* reference) {
    aClientStream* s = static_cast<aClientStream*>(reference);
    if (!sValid(s)) return aErrIO;
    sDestroyRecord(&s);
    return aErrNone;
}

void sClientWake(void* reference) {
    aClientStream* s = static_cast<aClientStream*>(reference);
    if (sValid(s)) aWaker_Signal(s->wakeFd);
}

} // namespace

aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream) {
    if (!stream) return aErrParam;
    *stream = nullptr;
    if (port == 0 || port > 0xFFFF) return aErrParam;
    aClientStream* s = new (std::nothrow) aClientStream;
    if (!s) return aErrMemory;
    // Bounded, so a task that cannot pass frames on makes writes fail soon.
    aErr result =
        zPair_Make("aStream_Client-out", kPairQueue, &s->outgoingBound, &s->outgoingConnected);
    if (result == aErrNone)
        result =
            zPair_Make("aStream_Client-in", kPairQueue, &s->incomingBound, &s->incomingConnected);
    if (result == aErrNone) {
        zSignals_LeaveToApplication();
        s->client = zsock_new(ZMQ_DEALER);
        if (!s->client) result = aErrMemory;
    }
    if (result == aErrNone) {
        char dotted[INET_ADDRSTRLEN];
        in_addr in = {address};
        inet_ntop(AF_INET, &in, dotted, sizeof dotted);
        if (zsock_connect(s->client, "tcp://%s:%u", dotted, (unsigned)port) != 0)
            result = aErrConnection;
    }
    if (result == aErrNone) {
        s->wakeFd = aWaker_Create();
        if (s->wakeFd < 0) result = aErrResource;
    }
    if (result == aErrNone) {
        // zactor_new returns once the task has signalled.
        s->task = zTask_New(sClientTask, s, &s->taskEnd);
        if (!s->task) result = aErrResource;
    }
    if (result == aErrNone) {
        *stream = aStream_Create(sClientGet, sClientPut, sClientWrite, sClientDelete, s);
        if (!*stream) result = aErrResource;
    }
    if (result != aErrNone) {
        sDestroyRecord(&s);
        return result;
    }
    aStream_SetWake(*stream, sClientWake);
    return aErrNone;
}
