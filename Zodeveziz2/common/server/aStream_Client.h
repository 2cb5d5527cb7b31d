// Network client stream: the byte stream of an AETHER link, moving frames of
// bytes to and from a link server. Each write is one frame; gets deliver the
// bytes of the frames received, one after another.
#pragma once

#include <cstdint>

#include "aError.h"
#include "aStream.h"

// address in network byte order, port in host order. aErrParam, aErrMemory,
// aErrConnection or aErrResource on failure, with nothing left behind. The
// connection itself is made in the background: an absent server shows only
// as missing replies.
aErr aStream_CreateClient(uint32_t address, uint32_t port, aStream** stream);
