// Checks that a connected Link receives a simulated module's stream samples.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "Link.h"

// Streams the module's system entity and waits for callbacks and the serial
// number's sample; the stream is switched off again.
inline void expectSystemSamples(Vazizori::Vuviridor::Link& link, uint8_t module, uint32_t serial) {
    using Vazizori::Vuviridor::Link;
    std::atomic<unsigned> calls{0};
    auto count = [&](const aPacket*, void*) -> uint8_t {
        calls++;
        return 0;
    };
    ASSERT_EQ(aErrNone, link.registerStreamCallback(module, 3, 0xFF, 0, true, count, nullptr));
    uint32_t value = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((calls < 3 || link.getStreamValue(module, 3, 9, 0, 0, &value) == aErrNotFound) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GE(calls.load(), 3u);
    EXPECT_EQ(serial, value);
    EXPECT_EQ(aErrNone, link.registerStreamCallback(module, 3, 0xFF, 0, false, nullptr, nullptr));
}
