// How link servers are found: the wire constants of both exchanges and the
// answering side, which a link server runs for as long as it shares a module.
#pragma once

#include <atomic>
#include <cstdint>

#include "aLinkSpec.h"

// Local host: multicast on the loopback interface, request to 9850 + n, answer
// to 9950 + n; a server holds one n by binding its request port.
#define aETHER_MULTICAST_GROUP "224.0.0.7"
#define aETHER_REQUEST_PORT 9850
#define aETHER_REPLY_PORT 9950
#define aETHER_PORT_OFFSETS 50
#define aETHER_REQUEST_VALUE 0xABCDDCBAu
#define aETHER_REQUEST_SIZE 4

// Network: czmq beacons. A searcher publishes the discovery beacon; servers
// answer with their specifier for a while.
#define aETHER_BEACON_PORT 8585
#define aETHER_DISCOVERY_BEACON "Zodeveziz2-Discovery"
#define aETHER_DISCOVERY_BEACON_SIZE 20
#define aETHER_BEACON_INTERVAL_MS 100
#define aETHER_ANSWER_MS 2000

// What a server announces. Nothing is announced while the model is 0. An
// ipAddress of 0 is filled in by the answerer with the address it serves on.
typedef struct aEtherAnnouncement {
    std::atomic<uint32_t> serialNumber{0};
    std::atomic<uint8_t> model{0};
    std::atomic<uint32_t> ipAddress{0}; // network byte order
    std::atomic<uint16_t> port{0};
} aEtherAnnouncement;

// The 128-byte AETHER specifier of an announcement; false while its model is 0.
bool aEtherAnnouncement_Serialize(const aEtherAnnouncement* announcement,
                                  uint8_t out[aLINKSPEC_SIZE]);

typedef struct aEtherAnswer aEtherAnswer;

// Starts answering searches on a task of its own: by beacon on the interface
// (the first one found for 0 or 127.0.0.1) unless local-only or the host has
// no broadcast interface, else by multicast on this host. The announcement
// must outlive the answerer. Null when neither could be set up.
aEtherAnswer* aEtherAnswer_Start(aEtherAnnouncement* announcement, uint32_t interfaceAddress,
                                 bool localOnly);
bool aEtherAnswer_BeaconMode(const aEtherAnswer* answer);
// The n of the multicast ports held, -1 in beacon mode.
int aEtherAnswer_PortOffset(const aEtherAnswer* answer);
// Stops the task and waits for it; nulls the reference.
void aEtherAnswer_Stop(aEtherAnswer** answer);
