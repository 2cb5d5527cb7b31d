// A client of a shared module, run as a process of its own: finds the module
// by discovery, connects over AETHER, reads its identity and echoes its own
// bytes through the link server.
//   share_client --serial HEX [--interface A.B.C.D] [--port N] [--echo N] [--tag N]
// With --port it connects to the server at that port (on --interface, else
// 127.0.0.1) without discovery.
// Prints "serial XXXXXXXX model N", then "echoed N". Exit status: 0 done,
// 1 no connection, 3 a wrong or missing reply.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Module.h"
#include "SystemClass.h"

using namespace Vazizori::Vuviridor;

int main(int argc, char** argv) {
    uint32_t serial = 0, interface = 0, port = 0;
    int echoes = 0, tag = 1;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--serial")
            serial = (uint32_t)strtoul(value, nullptr, 16);
        else if (arg == "--interface")
            interface = inet_addr(value);
        else if (arg == "--port")
            port = (uint32_t)atoi(value);
        else if (arg == "--echo")
            echoes = atoi(value);
        else if (arg == "--tag")
            tag = atoi(value);
    }
    Module module(0, 0);
    aEtherConfig config;
    config.fallback = false; // only the shared module, never the USB device itself
    config.networkInterface = interface;
    module.setConfig(config);
    linkSpec server = {};
    server.type = AETHER;
    server.serialNumber = serial;
    server.ipAddress = interface ? interface : htonl(INADDR_LOOPBACK);
    server.ipPort = port;
    aErr error = port ? module.connectFromSpec(server) : module.connect(AETHER, serial);
    if (error != aErrNone) {
        printf("connect %s\n", aError_GetErrorText(error));
        return 1;
    }
    SystemClass system;
    system.init(&module, 0);
    uint32_t read = 0;
    uint8_t model = 0;
    if ((error = system.getSerialNumber(&read)) != aErrNone ||
        (error = system.getModel(&model)) != aErrNone) {
        printf("identity %s\n", aError_GetErrorText(error));
        return 3;
    }
    printf("serial %08X model %u\n", read, model);
    for (int i = 0; i < echoes; i++) {
        // Bytes no other client sends: a reply routed to the wrong client fails.
        uint8_t bytes[12];
        for (size_t b = 0; b < sizeof bytes; b++)
            bytes[b] = (uint8_t)(tag * 16 + b + i);
        if ((error = module.debug(bytes, sizeof bytes)) != aErrNone ||
            (error = system.getSerialNumber(&read)) != aErrNone || read != serial) {
            printf("echo %d %s serial %08X\n", i, aError_GetErrorText(error), read);
            return 3;
        }
    }
    printf("echoed %d\n", echoes);
    fflush(stdout);
    return 0;
}
