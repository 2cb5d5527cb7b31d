// What the update benchmarks share: firmware-like bytes and a scratch folder.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <unistd.h>

// Bytes that look like firmware: they do not compress away.
inline std::vector<uint8_t> BenchImage(size_t size, uint32_t seed) {
    std::vector<uint8_t> image(size);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : image) {
        x = x * 1103515245u + 12345u;
        b = uint8_t(x >> 16);
    }
    return image;
}

// A folder under /tmp, removed with everything in it when it goes.
struct BenchScratch {
    std::string path;
    BenchScratch() {
        char pattern[] = "/tmp/update-bench.XXXXXX";
        path = mkdtemp(pattern);
    }
    ~BenchScratch() { std::system(("rm -rf '" + path + "'").c_str()); }
    BenchScratch(const BenchScratch&) = delete;
    BenchScratch& operator=(const BenchScratch&) = delete;
};
