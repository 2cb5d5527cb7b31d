// UDP multicast sockets for the local discovery of link servers: a sender
// sends to the group and port, a receiver is bound to the port (address reuse
// off, so a bound port marks its holder) and has joined the group.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

typedef struct aMulticast {
    int socket;
    sockaddr_in group;     // group address and port
    sockaddr_in bind;      // receiver: any address with the port; sender: interface, port 0
    sockaddr_in interface; // interface address, port 0
    uint8_t sender;        // 1 = sender, 0 = receiver
} aMulticast;

// Results of aMulticast_Send and aMulticast_Receive besides byte counts.
#define aMULTICAST_ERROR (-1)
#define aMULTICAST_NONE (-2)
#define aMULTICAST_WRONG_SIDE (-3)

// Addresses in network byte order; an interface of 0 is 127.0.0.1. Null for
// any failure (a receiver whose port is taken, typically).
aMulticast* aMulticast_Create(uint32_t interfaceAddress, uint32_t groupAddress, uint16_t port,
                              bool sender);
// Bytes sent; aMULTICAST_ERROR, aMULTICAST_NONE, or aMULTICAST_WRONG_SIDE on a receiver.
int aMulticast_Send(aMulticast* multicast, const void* data, size_t length);
// Bytes received within the 1 s receive time-out; aMULTICAST_ERROR on error or
// time-out, aMULTICAST_NONE, or aMULTICAST_WRONG_SIDE on a sender.
int aMulticast_Receive(aMulticast* multicast, void* buffer, size_t size);
// aMULTICAST_NONE for none, else 0; nulls the reference.
int aMulticast_Destroy(aMulticast** multicast);
