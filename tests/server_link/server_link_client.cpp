// A client of a link server in a process of its own: opens a client link to
// 127.0.0.1:PORT, asks the module for its serial number (a UEI get) and
// prints it as "%08X". Exit status 1 on any failure, with the reason.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>

#include "aLink.h"
#include "aUEI.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: server_link_client PORT MODULE_ADDRESS\n");
        return 1;
    }
    uint32_t port = (uint32_t)strtoul(argv[1], nullptr, 10);
    uint8_t module = (uint8_t)strtoul(argv[2], nullptr, 0);
    uint32_t id = aLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
    if (!id) {
        fprintf(stderr, "no client link to port %u\n", port);
        return 1;
    }
    uei request{};
    request.module = module;
    request.command = cmdSYSTEM;
    request.option = aUEI_GET | 9;
    request.specifier = aUEI_REQUEST;
    request.type = ueiVoid;
    aPacket* packet = aUEI_CreateRequest(&request);
    aErr result = aLink_PutPacket(id, packet);
    aPacket_Destroy(&packet);
    uei key = request;
    key.option = 9;
    key.specifier = 0;
    aPacket* reply =
        result == aErrNone ? aLink_AwaitFirst(id, aUEI_ReplyFilter, &key, 3000) : nullptr;
    int status = 1;
    if (!reply)
        fprintf(stderr, "no reply: %s\n", aError_GetErrorText(result ? result : aErrTimeout));
    else if ((key.specifier & aUEI_ERROR) || key.type != ueiInt)
        fprintf(stderr, "error reply %u\n", key.value.error);
    else {
        printf("%08X\n", key.value.intVal);
        status = 0;
    }
    aPacket_Destroy(&reply);
    aLink_Destroy(&id);
    return status;
}
