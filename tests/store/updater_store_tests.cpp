// The local store: directory checks, devices, local builds, writing and reading BIRD files.
#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "UpdaterStore.h"
#include "StoreTestSupport.h"

namespace {
// Collects the entry names of a directory without "." and "..", sorted so tests can compare whole
// listings whatever order readdir gives; a directory that cannot be opened yields an empty list
// instead of failing.
std::vector<std::string> sNames(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    // Reading starts only if opendir succeeded, and the loop ends when readdir returns null.
    for (struct dirent* e = d ? readdir(d) : nullptr; e; e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
            names.push_back(e->d_name);
    if (d) closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the action and returns the message of any std::runtime_error it throws, or "(no error)"
// when it returns normally; other exception types are not caught and fail the test.
std::string sError(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}
} // namespace

// Construction creates missing parents too (a/b), and a second store on the same path only logs
// that it exists. A path that is a file, or that lies below a file, makes the constructor throw.
TEST(StoreRoot, ConstructorCreatesOrRefuses) {
    TempDir dir;
    LogCapture log;
    UpdaterStore store(dir / "a/b/updater");
    EXPECT_EQ(store.BasePath(), dir / "a/b/updater");
    struct stat st;
    ASSERT_EQ(stat((dir / "a/b/updater").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_TRUE(log.Has("UpdaterStore: Created directory [" + dir / "a/b/updater" + "].\n"));
    UpdaterStore again(dir / "a/b/updater");
    EXPECT_TRUE(log.Has("UpdaterStore: [" + dir / "a/b/updater" + "] already exists.\n"));

    WriteText(dir / "file", "x");
    EXPECT_EQ(sError([&] { UpdaterStore s(dir / "file"); }),
              "UpdaterStore: " + dir / "file" + " exists and is a file");
    // Here creation itself fails, so the message carries the system's error number rather than the
    // "is a file" text.
    EXPECT_EQ(sError([&] { UpdaterStore s(dir / "file/sub"); }),
              "UpdaterStore: Could not create directory " + dir / "file/sub" + " error 12");
}

// A missing device leaves the item invalid with STORE_ITEM_NONE. AddDevice names the directory
// after the id as eight zero-padded uppercase hex digits (1 gives "00000001", 0xABCD gives
// "0000ABCD") and writes a .settings file that starts with CREATED_TIME and has an UPDATED_TIME
// line.
TEST(StoreDevices, AddThenFind) {
    TempDir dir;
    UpdaterStore store(dir.path);
    LogCapture log;
    UpdaterStoreItem item;
    EXPECT_FALSE(store.FindDevice(1, item));
    EXPECT_FALSE(item.IsValid());
    EXPECT_EQ(item.kind, STORE_ITEM_NONE);
    EXPECT_TRUE(log.Has("UpdaterStore: FindDevice Not Found 00000001.\n"));

    UpdaterStoreItem added = store.AddDevice(1);
    EXPECT_EQ(added.basePath, dir.path);
    EXPECT_EQ(added.name, "00000001");
    EXPECT_EQ(added.kind, STORE_ITEM_DIRECTORY);
    EXPECT_EQ(sNames(dir / "00000001"), std::vector<std::string>{".settings"});
    std::string settings = ReadText(dir / "00000001/.settings");
    // rfind with start 0 is a starts-with check.
    EXPECT_EQ(settings.rfind("CREATED_TIME=", 0), 0u);
    EXPECT_NE(settings.find("\nUPDATED_TIME="), std::string::npos);

    ASSERT_TRUE(store.FindDevice(1, item));
    EXPECT_TRUE(item.IsValid());
    EXPECT_EQ(item.basePath, dir.path);
    EXPECT_EQ(item.name, "00000001");
    EXPECT_EQ(item.kind, STORE_ITEM_DIRECTORY);
    // A found directory's settings are read back from its .settings file.
    EXPECT_TRUE(item.settings["CREATED_TIME"].has_value());
    EXPECT_TRUE(log.Has("_find_item([" + dir / "00000001" + "], 1, "));
    EXPECT_TRUE(log.Has("UpdaterStore: FindDevice Found 00000001.\n"));
    // The one-argument overload only reports whether the device is there; 0x10 becomes "00000010",
    // which is absent.
    EXPECT_TRUE(store.FindDevice(1));
    EXPECT_FALSE(store.FindDevice(0x10));
}

// A plain file with the device's name counts as found, with kind STORE_ITEM_FILE, and looking it
// up writes nothing.
TEST(StoreDevices, MatchingByNamePart) {
    TempDir dir;
    UpdaterStore store(dir.path);
    WriteText(dir / "00000001", "plain file");
    UpdaterStoreItem item;
    ASSERT_TRUE(store.FindDevice(1, item));
    EXPECT_EQ(item.kind, STORE_ITEM_FILE);
    EXPECT_EQ(sNames(dir.path), std::vector<std::string>{"00000001"}); // nothing written

    // A partial match is found when nothing matches exactly...
    TempDir other;
    UpdaterStore partial(other.path);
    // Only a name that merely contains the device name exists at first.
    mkdir((other / "00000002.old").c_str(), 0755);
    ASSERT_TRUE(partial.FindDevice(2, item));
    EXPECT_EQ(item.name, "00000002.old");
    // ...but the exact name wins whatever the listing order.
    partial.AddDevice(2);
    ASSERT_TRUE(partial.FindDevice(2, item));
    EXPECT_EQ(item.name, "00000002");
    // An empty name finds nothing.
    EXPECT_FALSE(partial.FindDevice(""));
}

TEST(StoreDevices, NamesCannotLeaveTheRoot) {
    TempDir dir;
    UpdaterStore store(dir / "root");
    // Path separators, dot names and the empty name are all refused before anything is created
    // inside or beside the root.
    for (const char* name : {"../escape", "a/b", "..", ".", ""}) {
        EXPECT_NE(sError([&] { store.AddDevice(name); }).find("Could not create directory"),
                  std::string::npos)
            << name;
    }
    EXPECT_EQ(sNames(dir.path), std::vector<std::string>{"root"});
    EXPECT_TRUE(sNames(dir / "root").empty());
}

// Unlike FindDevice, AddDevice refuses a plain file that has the device's name.
TEST(StoreDevices, AddDeviceOverAFileThrows) {
    TempDir dir;
    UpdaterStore store(dir.path);
    WriteText(dir / "0000ABCD", "x");
    EXPECT_EQ(sError([&] { store.AddDevice(0xABCD); }),
              "UpdaterStore: " + dir / "0000ABCD" + " exists and is a file");
}

TEST(StoreBuilds, ListsEverythingButDotNames) {
    TempDir dir;
    UpdaterStore store(dir.path);
    std::vector<UpdaterStoreItem> items;
    // A device without a directory still succeeds, with nothing listed.
    EXPECT_TRUE(store.FindLocalBuilds(7, items));
    EXPECT_TRUE(items.empty());

    store.AddDevice(7);
    std::string device = dir / "00000007";
    WriteBytes(device + "/1234.bird", BirdWriter().Info(1234, "1.2", 7, "Quill 4").Build());
    mkdir((device + "/notes").c_str(), 0755);
    WriteText(device + "/.hidden", "x");
    LogCapture log;
    ASSERT_TRUE(store.FindLocalBuilds(7, items));
    // Only the .bird file and the notes directory come back; both dot-named entries are skipped.
    ASSERT_EQ(items.size(), 2u);
    // Sorted because the listing order is not fixed.
    std::sort(items.begin(), items.end(),
              [](const UpdaterStoreItem& a, const UpdaterStoreItem& b) { return a.name < b.name; });
    EXPECT_EQ(items[0].name, "1234.bird");
    EXPECT_EQ(items[0].kind, STORE_ITEM_FILE);
    EXPECT_EQ(items[0].basePath, device);
    EXPECT_EQ(items[1].name, "notes");
    EXPECT_EQ(items[1].kind, STORE_ITEM_DIRECTORY);
    EXPECT_TRUE(log.Has("_find_items([" + device + "/1234.bird], 0, "));
    // A file entry's settings live in memory only; a directory entry gets its own file.
    EXPECT_TRUE(items[0].settings["CREATED_TIME"].has_value());
    EXPECT_TRUE(items[0].settings["UPDATED_TIME"].has_value());
    // The listing added a .settings file only inside the notes directory, not beside the .bird
    // file.
    EXPECT_EQ(sNames(device),
              (std::vector<std::string>{".hidden", ".settings", "1234.bird", "notes"}));
    EXPECT_EQ(sNames(device + "/notes"), std::vector<std::string>{".settings"});

    // Appends to what the caller already has.
    store.FindLocalBuilds(7, items);
    // The second call appends its two entries to the two already held: 2 + 2 = 4.
    EXPECT_EQ(items.size(), 4u);
}

TEST(StoreFiles, WriteThenReadABirdFile) {
    TempDir dir;
    UpdaterStore store(dir.path);
    UpdaterStoreItem device = store.AddDevice(0xCBFFBBEF);
    std::vector<uint8_t> bytes =
        BirdWriter().Info(99, "9.9", 0xCBFFBBEF, "Bridge One").Firmware(0, Pattern(64)).Build();
    // WriteFile stores the bytes under the item's own directory, where ReadBirdFile parses them
    // back.
    EXPECT_EQ(device.WriteFile("99.bird", bytes.data(), bytes.size()), aErrNone);
    BirdFile file = device.ReadBirdFile("99.bird");
    EXPECT_EQ(file.GetBuild(), 99u);
    EXPECT_EQ(file.path, dir / "CBFFBBEF/99.bird");
    EXPECT_TRUE(file.ValidateModel("Bridge One"));

    // Replacing goes through a new inode: a reader of the old file keeps it whole.
    ASSERT_EQ(link((dir / "CBFFBBEF/99.bird").c_str(), (dir / "old").c_str()), 0);
    std::vector<uint8_t> newer = BirdWriter().Info(100, "10", 1, "Meter L").Build();
    EXPECT_EQ(device.WriteFile("99.bird", newer.data(), newer.size()), aErrNone);
    // The old inode still holds the first bytes, so the second write did not change it in place.
    EXPECT_EQ(ReadText(dir / "old"), std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(device.ReadBirdFile("99.bird").GetBuild(), 100u);
    // No temporary file is left beside the result.
    EXPECT_EQ(sNames(dir / "CBFFBBEF"), (std::vector<std::string>{".settings", "99.bird"}));
}

TEST(StoreFiles, WriteFileErrors) {
    TempDir dir;
    UpdaterStore store(dir / "root");
    UpdaterStoreItem device = store.AddDevice(5);
    uint8_t byte = 1;
    // Null data with a nonzero size gives aErrNotFound, while names that leave the directory, or
    // are empty, give aErrParam.
    EXPECT_EQ(device.WriteFile("1.bird", nullptr, 10), aErrNotFound);
    EXPECT_EQ(device.WriteFile("../../escape.bird", &byte, 1), aErrParam);
    EXPECT_EQ(device.WriteFile("..", &byte, 1), aErrParam);
    EXPECT_EQ(device.WriteFile("", &byte, 1), aErrParam);
    EXPECT_FALSE(PathExists(dir / "escape.bird"));
    // Built directly for a device that was never added, so its directory does not exist.
    UpdaterStoreItem gone(dir / "root", "00000006", STORE_ITEM_DIRECTORY);
    EXPECT_EQ(gone.WriteFile("1.bird", &byte, 1), aErrNotFound);
    // A zero-length write with a valid pointer succeeds and leaves an empty file.
    EXPECT_EQ(device.WriteFile("empty.bird", &byte, 0), aErrNone);
    EXPECT_EQ(ReadText(dir / "root/00000005/empty.bird"), "");
}

TEST(StoreFiles, ReadBirdFileErrors) {
    TempDir dir;
    UpdaterStore store(dir.path);
    UpdaterStoreItem device = store.AddDevice(5);
    std::string base = dir / "00000005/";
    // A missing file and a file that is not a bird file both throw "Invalid bird" with the full
    // path. A file with a bird header but bad content throws "Failed to load bird data" instead.
    EXPECT_EQ(sError([&] { device.ReadBirdFile("1.bird"); }), "Invalid bird " + base + "1.bird");
    WriteText(base + "2.bird", "not a bird file");
    EXPECT_EQ(sError([&] { device.ReadBirdFile("2.bird"); }), "Invalid bird " + base + "2.bird");
    WriteBytes(base + "3.bird", {'b', 'i', 'r', 'd', 1, 1, 9, 9, 9});
    EXPECT_EQ(sError([&] { device.ReadBirdFile("3.bird"); }), "Failed to load bird data");
    // A name from a settings file cannot reach outside the device directory.
    BirdWriter().Info(1, "1", 5, "Quill 5").WriteTo(dir / "outside.bird");
    // The ".." name is refused even though the target exists and is a valid bird file.
    EXPECT_EQ(sError([&] { device.ReadBirdFile("../outside.bird"); }),
              "Invalid bird " + base + "../outside.bird");
}

// A run killed while writing leaves its hidden temporary file; the next run that opens the
// device folder removes it, but never one of a process still running, nor a real file.
TEST(UpdaterStore, StaleTemporariesOfAKilledRunAreRemoved) {
    TempDir dir;
    // The forked child exits at once and is reaped, so its pid belongs to no running process when
    // the store scans.
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string device = dir / "00000001";
    ASSERT_EQ(mkdir(device.c_str(), 0755), 0);
    // Both stale names carry the dead child's pid, while the live one carries this test process's
    // pid.
    const std::string stale = device + "/.2000.bird.tmp." + std::to_string(gone) + ".0.1a2b3c4d";
    const std::string staleSettings =
        device + "/.settings.tmp." + std::to_string(gone) + ".3.00000000";
    const std::string live = device + "/.2000.bird.tmp." + std::to_string(getpid()) + ".0.5e6f";
    // Kept are the real files, this process's own temporary file, and a .tmp name without a pid
    // field.
    const std::string kept[] = {device + "/2000.bird", device + "/.settings", live,
                                device + "/.notes.tmp.x"};
    for (const std::string& path : {stale, staleSettings})
        WriteText(path, "half");
    for (const std::string& path : kept)
        WriteText(path, "whole");
    UpdaterStore store(dir.path);
    // Adding a device whose directory already exists is what opens the folder and triggers the
    // cleanup.
    store.AddDevice(1);
    EXPECT_FALSE(PathExists(stale));
    EXPECT_FALSE(PathExists(staleSettings));
    for (const std::string& path : kept)
        EXPECT_EQ(ReadText(path), "whole") << path;
}

// The system's reason a store folder cannot be made, and nothing left behind.
TEST(UpdaterStore, WhyNotCreatedGivesTheSystemsReason) {
    TempDir dir;
    WriteText(dir / "plain", "x");
    // The system's text comes back whether a file lies on the path, anywhere above it, or at the
    // path itself. A path that could be created gives "unknown", and the check creates nothing.
    EXPECT_EQ(UpdaterStore::WhyNotCreated(dir / "plain/updater"), "Not a directory");
    EXPECT_EQ(UpdaterStore::WhyNotCreated(dir / "plain/a/b"), "Not a directory");
    EXPECT_EQ(UpdaterStore::WhyNotCreated(dir / "plain"), "Not a directory");
    EXPECT_EQ(UpdaterStore::WhyNotCreated(dir / "new/updater"), "unknown");
    EXPECT_FALSE(PathExists(dir / "new"));
}
