// A stream subscriber of a link server in a process of its own, for the test
// to stop (SIGSTOP) so that its connection goes silent: "silent_subscriber
// PORT MODULE OPTION" enables the stream of system option OPTION and prints
// "subscribed" once the module has answered, then waits.
#include <czmq.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: silent_subscriber PORT MODULE OPTION\n");
        return 1;
    }
    unsigned port = (unsigned)strtoul(argv[1], nullptr, 10);
    uint8_t module = (uint8_t)strtoul(argv[2], nullptr, 0);
    uint8_t option = (uint8_t)strtoul(argv[3], nullptr, 0);
    zsock_t* socket = zsock_new(ZMQ_DEALER);
    if (!socket || zsock_connect(socket, "tcp://127.0.0.1:%u", port) != 0) return 1;
    // Stream enable: command 93, set of option 1, the key (module, system, option, 0).
    const uint8_t enable[9] = {module, 7, 93, 0x81, 0, module, 3, option, 0};
    zframe_t* frame = zframe_new(enable, sizeof enable);
    if (zframe_send(&frame, socket, 0) != 0) return 1;
    zsock_set_rcvtimeo(socket, 10000);
    while ((frame = zframe_recv(socket)) != nullptr) {
        bool answer = zframe_size(frame) == 5 && zframe_data(frame)[2] == 93;
        zframe_destroy(&frame);
        if (!answer) continue;
        printf("subscribed\n");
        fflush(stdout);
        for (;;)
            pause();
    }
    fprintf(stderr, "no answer to the stream enable\n");
    return 1;
}
