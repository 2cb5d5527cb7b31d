// What an update found out about the module, for a caller that reports it
// (the --json document); the messages say the same to the user.
#pragma once

#include <cstdint>
#include <string>

struct UpdateOutcome {
    uint32_t build = 0;        // the build the file holds; 0 before a file was chosen
    uint32_t build_before = 0; // what the module ran when it was reached; 0 when unknown
    // What the module answered with after its restart; 0 and "" when it was not asked.
    uint32_t build_after = 0;
    std::string version_after;
};
