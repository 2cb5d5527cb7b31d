// The update server's query protocol, answered from a BuildCatalogue, with
// fault switches for tests.
#pragma once

#include "BuildCatalogue.h"

#include "OptionTable.h"

#include <map>
#include <string>
#include <vector>

enum class Fault {
    None,
    Status404,    // answer 404 with a short body
    Status500,    // answer 500 with a short body
    NoOk,         // first line is not "ok"
    MissingLines, // only the "ok" line
    Slow,         // wait delay_ms before answering
    Stall,        // send half the body, pause delay_ms, send the rest
    Truncate,     // a build is sent as base64 of its first half
    BadBase64,    // a build's base64 text carries characters outside the alphabet
    Endless,      // the reply, then filler bytes as fast as they go, never ending
    Trickle,      // the reply one byte every delay_ms, then filler the same way, never ending
};

struct FaultSwitch {
    Fault fault = Fault::None;
    std::string op; // only requests with this "op" (all when empty)
    int delay_ms = 0;
};

// The faults by their names on the command line ("404", "slow=MS", ...), each
// setting faults; the server plays one at a time.
std::vector<simcommon::Fault> Fault_Table(FaultSwitch& faults);

struct ServiceReply {
    int status = 200;
    std::string body;
    int delay_ms = 0;     // before the reply
    int stall_ms = 0;     // between the two halves of the body
    bool endless = false; // filler after the body until the client goes away
    int trickle_ms = 0;   // one byte every trickle_ms (never ends)
};

ServiceReply UpdateService_Handle(const BuildCatalogue& catalogue,
                                  const std::map<std::string, std::string>& query,
                                  const FaultSwitch& faults);
