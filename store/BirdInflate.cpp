/*
 * Inflates one zlib stream into a vector that starts empty and grows only as output arrives. It
 * stops with Z_BUF_ERROR once the output would pass cap. On any failure out ends empty and reason,
 * when given, says why.
 */
#include "BirdInflate.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

int BirdInflate(const uint8_t* source, size_t length, size_t cap, std::vector<uint8_t>& out,
                std::string* reason) {
    out.clear();
    if (reason) reason->clear();
    // zlib counts bytes in uInt, so larger sizes are refused before inflation starts.
    if (length > UINT_MAX || cap > UINT_MAX) {
        if (reason) *reason = "too large";
        return Z_BUF_ERROR;
    }
    z_stream zs{};
    int ret = inflateInit(&zs);
    if (ret != Z_OK) return ret;
    zs.next_in = const_cast<Bytef*>(source);
    zs.avail_in = static_cast<uInt>(length);

    size_t used = 0;
    for (;;) {
        if (used == out.size()) {
            if (out.size() >= cap) {
                if (reason) *reason = "unpacks to more than " + std::to_string(cap) + " bytes";
                ret = Z_BUF_ERROR;
                break;
            }
            // Growth doubles with a 64 KiB floor: 64 KiB, 128 KiB, 256 KiB and so on, with the
            // last step clamped to cap.
            size_t grow = std::max<size_t>(out.size(), 64 * 1024);
            out.resize(std::min(cap, out.size() + grow));
        }
        zs.next_out = out.data() + used;
        zs.avail_out = static_cast<uInt>(out.size() - used);
        ret = inflate(&zs, Z_NO_FLUSH);
        used = out.size() - zs.avail_out;
        if (ret == Z_STREAM_END) {
            ret = Z_OK;
            break;
        }
        if (ret == Z_OK) continue;
        if (ret == Z_BUF_ERROR && zs.avail_out == 0) continue; // room ran out: grow or stop
        if (reason) *reason = ret == Z_BUF_ERROR ? "truncated" : zs.msg ? zs.msg : "damaged";
        // Z_BUF_ERROR with output room left means the input ended before the stream did.
        if (ret == Z_BUF_ERROR || ret == Z_NEED_DICT) ret = Z_DATA_ERROR; // input ran out
        break;
    }
    inflateEnd(&zs);
    out.resize(ret == Z_OK ? used : 0);
    return ret;
}
