// What a link server must know of its module before it announces it: the
// module's address and model, asked through a link to the server.
#include "aLink.h"
#include "aLink_Server.h"
#include "aServer.h"
#include "aUEI.h"

namespace {

const unsigned long kQueryWaitMs = 1000;
const uint8_t kModelOption = 8;

// Sends the packet and takes the next one that comes back.
aErr sAsk(uint32_t id, uint8_t address, uint8_t length, const uint8_t* data, aPacket** reply) {
    // The request is destroyed here whether or not it was sent. Only the reply passes to the
    // caller, who must destroy it.
    aPacket* request = aPacket_CreateWithData(address, length, data);
    if (!request) return aErrMemory;
    aErr result = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    if (result != aErrNone) return result;
    *reply = aLink_AwaitPacket(id, kQueryWaitMs);
    // A null reply after the one-second wait becomes aErrTimeout, so callers touch reply only on
    // aErrNone.
    return *reply ? aErrNone : aErrTimeout;
}

} // namespace

aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address) {
    if (!address) return aErrParam;
    aPacket* reply = nullptr;
    // The length is 0; none only supplies a data pointer.
    const uint8_t none = 0;
    aErr result = sAsk(id, aPACKET_MAGIC_ADDRESS, 0, &none, &reply);
    if (result != aErrNone) return result;
    if (reply->dataSize != 0 || reply->address == 0)
        result = aErrIO;
    else
        *address = reply->address;
    aPacket_Destroy(&reply);
    return result;
}

aErr _aLink_GetModel(uint32_t id, uint8_t moduleAddress, uint8_t* model) {
    if (!model) return aErrParam;
    const uint8_t request[3] = {cmdSYSTEM, aUEI_GET | kModelOption, aUEI_REQUEST};
    aPacket* reply = nullptr;
    aErr result = sAsk(id, moduleAddress, sizeof request, request, &reply);
    if (result != aErrNone) return result;
    // A good answer is four bytes from the address asked, echoing cmdSYSTEM. The model is its last
    // byte.
    if (reply->dataSize != 4 || reply->address != moduleAddress || reply->data[0] != cmdSYSTEM)
        result = aErrIO;
    else
        *model = reply->data[3];
    aPacket_Destroy(&reply);
    return result;
}

aErr _aLink_ConfigureServerDetails(uint32_t id, aServer* server) {
    if (!server) return aErrParam;
    uint8_t address = 0;
    aErr result = _aLink_GetModuleAddress(id, &address);
    // Set even on failure: a failed query leaves address at its initial 0, so the server gets 0.
    aServer_SetModuleAddress(server, address);
    uint8_t model = 0;
    // The model is asked only of the address just found. aLink_CreateServer retries this whole
    // function up to five times.
    if (result == aErrNone) result = _aLink_GetModel(id, address, &model);
    if (result == aErrNone) aServer_SetModel(server, model);
    if (result != aErrNone) aServer_FlushFIFO(server);
    return result;
}
