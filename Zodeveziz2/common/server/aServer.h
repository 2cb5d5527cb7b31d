// Link server: shares one module's USB link with any number of network
// clients (AETHER links), serialising their requests onto the link, routing
// each reply to the client that asked and passing stream packets to the
// clients that enabled streaming. Announces itself for discovery.
#pragma once

#include <cstddef>
#include <cstdint>

#include "aError.h"

struct aServer;

// A server on the USB link id; interfaceAddress in network byte order (0 for
// 127.0.0.1). Null when the link does not exist or memory runs out.
aServer* aServer_Create(uint32_t linkId, uint32_t interfaceAddress, bool localOnly);
// aErrResource when any socket, task or the discovery answerer cannot be set
// up; nothing is left running then.
aErr aServer_Start(aServer* server);
// Stops the tasks, closes everything, frees the record and nulls *server.
aErr aServer_Destroy(aServer** server);
aErr aServer_GetPort(const aServer* server, uint16_t* port);
// The address served on, network byte order.
aErr aServer_GetInterface(const aServer* server, uint32_t* address);
// Clients that get stream batches now: those with a stream enabled and not
// disabled, whose connection has not gone.
aErr aServer_GetSubscriberCount(const aServer* server, size_t* count);
aErr aServer_SetModuleAddress(aServer* server, uint8_t address);
// Discovery answers only once the model is non-zero.
aErr aServer_SetModel(aServer* server, uint8_t model);
// Forgets every client waiting for a reply.
aErr aServer_FlushFIFO(aServer* server);
