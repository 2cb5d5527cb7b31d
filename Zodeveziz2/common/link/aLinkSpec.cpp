/*
 * Makes, copies and frees heap linkSpec records and turns them into the fixed 128-byte wire form
 * and back. Serialize writes the six header words little-endian, then by type either the SERIAL
 * baud rate and port name or the IP address, port and the rest of the name. Parse reads the same
 * layout into a local record and copies it out only when it is valid.
 */
#include "aLinkSpec.h"

#include <cstdlib>
#include <cstring>

linkSpec* aLinkSpec_Create(linkType type) {
    // calloc zeroes every field, so a new record has no address, port or name.
    linkSpec* lspec = (linkSpec*)calloc(1, sizeof(linkSpec));
    if (lspec) lspec->type = type;
    return lspec;
}

linkSpec* aLinkSpec_Copy(const linkSpec* lspec) {
    if (!lspec) return nullptr;
    // The copy takes all 128 bytes, both unions included.
    linkSpec* copy = (linkSpec*)malloc(sizeof(linkSpec));
    if (copy) memcpy(copy, lspec, sizeof(linkSpec));
    return copy;
}

aErr aLinkSpec_Destroy(linkSpec** lspec) {
    // A null record gives aErrParam, and so does a second destroy through the same pointer, since
    // the first one nulls it.
    if (!lspec || !*lspec) return aErrParam;
    free(*lspec);
    *lspec = nullptr;
    return aErrNone;
}

static void sPut32(uint8_t* at, uint32_t value) {
    // Little-endian on any host: 0x01020304 is written as 04 03 02 01.
    for (int i = 0; i < 4; i++)
        at[i] = (uint8_t)(value >> (8 * i));
}

static uint32_t sGet32(const uint8_t* at) {
    return (uint32_t)at[0] | ((uint32_t)at[1] << 8) | ((uint32_t)at[2] << 16) |
           ((uint32_t)at[3] << 24);
}

aErr aLinkSpec_Serialize(const linkSpec* lspec, uint8_t out[aLINKSPEC_SIZE]) {
    if (!lspec || !out) return aErrParam;
    // Zeroing first keeps every byte that is not written zero.
    memset(out, 0, aLINKSPEC_SIZE);
    const uint32_t head[6] = {lspec->type,   lspec->serialNumber,       lspec->module,
                              lspec->router, lspec->routerSerialNumber, lspec->model};
    for (int i = 0; i < 6; i++)
        sPut32(out + 4 * i, head[i]);
    if (lspec->type == SERIAL) {
        sPut32(out + 24, lspec->baudRate);
        memcpy(out + 28, lspec->portName, aLINKSPEC_PORTNAME_SIZE);
    } else {
        // The address is kept in network byte order: its bytes go out as stored.
        memcpy(out + 24, &lspec->ipAddress, 4);
        sPut32(out + 28, lspec->ipPort);
        // ipPort fills the first four bytes of portName, so only its last 96 bytes follow from
        // offset 32. For USB, the path's first four bytes go out as the ipPort word. Any type
        // other than SERIAL takes this layout.
        memcpy(out + 32, lspec->portName + 4, aLINKSPEC_PORTNAME_SIZE - 4);
    }
    return aErrNone;
}

aErr aLinkSpec_Parse(const uint8_t in[aLINKSPEC_SIZE], linkSpec* lspec) {
    if (!in || !lspec) return aErrParam;
    // Parsing into a local record leaves *lspec untouched when the name check fails.
    linkSpec parsed;
    memset(&parsed, 0, sizeof parsed);
    uint32_t* head[6] = {&parsed.type,   &parsed.serialNumber,       &parsed.module,
                         &parsed.router, &parsed.routerSerialNumber, &parsed.model};
    for (int i = 0; i < 6; i++)
        *head[i] = sGet32(in + 4 * i);
    if (parsed.type == SERIAL) {
        parsed.baudRate = sGet32(in + 24);
        memcpy(parsed.portName, in + 28, aLINKSPEC_PORTNAME_SIZE);
        // A port name with no zero in its 100 bytes gives aErrParse.
        if (!memchr(parsed.portName, 0, aLINKSPEC_PORTNAME_SIZE)) return aErrParse;
    } else {
        memcpy(&parsed.ipAddress, in + 24, 4);
        parsed.ipPort = sGet32(in + 28);
        memcpy(parsed.portName + 4, in + 32, aLINKSPEC_PORTNAME_SIZE - 4);
    }
    *lspec = parsed;
    return aErrNone;
}
