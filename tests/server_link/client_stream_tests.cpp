// The network client stream against a plain ROUTER socket standing in for a
// server: frames out and in, put, and what a write does when the server is
// out of reach.
#include <arpa/inet.h>
#include <czmq.h>

#include <gtest/gtest.h>

#include <vector>

#include "aStream.h"
#include "aStream_Client.h"

namespace {

TEST(ClientStream, MovesWholeFramesOutAndBytesIn) {
    zsock_t* server = zsock_new(ZMQ_ROUTER);
    int port = zsock_bind(server, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    aStream* stream = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint32_t)port, &stream));
    EXPECT_EQ(aErrUnimplemented, stream->put(0x42, stream->reference));

    const uint8_t ten[10] = {2, 8, 3, 0x49, 0x20, 1, 2, 3, 4, 5};
    ASSERT_EQ(aErrNone, aStream_Write(stream, ten, sizeof ten));
    zsock_set_rcvtimeo(server, 5000);
    zmsg_t* message = zmsg_recv(server);
    ASSERT_NE(nullptr, message);
    ASSERT_EQ(2u, zmsg_size(message));
    zframe_t* identity = zmsg_pop(message);
    zframe_t* frame = zmsg_pop(message);
    EXPECT_EQ(std::vector<uint8_t>(ten, ten + 10),
              std::vector<uint8_t>(zframe_data(frame), zframe_data(frame) + zframe_size(frame)));

    // Two frames back: their bytes come one by one, in order.
    for (const std::vector<uint8_t>& bytes :
         {std::vector<uint8_t>{2, 1, 7}, std::vector<uint8_t>{2, 2, 8, 9}}) {
        zframe_t* to = zframe_dup(identity);
        zframe_send(&to, server, ZFRAME_MORE);
        zframe_t* back = zframe_new(bytes.data(), bytes.size());
        zframe_send(&back, server, 0);
    }
    std::vector<uint8_t> got;
    for (int tries = 0; got.size() < 7 && tries < 50; tries++) {
        uint8_t byte = 0;
        aErr result = aStream_Read(stream, &byte, 1);
        if (result == aErrNone)
            got.push_back(byte);
        else
            EXPECT_EQ(aErrNotReady, result);
    }
    EXPECT_EQ((std::vector<uint8_t>{2, 1, 7, 2, 2, 8, 9}), got);

    zframe_destroy(&identity);
    zframe_destroy(&frame);
    zmsg_destroy(&message);
    EXPECT_EQ(aErrNone, aStream_Destroy(&stream));
    EXPECT_EQ(nullptr, stream);
    zsock_destroy(&server);
}

TEST(ClientStream, WriteFailsWhenNothingTakesItsFrames) {
    // A port nobody serves: frames queue up to the limits, then the write
    // says so instead of reporting success for a frame that is dropped.
    zsock_t* placeholder = zsock_new(ZMQ_ROUTER);
    int port = zsock_bind(placeholder, "tcp://127.0.0.1:*");
    ASSERT_GT(port, 0);
    zsock_destroy(&placeholder);
    aStream* stream = nullptr;
    ASSERT_EQ(aErrNone, aStream_CreateClient(htonl(INADDR_LOOPBACK), (uint32_t)port, &stream));
    const uint8_t packet[5] = {2, 3, 3, 0x49, 0x20};
    aErr result = aErrNone;
    for (int i = 0; i < 20000 && result == aErrNone; i++)
        result = aStream_Write(stream, packet, sizeof packet);
    EXPECT_EQ(aErrIO, result);
    EXPECT_EQ(aErrNone, aStream_Destroy(&stream));
}

TEST(ClientStream, RefusesMissingArguments) {
    aStream* stream = nullptr;
    EXPECT_EQ(aErrParam, aStream_CreateClient(htonl(INADDR_LOOPBACK), 7000, nullptr));
    EXPECT_EQ(aErrParam, aStream_CreateClient(htonl(INADDR_LOOPBACK), 0, &stream));
    EXPECT_EQ(nullptr, stream);
}

} // namespace
