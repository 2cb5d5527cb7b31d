#include "UsbPlace.h"

#include <algorithm>

LoaderChoice ChooseLoader(const std::vector<std::string>& now, const std::string& ourPort,
                          const std::vector<std::string>& before) {
    LoaderChoice choice;
    if (now.empty()) return choice;
    if (!ourPort.empty()) {
        // Others stay where they are; ours may still be on its way.
        if (std::find(now.begin(), now.end(), ourPort) != now.end()) {
            choice.kind = LoaderChoice::OURS;
            choice.port = ourPort;
        }
        return choice;
    }
    std::vector<std::string> arrived = now;
    for (const std::string& old : before) {
        auto at = std::find(arrived.begin(), arrived.end(), old);
        if (at != arrived.end()) arrived.erase(at);
    }
    if (arrived.empty()) return choice;
    // One arrival, told apart from the others by its place (or alone).
    bool placed =
        std::none_of(now.begin(), now.end(), [](const std::string& p) { return p.empty(); });
    if (arrived.size() == 1 && (placed || now.size() == 1)) {
        choice.kind = LoaderChoice::OURS;
        choice.port = arrived[0];
        return choice;
    }
    choice.kind = LoaderChoice::UNDECIDED;
    return choice;
}
