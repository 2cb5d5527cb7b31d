// Which default-serial loader on the bus is ours: the one at our port when
// that is known, else the one that arrived, and never a guess between several.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "UsbPlace.h"

namespace {

TEST(ChooseLoader, TakesOnlyWhatCanBeToldToBeOurs) {
    using V = std::vector<std::string>;
    const auto NONE = LoaderChoice::NONE, OURS = LoaderChoice::OURS,
               UNDECIDED = LoaderChoice::UNDECIDED;
    struct Case {
        const char* name;
        V now;
        std::string ourPort;
        V before;
        LoaderChoice::Kind kind;
        std::string port;
    } cases[] = {
        {"nothing on the bus", {}, "1-3", {}, NONE, ""},
        {"only another's", {"1-1"}, "1-3", {}, NONE, ""},
        {"ours beside another's", {"1-1", "1-3"}, "1-3", {"1-1"}, OURS, "1-3"},
        {"arrivals do not count where our port is known", {"1-4"}, "1-3", {}, NONE, ""},
        {"no arrival yet", {"1-1"}, "", {"1-1"}, NONE, ""},
        {"one arrival", {"1-1", "1-4"}, "", {"1-1"}, OURS, "1-4"},
        {"two arrivals", {"1-1", "1-4", "1-5"}, "", {"1-1"}, UNDECIDED, ""},
        {"alone, place unknown", {""}, "", {}, OURS, ""},
        {"places unknown", {"", ""}, "", {""}, UNDECIDED, ""},
        {"an arrival among unknown places", {"", "1-2"}, "", {}, UNDECIDED, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoaderChoice choice = ChooseLoader(c.now, c.ourPort, c.before);
        EXPECT_EQ(c.kind, choice.kind);
        EXPECT_EQ(c.port, choice.port);
    }
}

} // namespace
