// The Updater's download operations in process, with a display that records what it is told.
#include "BirdFile.h"
#include "BirdFixtures.h"
#include "ClientTestSupport.h"
#include "Updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>

namespace {

// Records spinner, info and error calls as strings prefixed "spin ", "stop ", "I " and "E " so
// tests can compare whole sequences; progress calls are ignored. events is public so tests can
// clear it between steps.
class RecordingDisplay : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool on, const char* label) override {
        events.push_back(std::string(on ? "spin " : "stop ") + label);
    }
    void info_message(const char* text) override { events.push_back(std::string("I ") + text); }
    void error_message(const char* text) override { events.push_back(std::string("E ") + text); }

    // Events with runs of "spin" folded into one, and how many there were.
    std::vector<std::string> folded(int* spins = nullptr) const {
        std::vector<std::string> out;
        int count = 0;
        for (const auto& e : events) {
            // rfind from position 0 is a starts-with test. Every spin is counted, but a spin equal
            // to the entry kept just before it is dropped: spin X, spin X, spin X, stop X folds to
            // {spin X, stop X} with a count of 3.
            if (e.rfind("spin ", 0) == 0) count++;
            if (e.rfind("spin ", 0) == 0 && !out.empty() && out.back() == e) continue;
            out.push_back(e);
        }
        if (spins) *spins = count;
        return out;
    }
    std::vector<std::string> events;
};

class DownloadEngineTest : public ::testing::Test {
  protected:
    // Serves two builds for kSerial, 12345 (1.2.3) and 100 (1.1.0), under a directory named by
    // kSerialText; the larger number, 12345, is the one the tests expect as latest.
    void SetUp() override {
        served.write(std::string(kSerialText) + "/12345.bird",
                     AsText(MakeBird(12345, "1.2.3", kSerial)));
        served.write(std::string(kSerialText) + "/100.bird",
                     AsText(MakeBird(100, "1.1.0", kSerial)));
    }
    // The path where the updater is expected to save a build in its store.
    std::string stored(const std::string& name) const {
        return store.path() + "/" + kSerialText + "/" + name;
    }

    ScratchDir served;
    ScratchDir store;
    RecordingDisplay display;
};

using Events = std::vector<std::string>;

} // namespace

TEST_F(DownloadEngineTest, LatestBuildIsFetchedWhileTheSpinnerTurns) {
    // The slow fault on the bird operation keeps the file reply outstanding long enough for the
    // spinner to be updated several times.
    LocalUpdateServer server(served.path(), {"--fault", "slow=800", "--fault-op", "bird"});
    Updater updater(server.url().c_str(), store.path().c_str(), display);
    // An empty build string asks for the latest build.
    EXPECT_EQ(updater.Download_Firmware(kSerial, "", false, false), 12345u);
    int spins = 0;
    EXPECT_EQ(display.folded(&spins),
              (Events{"I Retrieving build 12345", "I Validating build 12345 with server",
                      "I Build 12345 is valid", "spin Downloading, up to 180 s",
                      "stop Downloading, up to 180 s",
                      "I Saved build 12345 as " + stored("12345.bird")}));
    EXPECT_GE(spins, 2) << "the spinner turns again while the reply is outstanding";
    // The stored file must match the served one byte for byte.
    EXPECT_EQ(ReadFile(stored("12345.bird")),
              ReadFile(served / (std::string(kSerialText) + "/12345.bird")));
}

TEST_F(DownloadEngineTest, LoadBirdReadsTheStoreAndDownloadsOnlyWhenAsked) {
    LocalUpdateServer server(served.path(), {"--quiet"});
    Updater updater(server.url().c_str(), store.path().c_str(), display);
    try {
        // With the last argument false, a build missing from the store is an error and nothing is
        // fetched, as the check below confirms.
        updater.load_bird("Updating", "", kSerial, 100, false);
        FAIL() << "no error for a build the store lacks";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Error reading birdfile");
    }
    EXPECT_FALSE(std::filesystem::exists(stored("100.bird")));

    display.events.clear();
    // Asked to download, the same call fetches the build, saves it and returns it.
    BirdFile file = updater.load_bird("Recovering", "", kSerial, 100, true);
    EXPECT_EQ(file.GetBuild(), 100u);
    EXPECT_EQ(
        display.folded(),
        (Events{"I Recovering firmware with build: 100", "I Downloading firmware build 100",
                "I Retrieving build 100", "I Validating build 100 with server",
                "I Build 100 is valid", "spin Downloading, up to 180 s",
                "stop Downloading, up to 180 s", "I Saved build 100 as " + stored("100.bird")}));

    display.events.clear();
    // Build 100 is in the store now, so it loads without a request; an explicit file path takes
    // precedence over the build number 0. Only the two announcement lines appear.
    EXPECT_EQ(updater.load_bird("Updating", "", kSerial, 100, false).GetVersion(), "1.1.0");
    std::string path = served / (std::string(kSerialText) + "/12345.bird");
    EXPECT_EQ(updater.load_bird("Updating", path, kSerial, 0, false).GetBuild(), 12345u);
    EXPECT_EQ(display.events,
              (Events{"I Updating firmware with build: 100", "I Updating from Birdfile: " + path}));
}

TEST_F(DownloadEngineTest, StoreThatCannotBeOpenedIsReported) {
    // A plain file sits where the store root should be a directory, so the store cannot be
    // created.
    store.write("plainfile", "x");
    std::string root = store / "plainfile";
    Updater updater("http://127.0.0.1:1/cgi/u", root.c_str(), display);
    EXPECT_TRUE(updater.Get_BuildListLocal(kSerial).empty());
    EXPECT_EQ(display.events,
              (Events{"E Failed to Create UpdaterStore in: Get_BuildListLocal - Exception: "
                      "UpdaterStore: " +
                      root + " exists and is a file"}));
}

// Each case must be rejected before any request: "4294967296" is 2^32, one past the uint32 range.
// With nothing listening, a request would add a message, so the single expected event shows that
// none was sent.
TEST_F(DownloadEngineTest, BadArgumentsAskNoServer) {
    struct Case {
        uint32_t serial;
        const char* build;
        const char* shown;
    } cases[] = {
        {kSerial, "12a", "E Build number '12a' must be an number"},
        {kSerial, "-1", "E Build number '-1' must be an number"},
        {kSerial, "4294967296", "E Build number '4294967296' must be an number"},
        {0, "", "E Serial Number must be non-zero"},
    };
    // Nothing listens here: a request would add a server message.
    std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/cgi/u";
    for (const auto& c : cases) {
        display.events.clear();
        Updater updater(url.c_str(), store.path().c_str(), display);
        EXPECT_EQ(updater.Download_Firmware(c.serial, c.build, false, false), 0u);
        EXPECT_EQ(display.events, Events{c.shown});
    }
}

// A fetch that is not shown says nothing but turns the spinner; what it stored,
// or the failure with its reason, comes back in the result.
TEST_F(DownloadEngineTest, UnshownFetchReturnsTheFileOrTheCause) {
    struct Case {
        const char* name;
        std::vector<std::string> fault;
        const char* build;
        uint32_t fetched;
        std::string cause;
        bool spins;
    } cases[] = {
        {"Latest", {}, "", 12345, "", true},
        {"Named", {}, "100", 100, "", true},
        {"NotANumber", {}, "12a", 0, "Build number '12a' must be an number", false},
        {"NotListed", {}, "99", 0, "No valid build 99", false},
        {"FileNotFound",
         {"--fault", "404", "--fault-op", "bird"},
         "",
         0,
         "Download failed: the server answered HTTP 404: not found",
         true},
        {"NoFileInTheReply",
         {"--fault", "missing-lines", "--fault-op", "bird"},
         "",
         0,
         "Failed to retrieve a valid BIRD file: the server's reply holds no file",
         true},
        {"ServerError",
         {"--fault", "500", "--fault-op", "builds"},
         "",
         0,
         "No valid build 12345: the server answered HTTP 500: server error",
         false},
    };
    // A fresh server for each case keeps a fault option confined to its own case; --quiet is
    // appended to each.
    for (const Case& c : cases) {
        std::vector<std::string> options = c.fault;
        options.push_back("--quiet");
        LocalUpdateServer server(served.path(), options);
        display.events.clear();
        Updater updater(server.url().c_str(), store.path().c_str(), display);
        // The last argument false makes the fetch unshown: nothing is announced, only the spinner
        // turns.
        const FetchedBuild got = updater.Fetch_Build(kSerial, c.build, false, false, false);
        EXPECT_EQ(got.build, c.fetched) << c.name;
        EXPECT_EQ(got.cause, c.cause) << c.name;
        const std::string name = std::to_string(c.fetched) + ".bird";
        // When nothing is fetched, the file path comes back empty.
        EXPECT_EQ(got.file, c.fetched ? stored(name) : "") << c.name;
        if (c.fetched) {
            const std::string served_file = served / (std::string(kSerialText) + "/" + name);
            EXPECT_EQ(ReadFile(stored(name)), ReadFile(served_file)) << c.name;
        }
        const Events spun = {"spin Downloading, up to 180 s", "stop Downloading, up to 180 s"};
        // The spinner appears only once the file download has begun; bad arguments, an unlisted
        // build and the 500 on the build list all fail before that step.
        EXPECT_EQ(display.folded(), c.spins ? spun : Events{}) << c.name;
    }
}

// Shown, the same fetch says every step and hands back where the build went.
TEST_F(DownloadEngineTest, ShownFetchSaysWhereTheBuildWent) {
    LocalUpdateServer server(served.path(), {"--quiet"});
    Updater updater(server.url().c_str(), store.path().c_str(), display);
    // The last argument true makes the fetch shown, so each step is announced.
    const FetchedBuild got = updater.Fetch_Build(kSerial, "100", false, false, true);
    EXPECT_EQ(got.build, 100u);
    EXPECT_EQ(got.file, stored("100.bird"));
    EXPECT_EQ(got.cause, "");
    // The final event names where the build was saved, the same path returned in got.file.
    EXPECT_EQ(display.folded().back(), "I Saved build 100 as " + stored("100.bird"));
}
