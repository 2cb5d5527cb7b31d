// The real Updater executable with -G, -B, -L and -J against the local update server.
#include "BirdFixtures.h"
#include "ClientTestSupport.h"
#include "OneJsonDocument.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

// Off a terminal a download says once, on standard error, how long it may take.
const std::string kDownloadWait = "Downloading, up to 180 s\n";

class UpdaterCommandTest : public ::testing::Test {
  protected:
    void SetUp() override {
        serve(12345, "1.2.3");
        serve(100, "1.10.0");
        serve(7, "1.9.9");
        serve(31, "2.0.0");
        served.write(dev + ".server", "latest=12345\n");
    }
    void serve(uint32_t build, const std::string& version) {
        served.write(dev + std::to_string(build) + ".bird",
                     AsText(MakeBird(build, version, kSerial)));
    }
    // Runs the tool with the test's store; stdout without the version line.
    ProgramResult run(std::vector<std::string> args, const std::string& url) {
        std::vector<std::string> argv = {UPDATER_EXE};
        argv.insert(argv.end(), args.begin(), args.end());
        for (std::string a : {"-d", kSerialText, "-i", home.path().c_str(), "-u", url.c_str()})
            argv.push_back(a);
        ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.out.rfind("Updater (Version: 2.11.3", 0), 0u) << r.out;
        r.out.erase(0, r.out.find('\n') + 1);
        return r;
    }
    std::string deviceDir() const { return home.path() + "/updater/" + kSerialText; }
    std::string settings() const { return ReadFile(deviceDir() + "/.settings"); }
    std::string servedFile(uint32_t build) const {
        return ReadFile(served / (dev + std::to_string(build) + ".bird"));
    }

    std::string dev = std::string(kSerialText) + "/";
    ScratchDir served;
    ScratchDir home;
};

const char* kHeader = "Build          \tVersion        \n";

} // namespace

TEST_F(UpdaterCommandTest, GetLatestStoresTheBuildAndRecordsIt) {
    LocalUpdateServer server(served.path());
    ProgramResult r = run({"-G"}, server.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Retrieving firmware for device with serial number 40F5849A\n"
                     "No build specified\nUsing Latest build\nRetrieving build 12345\n"
                     "Validating build 12345 with server\nBuild 12345 is valid\n"
                     "Saved build 12345 as " +
                         deviceDir() + "/12345.bird\n");
    EXPECT_EQ(r.err, kDownloadWait);
    EXPECT_EQ(ReadFile(deviceDir() + "/12345.bird"), servedFile(12345));
    std::string s = settings();
    EXPECT_NE(s.find("LATEST_DOWNLOAD=12345.bird\n"), std::string::npos) << s;
    // ctime form without its newline, e.g. "Fri Dec 11 09:24:14 2026".
    size_t at = s.find("LAST_DOWNLOAD_DATE=");
    ASSERT_NE(at, std::string::npos) << s;
    std::string date = s.substr(at + 19, s.find('\n', at) - at - 19);
    EXPECT_EQ(date.size(), 24u) << date;
    EXPECT_EQ(date.substr(date.size() - 5, 1), " ") << date;
    EXPECT_EQ(date.substr(13, 1) + date.substr(16, 1), "::") << date;
}

TEST_F(UpdaterCommandTest, GetNamedBuildValidatesAgainstTheServerList) {
    LocalUpdateServer server(served.path(), {"--quiet"});
    ProgramResult r = run({"-G", "-b", "100"}, server.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(deviceDir() + "/100.bird"), servedFile(100));
    EXPECT_NE(settings().find("LATEST_DOWNLOAD=100.bird\n"), std::string::npos);

    r = run({"-G", "-b", "99"}, server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "No valid build 99\n");
    EXPECT_FALSE(fs::exists(deviceDir() + "/99.bird"));

    // With the override the list is not asked; the server has no such file.
    r = run({"-G", "-b", "99", "-OVERRIDE"}, server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Override specified, skipping validation of build 99\n"),
              std::string::npos);
    EXPECT_EQ(r.err,
              kDownloadWait +
                  "Download failed\nReason: the server did not answer ok: error unknown build\n"
                  "Failed to retrieve a valid BIRD file\n");
    EXPECT_NE(settings().find("LATEST_DOWNLOAD=100.bird\n"), std::string::npos);
}

// The help's "-u host:port" reaches the server at its usual path.
TEST_F(UpdaterCommandTest, ServerGivenAsHostAndPort) {
    LocalUpdateServer server(served.path());
    ProgramResult r = run({"-G"}, "127.0.0.1:" + std::to_string(server.port()));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kDownloadWait);
    EXPECT_EQ(ReadFile(deviceDir() + "/12345.bird"), servedFile(12345));
    EXPECT_EQ(server.requests().find("-> 404"), std::string::npos) << server.requests();
}

// A refused command line asks the server nothing and leaves no store behind.
TEST_F(UpdaterCommandTest, RefusedCommandLinesAskNothing) {
    LocalUpdateServer server(served.path());
    const std::vector<std::vector<std::string>> lines = {
        {"-G", "-b", "199O"},
        {"-G", "-U", "-b", "199O"},
        {"-U", "-b", "199O"},
        {"-G", "1999"},
        {"-GU"},
        {"-g"},
        {"-G", "--dry-rn"},
        {"-G", "-b", "1999", "-D=1"},
        {"-G", "-b"},
    };
    for (const auto& args : lines) {
        ProgramResult r = run(args, server.url());
        std::string shown;
        for (const std::string& a : args)
            shown += a + " ";
        EXPECT_EQ(r.status, 1) << shown;
        EXPECT_EQ(r.out, "Copyright (c) 2025 The Updater developers. All rights reserved.\n");
        EXPECT_EQ(r.err.find("Retriev"), std::string::npos) << r.err;
    }
    EXPECT_EQ(server.requests(), "");
    EXPECT_FALSE(fs::exists(home.path() + "/updater"));
}

TEST_F(UpdaterCommandTest, FailedDownloadsStoreAndRecordNothing) {
    struct Case {
        std::vector<std::string> fault;
        const char* err;
    } cases[] = {
        {{"--fault", "500", "--fault-op", "hi"},
         "Server request failed for %URL%\nReason: the server answered HTTP 500: server error\n"},
        {{"--fault", "no-ok", "--fault-op", "qu"},
         "No build information for device\nReason: the server did not answer ok: nok\n"},
        {{"--fault", "500", "--fault-op", "builds"},
         "No valid build 12345\nReason: the server answered HTTP 500: server error\n"},
        {{"--fault", "404", "--fault-op", "bird"},
         "Downloading, up to 180 s\nDownload failed\nReason: the server answered HTTP 404: not "
         "found\n"
         "Failed to retrieve a valid BIRD file\n"},
        {{"--fault", "missing-lines", "--fault-op", "bird"},
         "Downloading, up to 180 s\nFailed to retrieve a valid BIRD file\n"
         "Reason: the server's reply holds no file\n"},
        {{"--fault", "truncate"},
         "Downloading, up to 180 s\nFailed to retrieve a valid BIRD file\n"
         "Reason: the server's file is no readable BIRD file\n"},
        {{"--fault", "bad-base64"},
         "Downloading, up to 180 s\nFailed to retrieve a valid BIRD file\n"
         "Reason: the server's file is not base64 text\n"},
        // An endless reply is cut at the biggest BIRD file's base64 size, not held whole.
        {{"--fault", "endless", "--fault-op", "bird"},
         "Downloading, up to 180 s\nDownload failed\nReason: reply larger than 44743340 bytes\n"
         "Failed to retrieve a valid BIRD file\n"},
    };
    // A good earlier download must survive a bad later one untouched.
    home.write(std::string("updater/") + dev + "12345.bird", servedFile(12345));
    home.write(std::string("updater/") + dev + ".settings", "LATEST_DOWNLOAD=7.bird\n");
    for (const auto& c : cases) {
        LocalUpdateServer server(served.path(), c.fault);
        ProgramResult r = run({"-G"}, server.url());
        std::string err = c.err;
        if (err.find("%URL%") != std::string::npos) err.replace(err.find("%URL%"), 5, server.url());
        EXPECT_EQ(r.status, 1) << c.fault[1];
        EXPECT_EQ(r.err, err) << c.fault[1];
        EXPECT_EQ(ReadFile(deviceDir() + "/12345.bird"), servedFile(12345)) << c.fault[1];
        EXPECT_NE(settings().find("LATEST_DOWNLOAD=7.bird\n"), std::string::npos) << c.fault[1];
        EXPECT_EQ(settings().find("LAST_DOWNLOAD_DATE"), std::string::npos) << c.fault[1];
    }
}

TEST_F(UpdaterCommandTest, UnwritableFileIsReportedAndNotRecorded) {
    LocalUpdateServer server(served.path(), {"--quiet"});
    // A directory where the file should go: the write fails even for root.
    fs::create_directories(deviceDir() + "/12345.bird/x");
    ProgramResult r = run({"-G"}, server.url());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind(kDownloadWait + "Failed to write file with ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find_first_of("123456789"), std::string::npos) << r.err;
    // The system's words follow on the next line.
    EXPECT_NE(r.err.find("\nReason: Is a directory\n"), std::string::npos) << r.err;
    EXPECT_EQ(settings().find("LATEST_DOWNLOAD"), std::string::npos) << settings();
}

TEST_F(UpdaterCommandTest, PaddedImageIsStoredAndRead) {
    // Firmware padded with 0xFF to its flash size: the file is far smaller than 1/8 of it.
    std::vector<uint8_t> padded = FirmwareImage(4000, 3);
    padded.resize(512 * 1024, 0xFF);
    std::vector<uint8_t> bytes = BirdWriter()
                                     .Info(2000, "1.3.0", kSerial, BirdWriter::ModelNames().front())
                                     .Firmware(0x8000, padded)
                                     .Build();
    ASSERT_LT(bytes.size() * 8, padded.size());
    served.write(dev + "2000.bird", AsText(bytes));
    LocalUpdateServer server(served.path(), {"--quiet"});
    ProgramResult r = run({"-G", "-b", "2000"}, server.url());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, kDownloadWait);
    EXPECT_EQ(ReadFile(deviceDir() + "/2000.bird"), servedFile(2000));
    r = run({"-L"}, server.url());
    EXPECT_EQ(r.out, std::string("Build List for device [40F5849A]:\n\n") + kHeader +
                         "2000           \t1.3.0          \n");
}

// A full disk and a read-only file system, each a tmpfs in a mount namespace of the tool's
// own: the system's reason follows the message, and the store holds nothing half-written.
TEST_F(UpdaterCommandTest, FullOrReadOnlyStoreSaysTheSystemsReason) {
    // A build far bigger than the 64 KiB file system.
    served.write(dev + "3000.bird",
                 AsText(BirdWriter()
                            .Info(3000, "3.0.0", kSerial, BirdWriter::ModelNames().front())
                            .Firmware(0x8000, FirmwareImage(256 * 1024, 9))
                            .Build()));
    LocalUpdateServer server(served.path(), {"--quiet"});
    // $1 the mount point, $2 rw or ro; then the tool; then what the device folder holds.
    const std::string script =
        "mount -t tmpfs -o size=64k,mode=755 tmpfs \"$1\" || exit 99\n"
        "if [ \"$2\" = rw ]; then mkdir -p \"$1/updater/$3\"; else mount -o remount,ro "
        "\"$1\" || exit 99; fi\n"
        "shift 3; \"$@\"; rc=$?\n"
        "echo \"held: $(ls -A \"$HOLD\" 2>/dev/null | tr '\\n' ' ')\"; exit $rc\n";
    for (const char* mode : {"rw", "ro"}) {
        ScratchDir mountPoint;
        const std::string home = mountPoint.path();
        setenv("HOLD", (home + "/updater/" + kSerialText).c_str(), 1);
        ProgramResult r = RunProgram({"/usr/bin/unshare", "-m", "sh", "-c", script, "sh", home,
                                      mode, kSerialText, UPDATER_EXE, "-G", "-b", "3000", "-d",
                                      kSerialText, "-i", home, "-u", server.url()});
        unsetenv("HOLD");
        ASSERT_NE(r.status, 99) << "no tmpfs in a mount namespace here: " << r.err;
        EXPECT_EQ(r.status, 1) << mode << "\n" << r.err;
        if (std::string(mode) == "rw") {
            EXPECT_EQ(r.err.rfind(kDownloadWait + "Failed to write file with ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find("\nReason: No space left on device\n"), std::string::npos)
                << r.err;
            // Nothing half-written, not even the temporary file: only the new device's history.
            EXPECT_NE(r.out.find("\nheld: .settings \n"), std::string::npos) << r.out;
        } else {
            EXPECT_EQ(r.err, "Could not find updater directory at " + home +
                                 "/updater\nReason: Read-only file system\n");
        }
    }
}

TEST_F(UpdaterCommandTest, ServerBuildListInVersionOrder) {
    LocalUpdateServer server(served.path(), {"--quiet"});
    ProgramResult r = run({"-B"}, server.url());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string("Build List for device [40F5849A]:\n\n") + kHeader +
                         "31             \t2.0.0          \n"
                         "100            \t1.10.0         \n"
                         "7              \t1.9.9          \n"
                         "12345          \t1.2.3          \n");
    EXPECT_EQ(r.err, "");
}

TEST_F(UpdaterCommandTest, ServerBuildListFailures) {
    {
        LocalUpdateServer server(served.path(), {"--fault", "500", "--fault-op", "builds"});
        ProgramResult r = run({"-B"}, server.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "No builds found for device [40F5849A]\n");
        EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\n"
                         "Reason: the server answered HTTP 500: server error\n");
    }
    {
        // An endless list is cut at the query bound instead of growing the tool.
        LocalUpdateServer server(served.path(), {"--fault", "endless", "--fault-op", "builds"});
        ProgramResult r = run({"-B"}, server.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "No builds found for device [40F5849A]\n");
        EXPECT_EQ(r.err, "Failed to retrieve builds for 40F5849A\n"
                         "Reason: reply larger than 1048576 bytes\n");
    }
    std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/cgi/u";
    ProgramResult r = run({"-B"}, url);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "No builds found for device [40F5849A]\n");
    EXPECT_EQ(r.err.rfind("Server request failed for " + url +
                              "\nReason: Couldn't connect to server (Failed to connect to ",
                          0),
              0u)
        << r.err;
}

// -B and -J exit 1 when the request failed, whatever the listing shows; an empty
// answer from a working server is no failure.
TEST_F(UpdaterCommandTest, FailedServerQueriesExitOne) {
    const std::string down = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/cgi/u";
    struct Case {
        const char* name;
        const char* command;
        std::vector<std::string> server; // empty: no server at all
        const char* path;                // replaces the server's path
        int status;
        const char* out;
        const char* errStart;
    } cases[] = {
        {"list, server down",
         "-B",
         {},
         nullptr,
         1,
         "No builds found for device [40F5849A]\n",
         "Server request failed for "},
        {"list, wrong path",
         "-B",
         {"--quiet"},
         "/nothing/here",
         1,
         "No builds found for device [40F5849A]\n",
         "Server request failed for "},
        {"list, bad reply",
         "-B",
         {"--fault", "no-ok", "--fault-op", "builds"},
         nullptr,
         1,
         "No builds found for device [40F5849A]\n",
         "Failed to retrieve builds for 40F5849A\n"},
        {"list, empty answer",
         "-B",
         {"--quiet"},
         nullptr,
         0,
         "No builds found for device [40F5849A]\n",
         ""},
        {"token, server down", "-J", {}, nullptr, 1, "\n", "Server request failed for "},
        {"token, wrong path",
         "-J",
         {"--quiet"},
         "/nothing/here",
         1,
         "\n",
         "Server request failed for "},
        {"token, bad reply",
         "-J",
         {"--fault", "no-ok", "--fault-op", "ent_jwt"},
         nullptr,
         1,
         "\n",
         "Failed to retrieve jwt for 40F5849A\n"},
    };
    for (const Case& c : cases) {
        // The empty answer comes from a server that has no builds for the device.
        ScratchDir empty;
        fs::create_directory(empty.path() + "/" + kSerialText);
        const bool none = c.status == 0;
        std::unique_ptr<LocalUpdateServer> server;
        std::string url = down;
        if (!c.server.empty()) {
            server =
                std::make_unique<LocalUpdateServer>(none ? empty.path() : served.path(), c.server);
            url = server->url();
            if (c.path) url = url.substr(0, url.rfind("/cgi/u")) + c.path;
        }
        ProgramResult r = run({c.command}, url);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        EXPECT_EQ(r.out, c.out) << c.name;
        if (*c.errStart)
            EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << c.name << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << c.name;
    }
}

TEST_F(UpdaterCommandTest, StoredBuildListWithVersionsFromTheFiles) {
    std::string stored = std::string("updater/") + dev;
    home.write(stored + "100.bird", servedFile(100));
    home.write(stored + "31.bird", servedFile(31));
    home.write(stored + "notes.txt", "not firmware");
    // A good header over a damaged body: listed, without a version.
    home.write(stored + "55.bird", servedFile(7).substr(0, 40));
    std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/cgi/u";
    ProgramResult r = run({"-L"}, url);
    EXPECT_EQ(r.status, 0);
    std::string head = std::string("Build List for device [40F5849A]:\n\n") + kHeader +
                       "31             \t2.0.0          \n"
                       "100            \t1.10.0         \n";
    ASSERT_EQ(r.out.substr(0, head.size()), head);
    std::string rest = r.out.substr(head.size());
    EXPECT_TRUE(rest == "55             \t               \nnotes.txt      \t               \n" ||
                rest == "notes.txt      \t               \n55             \t               \n")
        << rest;

    ScratchDir empty;
    ProgramResult none = RunProgram({UPDATER_EXE, "-L", "-d", "00000001", "-i", empty.path()});
    EXPECT_EQ(none.out.substr(none.out.find('\n') + 1), "No builds found for device [00000001]\n");
}

TEST_F(UpdaterCommandTest, DeviceTokenIsPrintedAlone) {
    served.write(dev + ".server", "jwt=eyJhbGciOiJub25lIn0.eyJzbiI6IjEifQ.c2lnbmF0dXJl\n");
    {
        LocalUpdateServer server(served.path(), {"--quiet"});
        ProgramResult r = run({"-J"}, server.url());
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "eyJhbGciOiJub25lIn0.eyJzbiI6IjEifQ.c2lnbmF0dXJl\n");
    }
    {
        LocalUpdateServer server(served.path(), {"--fault", "no-ok", "--fault-op", "ent_jwt"});
        ProgramResult r = run({"-J"}, server.url());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "\n");
        EXPECT_EQ(r.err, "Failed to retrieve jwt for 40F5849A\n"
                         "Reason: the server did not answer ok: nok\n");
    }
    std::string url = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/cgi/u";
    ProgramResult r = run({"-J"}, url);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "\n");
    EXPECT_EQ(r.err.rfind("Server request failed for " + url + "\nReason: ", 0), 0u) << r.err;
}

// The server log (-X 0x20) shows a reply whole, a long token included, and
// pads nothing.
TEST_F(UpdaterCommandTest, ServerLogShowsTheReplyWhole) {
    const std::string token = "eyJhbGciOiJub25lIn0." + std::string(400, 'x') + ".c2ln";
    served.write(dev + ".server", "jwt=" + token + "\n");
    LocalUpdateServer server(served.path(), {"--quiet"});
    ProgramResult r = run({"-J", "-X", "0x20"}, server.url());
    EXPECT_EQ(r.out, token + "\n");
    EXPECT_NE(r.err.find("bytes [ok\n" + token + "\n]"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(std::string(20, ' ')), std::string::npos) << r.err;
}

TEST_F(UpdaterCommandTest, AStoreCanBeServedAsAMirror) {
    {
        LocalUpdateServer server(served.path(), {"--quiet"});
        ASSERT_EQ(run({"-G"}, server.url()).status, 0);
    }
    // A site without internet serves its own store to other machines.
    LocalUpdateServer mirror(home.path() + "/updater", {"--quiet"});
    ScratchDir other;
    ProgramResult r =
        RunProgram({UPDATER_EXE, "-G", "-d", kSerialText, "-i", other.path(), "-u", mirror.url()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(other.path() + "/updater/" + dev + "12345.bird"), servedFile(12345));
}

// --json: the download and list commands print one document on stdout, whatever
// the server did; every line, the version line included, goes to stderr.
TEST_F(UpdaterCommandTest, JsonDocumentsOfTheServerCommands) {
    using nlohmann::json;
    served.write(dev + ".server", "latest=12345\njwt=eyJhbGciOiJub25lIn0.e30.c2ln\n");
    const std::string stored = std::string("updater/") + dev;
    home.write(stored + "100.bird", servedFile(100));
    home.write(stored + "31.bird", servedFile(31));
    const std::string dir = deviceDir();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> fault;
        int status;
        json document;
    } cases[] = {
        {"GetLatest",
         {"-G"},
         {},
         0,
         {{"serial", "40F5849A"}, {"build", 12345}, {"file", dir + "/12345.bird"}}},
        {"GetUnlisted",
         {"-G", "-b", "99"},
         {},
         1,
         {{"serial", "40F5849A"},
          {"build", nullptr},
          {"file", nullptr},
          {"error", "No valid build 99"}}},
        {"GetMissingFile",
         {"-G"},
         {"--fault", "404", "--fault-op", "bird"},
         1,
         {{"serial", "40F5849A"},
          {"build", nullptr},
          {"file", nullptr},
          {"error", "Download failed: the server answered HTTP 404: not found"}}},
        {"ServerBuilds",
         {"-B"},
         {},
         0,
         {{"serial", "40F5849A"},
          {"builds",
           {{{"build", 31}, {"version", "2.0.0"}},
            {{"build", 100}, {"version", "1.10.0"}},
            {{"build", 7}, {"version", "1.9.9"}},
            {{"build", 12345}, {"version", "1.2.3"}}}}}},
        {"ServerBuildsFailed",
         {"-B"},
         {"--fault", "500", "--fault-op", "builds"},
         1,
         {{"serial", "40F5849A"},
          {"builds", json::array()},
          {"error", "Failed to retrieve builds for 40F5849A: the server answered HTTP 500: server "
                    "error"}}},
        {"StoredBuilds",
         {"-L"},
         {},
         0,
         {{"serial", "40F5849A"},
          {"builds",
           {{{"build", 31}, {"version", "2.0.0"}, {"file", dir + "/31.bird"}},
            {{"build", 100}, {"version", "1.10.0"}, {"file", dir + "/100.bird"}},
            // stored by GetLatest
            {{"build", 12345}, {"version", "1.2.3"}, {"file", dir + "/12345.bird"}}}}}},
        {"Token",
         {"-J"},
         {},
         0,
         {{"serial", "40F5849A"}, {"token", "eyJhbGciOiJub25lIn0.e30.c2ln"}}},
        {"TokenRefused",
         {"-J"},
         {"--fault", "no-ok", "--fault-op", "ent_jwt"},
         1,
         {{"serial", "40F5849A"},
          {"token", nullptr},
          {"error", "Failed to retrieve jwt for 40F5849A: the server did not answer ok: nok"}}},
        {"RefusedCommandLine",
         {"-G", "--dry-rn"},
         {},
         1,
         {{"error", "unknown option '--dry-rn': did you mean --dry-run?"}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> options = c.fault;
        options.push_back("--quiet");
        LocalUpdateServer server(served.path(), options);
        const std::string url = server.url();
        std::vector<std::string> argv = {UPDATER_EXE, "--json"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"-d", kSerialText, "-i", home.path(), "-u", url});
        ProgramResult r = RunProgram(argv);
        EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
        const json document = OneJsonDocument(r.out);
        EXPECT_EQ(document, c.document) << c.name;
        EXPECT_NE(r.err.find("Updater (Version: 2.11.3"), std::string::npos) << c.name;
    }
}
