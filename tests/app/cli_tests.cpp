// Runs the real Updater executable and checks stdout, stderr and exit status exactly.
#include <gtest/gtest.h>

#include <fstream>
#include <pwd.h>
#include <cctype>
#include <sys/stat.h>
#include <unistd.h>

#include "BirdWriter.h"
#include "ChildProcess.h"
#include "OneJsonDocument.h"

namespace {

// The banner the program writes first on stdout in every row below; outside --json, each expected
// stdout starts with it, so a change to the version text must be made here too.
const std::string kVersion = "Updater (Version: 2.11.3 Jun  6 2025)\n";
// Expected after the banner only where the run ends during option handling, with help, usage or a
// refusal; rows whose command goes on to run, even ones that then print usage on stderr such as
// ListBuildsWithoutSerial, expect the banner alone.
const std::string kCopyright = "Copyright (c) 2025 The Updater developers. All rights reserved.\n";
// These usage texts are read from APP_TEST_DATA when the static objects are set up, before any
// test runs. kBasic is the short usage that follows refusals, kFull is what help prints, and
// kFullExtended is help when -X 1 came before it.
const std::string kBasic = ReadFile(APP_TEST_DATA "/usage_basic.txt");
const std::string kFull = ReadFile(APP_TEST_DATA "/usage_full.txt");
const std::string kFullExtended = ReadFile(APP_TEST_DATA "/usage_full_extended.txt");

// Nothing listens on port 1 of the loopback, so server requests fail at once.
const std::string kDeadServer = "http://127.0.0.1:1/cgi/u";
// The reason line is curl's own text; its elapsed time is masked by Masked().
const std::string kServerFailed = "Server request failed for " + kDeadServer +
                                  "\nReason: Couldn't connect to server (Failed to connect to "
                                  "127.0.0.1 port 1 after N ms: Couldn't connect to server)\n";

// The stdout of a USB discovery that finds nothing; the rows that expect it pass only while no
// matching device is attached to the test machine.
const std::string kNoUsbDevices =
    "Searching for Vuviridor devices\nDiscovered Devices: (USB)\n    No devices found.\n";

// "@" in arguments and expectations stands for the store option's directory.
struct CliCase {
    // Also the gtest parameter name, through the instantiation lambdas, so it must be unique
    // within its table and made of letters, digits and underscores only.
    const char* name;
    // The arguments after the program name; RunUpdater puts "Updater" in front of them, and '@' is
    // expanded before the run.
    std::vector<std::string> args;
    // The exact stdout expected, compared whole after '@' expansion.
    std::string out;
    // The exact stderr expected; CliTable masks curl's elapsed times in the actual stderr before
    // comparing.
    std::string err;
    // The exit status the program must return.
    int status;
};

// Restarts the search from the start after each replacement, so every '@' is replaced; for example
// "@/store" with dir "/tmp/a" gives "/tmp/a/store".
std::string Expand(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find('@')) != std::string::npos;)
        text.replace(at, 1, dir);
    return text;
}

// Elapsed times in curl's error texts vary from run to run.
std::string Masked(std::string text) {
    // Only a run of digits between "after " and " ms" is replaced; "after 37 ms" becomes "after N
    // ms", while "after ms" and "after 37 s" stay as they are because end equals digits or the
    // suffix differs.
    const std::string after = "after ";
    // Each pass searches from at, which step 57 moves past the "after " just examined, so the loop
    // ends even when no replacement was made.
    for (size_t at = 0; (at = text.find(after, at)) != std::string::npos;) {
        size_t digits = at + after.size(), end = digits;
        while (end < text.size() && isdigit(static_cast<unsigned char>(text[end])))
            end++;
        // end never passes text.size(), so compare is given a valid position; near the end of the
        // text it sees fewer than three characters and reports a mismatch.
        if (end > digits && text.compare(end, 3, " ms") == 0)
            text.replace(digits, end - digits, "N");
        // Resumes right after "after "; when "N" replaced the digits, the next search starts at
        // that "N" and cannot match it again.
        at = digits;
    }
    return text;
}

// args is taken by value so argv[0] can be inserted without touching the caller's vector; a fixed
// "Updater" keeps the name in logged parameters the same whatever UPDATER_EXE's path is.
ChildResult RunUpdater(std::vector<std::string> args, const ChildOptions& options = {}) {
    args.insert(args.begin(), "Updater");
    return RunProgram(UPDATER_EXE, args, options);
}

// Rows that may reach the server name a closed loopback port with -u, so the default host
// is never looked up.
const std::vector<CliCase> kCases = {
    {"NoArguments", {}, kVersion + kCopyright, kBasic, 0},
    {"HelpShort", {"-h"}, kVersion + kCopyright, kFull, 0},
    {"HelpCapital", {"-H"}, kVersion + kCopyright, kFull, 0},
    {"HelpLong", {"--help"}, kVersion + kCopyright, kFull, 0},
    {"HelpPrefix", {"--he"}, kVersion + kCopyright, kFull, 0},
    {"ExtendedOnlyWhenMaskBeforeHelp", {"-X", "1", "-h"}, kVersion + kCopyright, kFullExtended, 0},
    {"MaskAfterHelpIgnored", {"-h", "-X", "1"}, kVersion + kCopyright, kFull, 0},
    {"HelpStopsScanning", {"-h", "-Y", "-d", "0"}, kVersion + kCopyright, kFull, 0},
    {"WordsRefused",
     {"some", "words"},
     kVersion + kCopyright,
     "unexpected 'some'\nunexpected 'words'\n" + kBasic,
     1},

    {"SerialZero",
     {"-d", "0x0", "-D"},
     kVersion + kCopyright,
     "Invalid serial number obtained from argument [0]\n" + kBasic,
     1},
    {"SerialNotHex",
     {"-d", "xyz"},
     kVersion + kCopyright,
     "Invalid serial number obtained from argument [xyz]\n" + kBasic,
     1},
    {"SerialDoublePrefix",
     {"-d", "0x0x12"},
     kVersion + kCopyright,
     "Invalid serial number obtained from argument [0x12]\n" + kBasic,
     1},
    {"SerialEmptyAfterEquals",
     {"-d="},
     kVersion + kCopyright,
     "Invalid serial number obtained from argument []\n" + kBasic,
     1},
    {"RouterSerialNotHex",
     {"-r", "0xg1"},
     kVersion + kCopyright,
     "Invalid router serial number obtained from argument [g1]\n" + kBasic,
     1},
    {"SeveralErrorsInOneRun",
     {"-d", "q", "-Y", "-t", "x"},
     kVersion + kCopyright,
     "Invalid serial number obtained from argument [q]\nUnhandled command: [-Y]\n"
     "Invalid transport type:[x]\nMust be one of the following: USB, TCPIP, RECOVER\n" +
         kBasic,
     1},
    {"UnhandledCommand", {"-Y"}, kVersion + kCopyright, "Unhandled command: [-Y]\n" + kBasic, 1},
    {"TransportLowerCase",
     {"-t", "usb", "-D"},
     kVersion + kCopyright,
     "Invalid transport type:[usb]\nMust be one of the following: USB, TCPIP, RECOVER\n" + kBasic,
     1},

    {"UnknownOptionRefused",
     {"-Q"},
     kVersion + kCopyright,
     "unknown option '-Q'; --help lists the options\n" + kBasic,
     1},
    {"ValueOnFlagRefused",
     {"-D=1"},
     kVersion + kCopyright,
     "-D takes no value: '-D=1'\n" + kBasic,
     1},
    {"OverridePrefixIsNoCommand", {"-OVER"}, kVersion + kCopyright, kBasic, 0},
    {"AmbiguousPrefixRefused",
     {"-", "-I", "-i", "@"},
     kVersion + kCopyright,
     "ambiguous option '-'; --help lists the options\n" + kBasic,
     1},
    {"DeviceInfoAlone", {"-I", "-i", "@"}, kVersion, "", 0},
    {"CheckBirdWithoutFile",
     {"-C", "-i", "@"},
     kVersion,
     "-C must name the BIRD file to check with -f\n",
     1},
    {"CheckBirdFileWithoutOption",
     {"-C", "file.bird", "-i", "@"},
     kVersion + kCopyright,
     "unexpected 'file.bird': did you mean -f file.bird?\n" + kBasic,
     1},
    {"OptionZAlone", {"-Z", "1", "-i", "@"}, kVersion, "", 0},
    {"OptionZWithoutValueRefused", {"-Z"}, kVersion + kCopyright, "-Z needs a value\n" + kBasic, 1},
    {"MaskWithTrailingCharacters",
     {"-X", "0x12z", "-I", "-i", "@"},
     kVersion,
     "Invalid format for \"-X\" parameter, unprocessed characters [z]\n",
     0},

    {"GetWithoutSerial",
     {"-G", "-i", "@"},
     kVersion,
     "-G must specify a specific device via -d\n--help for usage information\n",
     1},
    {"GetSerialAsLastElement",
     {"-G", "-i", "@", "-d"},
     kVersion + kCopyright,
     "-d needs a value\n" + kBasic,
     1},
    {"GetSerialWithEquals",
     {"-G", "-d=40F5849A", "-i", "@", "-u", kDeadServer},
     kVersion + "Retrieving firmware for device with serial number 40F5849A\nNo build specified\n"
                "Using Latest build\n",
     kServerFailed,
     1},
    {"GetSerialUpperPrefix",
     {"-G", "-d", "0X40f5849a", "-b", "00123", "-i", "@", "-u", kDeadServer},
     kVersion + "Retrieving firmware for device with serial number 40F5849A\n"
                "Retrieving firmware build 123\n",
     kServerFailed,
     1},

    {"FailedGetStillUpdates",
     {"-G", "-U", "-d", "40F5849A", "-i", "@", "-u", kDeadServer},
     kVersion + "Retrieving firmware for device with serial number 40F5849A\nNo build specified\n"
                "Using Latest build\n",
     kServerFailed + "Could not find valid build for this device.\n",
     1},

    // Discovery rows stay on USB (no module of ours is attached): TCP/IP discovery would send
    // multicast out of the machine's interfaces.
    {"SerialValueStartingWithDash",
     {"-d", "-D", "-i", "@"},
     kVersion + kCopyright,
     "-d needs a value\n" + kBasic,
     1},
    {"TransportFirstThreeLetters",
     {"-D", "-t", "USBX", "-i", "@"},
     kVersion + kNoUsbDevices,
     "",
     0},
    {"DiscoverRecoverTransportMeansUsb",
     {"-D", "-t", "RECOVER", "-i", "@"},
     kVersion + kNoUsbDevices,
     "",
     0},
    {"NetworkDiscoveryRouterMissing",
     {"-D", "-r", "D272031D", "-t", "USB", "-i", "@"},
     kVersion + "Searching for Vuviridor Network devices connected to D272031D\n"
                "Discovered Devices: (USB)\n    No devices found.\n",
     "Router D272031D was not found\n",
     1},
    {"DiscoverRunsInsteadOfUpdate",
     {"-U", "-D", "-d", "40F5849A", "-i", "@"},
     kVersion + kNoUsbDevices,
     "",
     0},

    {"UpdateWithoutSerial",
     {"-U", "-i", "@"},
     kVersion,
     "Must specify the specific device to be updated\n",
     1},
    {"Update",
     {"-U", "-d", "40F5849A", "-i", "@", "-u", kDeadServer},
     kVersion,
     "Could not find valid build for this device.\n",
     1},
    {"Recover",
     {"-U", "-t", "RECOVER", "-s", "/dev/null", "-i", "@", "-u", kDeadServer},
     kVersion,
     "waiting for an LPC boot ROM to answer on /dev/null\n"
     "No recovery image for [CBFFBBEF] in the store or on the update server\n"
     "Could not get Device Identifier\n",
     1},

    {"ListBuildsWithoutSerial",
     {"-B", "-i", "@"},
     kVersion,
     "Error must supply a serial number for the List Builds command\n" + kBasic,
     1},
    {"ListLocalBuildsWithoutSerial",
     {"-L", "-i", "@"},
     kVersion,
     "Error must supply a serial number for the List Local Builds command\n" + kBasic,
     1},
    {"TokenWithoutSerial",
     {"-J", "-i", "@"},
     kVersion,
     "Error must supply a serial number for the Get JWT command\n" + kBasic,
     1},
    // Listing and token failures keep their own messages and exit 1.
    {"ListBuildsServerDown",
     {"-B", "-d", "40F5849A", "-i", "@", "-u", kDeadServer},
     kVersion + "No builds found for device [40F5849A]\n",
     kServerFailed,
     1},
    {"ListLocalBuildsEmptyStore",
     {"-L", "-d", "40F5849A", "-i", "@"},
     kVersion + "No builds found for device [40F5849A]\n",
     "",
     0},
    {"TokenServerDown",
     {"-J", "-d", "40F5849A", "-i", "@", "-u", kDeadServer},
     kVersion + "\n",
     kServerFailed,
     1},

    {"FingerprintWithoutPort",
     {"-N", "-D", "-i", "@"},
     kVersion,
     "Must specify the serial port used for connecting\n",
     1},
    {"FingerprintFailureKeepsGoing",
     {"-N", "-s", "/dev/null", "-J", "-i", "@", "-u", kDeadServer},
     kVersion,
     "waiting for an LPC boot ROM to answer on /dev/null\n"
     "No recovery image for [CBFFBBEF] in the store or on the update server\n"
     "Got no response from chip\n"
     "Error must supply a serial number for the Get JWT command\n" +
         kBasic,
     1},

    {"LogLinesFollowMaskOrder",
     {"-d", "0x40F5849A", "-X", "1", "-r", "0xD272031D", "-I", "-i", "@"},
     kVersion,
     "Discarding '0x' router serial number prefix\n",
     0},
    {"ParameterLogAfterMoving",
     {"word", "-X", "0x10000", "-I", "-i", "@", "other"},
     kVersion + kCopyright,
     "unexpected 'word'\nunexpected 'other'\n"
     "\nApplication parameters:[Updater]\n\t[Updater]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n"
     "\t[@]\n\t[word]\n\t[other]\n" +
         kBasic,
     1},
};

// Command lines refused before anything runs: each names what it did not take and, when it can
// tell, what was probably meant. Every row names a store and a server, neither may be touched.
// The refusal every row expects: the short usage follows what was not taken.
CliCase Refused(const char* name, std::vector<std::string> args, const std::string& says) {
    return {name, std::move(args), kVersion + kCopyright, says + kBasic, 1};
}

// The test appends "-i @/store -u @/server" after each row's own arguments, so the rows leave out
// -i and -u; refusal messages hold no '@', so the expected texts are used without expansion.
const std::vector<CliCase> kRefusals = {
    Refused("BuildNotNumberUpdate", {"-U", "-d", "40F5849A", "-b", "199O"},
            "invalid build number '199O'\n"),
    Refused("BuildNotNumberGet", {"-G", "-d", "40F5849A", "-b", "199O"},
            "invalid build number '199O'\n"),
    Refused("BuildNotNumberGetAndUpdate", {"-G", "-U", "-d", "40F5849A", "-b", "199O"},
            "invalid build number '199O'\n"),
    Refused("BuildZero", {"-U", "-d", "40F5849A", "-b", "0"}, "invalid build number '0'\n"),
    Refused("BuildBeyond32Bits", {"-G", "-d", "40F5849A", "-b", "4294967296"},
            "invalid build number '4294967296'\n"),
    Refused("BuildEmpty", {"-U", "-d", "40F5849A", "-b="}, "invalid build number ''\n"),
    Refused("CommandInLowerCase", {"-g", "-d", "X"},
            "unknown option '-g': did you mean -G?\n"
            "Invalid serial number obtained from argument [X]\n"),
    Refused("CommandsJoined", {"-GU", "-d", "40F5849A"},
            "unknown option '-GU': did you mean -G -U?\n"),
    Refused("SerialWithoutOption", {"-U", "40F5849A"},
            "unexpected '40F5849A': did you mean -d 40F5849A?\n"),
    Refused("SerialAsLongOption", {"-U", "--serial", "40F5849A"},
            "unknown option '--serial': did you mean -d?\n"
            "unexpected '40F5849A': did you mean -d 40F5849A?\n"),
    Refused("SerialJoinedToOption", {"-U", "-d40F5849A"},
            "unknown option '-d40F5849A': did you mean -d 40F5849A?\n"),
    Refused("BuildWithoutOption", {"-G", "-U", "-d", "40F5849A", "1999"},
            "unexpected '1999': did you mean -b 1999?\n"),
    Refused("MistypedLongOption", {"--dry-rn", "-U", "-d", "40F5849A"},
            "unknown option '--dry-rn': did you mean --dry-run?\n"),
    Refused("UnknownLongOption", {"--frobnicate", "-U", "-d", "40F5849A"},
            "unknown option '--frobnicate'; --help lists the options\n"),
    Refused("AllWithoutUpdate", {"-D", "--all"}, "--all is taken by -U (with -G) only\n"),
    Refused("AllAndSerial", {"-U", "--all", "-d", "40F5849A"},
            "--all and -d both name the modules; give one of them\n"),
    Refused("ListForGet", {"-G", "-d", "40F5849A,40F5849B"},
            "a list of serial numbers (-d A,B) is taken by -U (with -G) only\n"),
    Refused("ListWithABadSerial", {"-U", "-d", "40F5849A,X"},
            "Invalid serial number obtained from argument [X]\n"),
    Refused("JobsZero", {"-U", "--all", "--jobs", "0"},
            "invalid number of jobs '0': give 1 to 256\n"),
    Refused("DryRunWithFile", {"-U", "-d", "40F5849A", "--dry-run", "-f", "x.bird"},
            "-f names one file for one module; --dry-run takes the store's builds\n"),
    Refused("AllWithRecovery", {"-U", "--all", "-t", "RECOVER"},
            "--all does not go with -t RECOVER\n"),
    Refused("MistypedOverride", {"-OVERIDE", "-U", "-d", "40F5849A"},
            "unknown option '-OVERIDE': did you mean -OVERRIDE?\n"),
    Refused("MistypedHelp", {"--hepl"}, "unknown option '--hepl': did you mean --help?\n"),
    Refused("ServerEmpty", {"-U", "-d", "40F5849A", "-u="}, "invalid server URL ''\n"),
    Refused("BaudRateNotNumber", {"-U", "-t", "RECOVER", "-s", "/dev/null", "-o", "fast"},
            "invalid baud rate 'fast'\n"),
    Refused("BaudRateZero", {"-N", "-s", "/dev/null", "-o", "0"}, "invalid baud rate '0'\n"),
    Refused("HelpAfterARefusedWord", {"-g", "--help"}, "unknown option '-g': did you mean -G?\n"),
};

// gtest finds PrintTo by argument-dependent lookup when it prints a parameter in failure output;
// printing only the name avoids dumping the argument vector and the long expected texts.
void PrintTo(const CliCase& c, std::ostream* os) {
    *os << c.name;
}

// The fixture for the kCases rows; it holds no state, as each run makes its own temporary
// directory.
class CliTable : public testing::TestWithParam<CliCase> {};

// Each row runs in a fresh TempDir, so a store created by one row cannot change what the next row
// sees.
TEST_P(CliTable, OutputAndStatus) {
    const CliCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> args;
    // '@' is expanded in the arguments and in both expected texts, so messages that quote the
    // store path can be matched exactly.
    for (const std::string& a : c.args)
        args.push_back(Expand(a, dir.path()));
    const ChildResult r = RunUpdater(args);
    EXPECT_EQ(r.out, Expand(c.out, dir.path()));
    // Only stderr is masked; curl's elapsed time appears there, inside kServerFailed, never on
    // stdout.
    EXPECT_EQ(Masked(r.err), Expand(c.err, dir.path()));
    EXPECT_EQ(r.status, c.status);
}

// gtest refuses to register two parameters with the same name, so every name in kCases must
// differ.
INSTANTIATE_TEST_SUITE_P(Updater, CliTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<CliCase>& info) {
                             return std::string(info.param.name);
                         });

// Declared here because CliRefusal uses it before the definition further down.
mode_t ModeOf(const std::string& path);

class CliRefusal : public testing::TestWithParam<CliCase> {};

// The store and server paths point into an empty temporary directory, and neither is created
// before the run, so any attempt to use them would leave a trace the last check sees.
TEST_P(CliRefusal, SaysWhatAndTouchesNothing) {
    const CliCase& c = GetParam();
    TempDir dir;
    // The row's own arguments are copied first and the store and server options are added after
    // them, then '@' is expanded in all of them.
    std::vector<std::string> args = c.args;
    for (std::string a : {"-i", "@/store", "-u", "@/server"})
        args.push_back(a);
    for (std::string& a : args)
        a = Expand(a, dir.path());
    const ChildResult r = RunUpdater(args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
    // ModeOf returns 0 when stat fails, so this holds only while nothing exists at the store path.
    EXPECT_EQ(ModeOf(dir.path() + "/store"), 0u) << "the store was created";
}

INSTANTIATE_TEST_SUITE_P(Updater, CliRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<CliCase>& info) {
                             return std::string(info.param.name);
                         });

// -C lists what a BIRD file holds, or says why it is none and exits 1.
TEST(CheckBird, ListsTheFileOrSaysWhyItIsNone) {
    // The BIRD files are written into a temporary directory that is also passed as the store with
    // -i.
    TempDir dir;
    // Firmware padded with 0xFF to its flash size packs far better than 8:1.
    std::vector<uint8_t> padded(256 * 1024, 0xFF);
    // Varies the first 4 KiB with a byte pattern: i=1 gives 131, and i=256 gives (33536+7) mod 256
    // = 7; the remaining 258048 bytes stay 0xFF.
    for (size_t i = 0; i < 4096; i++)
        padded[i] = static_cast<uint8_t>(i * 131 + (i >> 8) * 7);
    // An image for one device: information, loader and firmware give the three blocks listed, with
    // the firmware's 256*1024 = 262144 bytes.
    const std::vector<uint8_t> device = BirdWriter()
                                            .Info(2000, "1.3.0", 0x40F5849A, "Power Base+")
                                            .Loader(0x10000000, std::vector<uint8_t>(2048, 0x5A))
                                            .Firmware(0x8000, padded)
                                            .Build();
    // A serial number of 0 with serial offsets makes the listing show a generic image patched at
    // the first offset, 0x00008010; information, loader, serial offsets, loader start and firmware
    // make its five blocks.
    const std::vector<uint8_t> generic = BirdWriter()
                                             .Info(3001, "0.9.1", 0, "Meter S")
                                             .Loader(0x20000400, std::vector<uint8_t>(1024, 1))
                                             .SerialOffsets(0x8010, 0x9010)
                                             .LoaderStart(0x20000400)
                                             .Firmware(0x8000, std::vector<uint8_t>(100, 2))
                                             .Build();
    // XOR with 0x55 changes each of the 20 bytes from 60 to 79, so the file is still recognised as
    // BIRD but its data no longer reads back; the reason then ends in zlib's own text.
    std::vector<uint8_t> damaged = device;
    for (size_t i = 60; i < 80; i++)
        damaged[i] ^= 0x55;
    // Returns the name so a call could pass it on; the calls below ignore the result.
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir.path() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return name;
    };
    write("device.bird", device);
    write("generic.bird", generic);
    write("text.bird", {'h', 'e', 'l', 'l', 'o', '\n'});
    // Only the first 200 bytes of the device image, so reading stops partway and the reason is
    // "truncated".
    write("truncated.bird", std::vector<uint8_t>(device.begin(), device.begin() + 200));
    write("damaged.bird", damaged);
    // One firmware block while the layout declares two, which gives the "blocks do not match the
    // declared layout" reason.
    write("layout.bird",
          BirdWriter().Firmware(0, std::vector<uint8_t>(64, 3)).DeclaredCount(2).Build());
    // An information block alone: well formed but with neither loader nor firmware, so it is still
    // refused.
    write("noimage.bird", BirdWriter().Info(1, "1.0.0", 0, "Meter S").Build());
    // A directory with a BIRD name gives the "is a directory" reason instead of a read failure.
    ASSERT_EQ(mkdir((dir.path() + "/folder.bird").c_str(), 0755), 0);

    // Holds '@', which is expanded together with each case's expected stderr.
    const std::string invalid = "Not a valid BIRD file: @/";
    struct Case {
        const char* file;
        std::string out;
        std::string err;
    } cases[] = {
        {"device.bird",
         "BIRD file @/device.bird\n  image for device 40F5849A\n  model:   Power Base+\n"
         "  build:   2000\n  version: 1.3.0\n  blocks:  3\n    information block, 64 bytes\n"
         "    loader   at 0x10000000, 2048 bytes\n    firmware at 0x00008000, 262144 bytes\n",
         ""},
        {"generic.bird",
         "BIRD file @/generic.bird\n  generic image (serial number patched at 0x00008010)\n"
         "  model:   Meter S\n  build:   3001\n  version: 0.9.1\n  blocks:  5\n"
         "    information block, 64 bytes\n    loader   at 0x20000400, 1024 bytes\n"
         "    serial offsets block, 8 bytes\n    loader start at 0x20000400\n"
         "    firmware at 0x00008000, 100 bytes\n",
         ""},
        {"missing.bird", "", invalid + "missing.bird\nReason: not found\n"},
        {"folder.bird", "", invalid + "folder.bird\nReason: is a directory\n"},
        {"text.bird", "", invalid + "text.bird\nReason: not a BIRD file\n"},
        {"truncated.bird", "", invalid + "truncated.bird\nReason: truncated\n"},
        {"damaged.bird", "", invalid + "damaged.bird\nReason: damaged ("},
        {"layout.bird", "",
         invalid + "layout.bird\nReason: damaged (its blocks do not match the declared layout)\n"},
        {"noimage.bird", "",
         invalid + "noimage.bird\nReason: it holds neither loader nor firmware\n"},
    };
    // missing.bird is never written, which is what gives the "not found" case.
    for (const Case& c : cases) {
        const ChildResult r = RunUpdater({"-C", "-f", dir.path() + "/" + c.file, "-i", dir.path()});
        // Refused files print the banner alone on stdout, since their out is empty.
        EXPECT_EQ(r.out, kVersion + Expand(c.out, dir.path())) << c.file;
        // zlib's own words follow "damaged (".
        EXPECT_EQ(r.err.substr(0, Expand(c.err, dir.path()).size()), Expand(c.err, dir.path()))
            << c.file << "\n"
            << r.err;
        // The prefix check above passes trivially for an empty expectation, as substr(0, 0) is
        // empty, so good files need this separate check that stderr is empty.
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.file;
        }
        // Status 0 exactly for the cases that expect no stderr, and 1 for every refused file.
        EXPECT_EQ(r.status, c.err.empty() ? 0 : 1) << c.file;
    }
}

// An update from a file that cannot be read keeps its message and says the path and why
// on the next line; a build missing from the store says how to get it.
TEST(UpdateFromFile, FailureNamesThePathAndTheReason) {
    TempDir dir;
    const std::vector<uint8_t> good = BirdWriter()
                                          .Info(2000, "1.3.0", 0x40F5849A, "Power Base+")
                                          .Firmware(0x8000, std::vector<uint8_t>(4096, 7))
                                          .Build();
    // Flips bytes 20 to 39, further forward than in CheckBird because this image is smaller.
    std::vector<uint8_t> damaged = good;
    for (size_t i = 20; i < 40; i++)
        damaged[i] ^= 0x55;
    auto write = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream(dir.path() + "/" + name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    write("text.bird", {'n', 'o', 't', 'e', 's', '\n'});
    // Half of the good image, cut at good.size() / 2.
    write("truncated.bird", std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2));
    write("damaged.bird", damaged);
    write("huge.bird", good);
    // Extends the file to (32 << 20) + 1 = 33554433 bytes, one byte over the 32 MiB named in the
    // expected message; the added range is a hole, so it takes no disk space.
    ASSERT_EQ(truncate((dir.path() + "/huge.bird").c_str(), (32 << 20) + 1), 0); // sparse
    // A directory named like a BIRD file, for the "is a directory" message.
    ASSERT_EQ(mkdir((dir.path() + "/folder.bird").c_str(), 0755), 0);

    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    } cases[] = {
        {{"-f", "@/missing.bird"},
         "Updating from Birdfile: @/missing.bird\n",
         "Failed to load bird file\n@/missing.bird: not found\n"},
        {{"-f", "@/folder.bird"},
         "Updating from Birdfile: @/folder.bird\n",
         "Failed to load bird file\n@/folder.bird: is a directory\n"},
        {{"-f", "@/text.bird"},
         "Updating from Birdfile: @/text.bird\n",
         "Failed to load bird file\n@/text.bird: not a BIRD file\n"},
        {{"-f", "@/truncated.bird"},
         "Updating from Birdfile: @/truncated.bird\n",
         "Failed to load bird file\n@/truncated.bird: truncated\n"},
        {{"-f", "@/damaged.bird"},
         "Updating from Birdfile: @/damaged.bird\n",
         "Failed to load bird file\n@/damaged.bird: damaged ("},
        {{"-f", "@/huge.bird"},
         "Updating from Birdfile: @/huge.bird\n",
         "Failed to load bird file\n@/huge.bird: larger than the store accepts (32 MiB)\n"},
        {{"-b", "1990"},
         "Updating firmware with build: 1990\n",
         "Failed to load bird file\nBuild 1990 is not in the store; get it with Updater -G -d "
         "40F5849A -b 1990\n"},
    };
    for (const Case& c : cases) {
        // Every case updates the same device with the temporary directory as store and the closed
        // port as server, then adds its own -f or -b; c.args[1], the path or build number, labels
        // failures.
        std::vector<std::string> args = {"-U",       "-d", "40F5849A", "-i",
                                         dir.path(), "-u", kDeadServer};
        for (const std::string& a : c.args)
            args.push_back(Expand(a, dir.path()));
        const ChildResult r = RunUpdater(args);
        const std::string err = Expand(c.err, dir.path());
        EXPECT_EQ(r.out, kVersion + Expand(c.out, dir.path())) << c.args[1];
        // zlib's own words follow "damaged (".
        EXPECT_EQ(r.err.substr(0, err.size()), err) << c.args[1] << "\n" << r.err;
        // A complete expected message ends in a newline and must match all of stderr; the damaged
        // case ends in "damaged (" and is checked only as a prefix, since zlib's text follows.
        if (err.back() == '\n') {
            EXPECT_EQ(r.err, err) << c.args[1];
        }
        // Every case here, including the build missing from an empty store, must fail with status
        // 1.
        EXPECT_EQ(r.status, 1) << c.args[1];
    }
}

mode_t ModeOf(const std::string& path) {
    // Zero-initialised so a failed stat leaves nothing stale behind.
    struct stat st {};
    // Returns 0 for a path that cannot be stat'ed, such as a missing one; an existing file never
    // has mode 0, because st_mode always carries its type bits.
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode;
}

TEST(StoreDirectory, CreatedBelowGivenDirectoryWithMode0755) {
    TempDir dir;
    // Neither "one" nor "two" exists yet, so the run must create the missing parents as well as
    // the updater directory.
    const std::string base = dir.path() + "/one/two";
    const ChildResult r = RunUpdater({"-I", "-i", base});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    const mode_t mode = ModeOf(base + "/updater");
    EXPECT_TRUE(S_ISDIR(mode));
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits, so an umask or extra bits would show up here.
    EXPECT_EQ(mode & 07777, 0755u);
}

TEST(StoreDirectory, CannotBeCreatedUnderAFile) {
    TempDir dir;
    const std::string file = dir.path() + "/plain";
    // A plain file given as the store's parent, so creating "updater" below it fails with the
    // system's "Not a directory".
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    const ChildResult r = RunUpdater({"-I", "-i", file});
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Could not find updater directory at " + file +
                         "/updater\nReason: Not a directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST(StoreDirectory, UsageAndOptionErrorsNeverTouchTheStore) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-h", "-i", dir.path() + "/s"},
          std::vector<std::string>{"-Y", "-i", dir.path() + "/s"}}) {
        // -h exits through help and -Y through an unhandled command; in both cases the directory
        // named by -i must not appear.
        RunUpdater(args);
        EXPECT_EQ(ModeOf(dir.path() + "/s"), 0u);
    }
}

// A user id without a password entry, so that the home directory comes from HOME.
std::optional<uid_t> UidWithoutPasswordEntry() {
    // Only root can run the child as another user, so any other caller gets nullopt.
    if (geteuid() != 0) return std::nullopt;
    // Takes the first id from 54321 to 54399 that getpwuid cannot resolve, and nullopt if all of
    // them have entries.
    for (uid_t uid = 54321; uid < 54400; ++uid)
        if (!getpwuid(uid)) return uid;
    return std::nullopt;
}

TEST(StoreDirectory, ReadOnlyParentGivesTheSystemsReason) {
    const auto uid = UidWithoutPasswordEntry();
    // The child must run as a non-root user, because root would pass the permission check this
    // test relies on.
    if (!uid) GTEST_FAIL() << "needs root to run as another user";
    TempDir dir;
    const std::string locked = dir.path() + "/locked";
    // Mode 0555 lets the user enter the directory but not create the store in it.
    ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
    // The temporary directory must be searchable by the other user, or the failure would come from
    // reaching locked instead of writing to it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ChildOptions options;
    options.uid = uid;
    const ChildResult r = RunUpdater({"-L", "-d", "40F5849A", "-i", locked}, options);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "Could not find updater directory at " + locked +
                         "/updater\nReason: Permission denied\n");
    EXPECT_EQ(r.status, 1);
    // The failed attempt must leave no directory behind.
    EXPECT_EQ(ModeOf(locked + "/updater"), 0u);
}

TEST(StoreDirectory, DefaultIsBelowHome) {
    const auto uid = UidWithoutPasswordEntry();
    if (!uid) GTEST_FAIL() << "needs root to run as a user without a password entry";
    TempDir dir;
    // World-writable so the user without a password entry can create the default store inside it.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    ChildOptions options;
    options.uid = uid;
    // With no password entry for the uid, HOME is the only source of the home directory.
    options.env["HOME"] = dir.path();
    const ChildResult r = RunUpdater({"-I"}, options);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    // The default store is this fixed path below HOME.
    EXPECT_TRUE(S_ISDIR(ModeOf(dir.path() + "/.vazizori/updater")));
}

TEST(StoreDirectory, UnknownHomeEndsQuietly) {
    const auto uid = UidWithoutPasswordEntry();
    if (!uid) GTEST_FAIL() << "needs root to run as a user without a password entry";
    ChildOptions options;
    options.uid = uid;
    // HOME is set to nullopt in the child's environment, so with no password entry either, no home
    // directory can be found.
    options.env["HOME"] = std::nullopt;
    // Without -X, the failed home lookup ends the run with status 1 and nothing on stderr.
    ChildResult r = RunUpdater({"-I"}, options);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);

    // With -X 0x10000 the same failure also writes the parameter list and the failed home lookup
    // to stderr.
    r = RunUpdater({"-X", "0x10000", "-I"}, options);
    EXPECT_EQ(r.out, kVersion);
    EXPECT_EQ(r.err, "\nApplication parameters:[Updater]\n\t[Updater]\n\t[-X]\n\t[0x10000]\n"
                     "\t[-I]\nUpdater: aDirectory_GetHomeDirectory() failed with error 3\n");
    EXPECT_EQ(r.status, 1);
}

TEST(ProgramName, TakenAfterLastSeparator) {
    TempDir dir;
    // Covers a '/' path, a '\' path and a bare name; in every case the header shows [Updater],
    // while the first list entry keeps argv0 as given.
    for (const char* argv0 : {"/usr/local/bin/Updater", "C:\\tools\\Updater", "Updater"}) {
        const ChildResult r =
            RunProgram(UPDATER_EXE, {argv0, "-X", "0x10000", "-I", "-i", dir.path()});
        EXPECT_EQ(r.err, std::string("\nApplication parameters:[Updater]\n\t[") + argv0 +
                             "]\n\t[-X]\n\t[0x10000]\n\t[-I]\n\t[-i]\n\t[" + dir.path() + "]\n");
    }
}

// --json keeps stdout for one document: help prints none, a refused command
// line and a command missing its device print the error alone, a listing its
// fields; the version line and every message go to stderr.
TEST(JsonRun, StdoutHoldsOneDocumentOrNothing) {
    using nlohmann::json;
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Compared as parsed JSON through OneJsonDocument, so key order and whitespace on stdout
        // do not matter.
        json document; // null: nothing on stdout
        std::string err;
    } cases[] = {
        {"Help", {"--json", "-h"}, 0, nullptr, kVersion + kCopyright + kFull},
        {"Refused",
         {"--json", "-g"},
         1,
         {{"error", "unknown option '-g': did you mean -G?"}},
         "unknown option '-g': did you mean -G?\n" + kVersion + kCopyright + kBasic},
        {"NoSerial",
         {"-L", "--json", "-i", "@"},
         1,
         {{"error", "Error must supply a serial number for the List Local Builds command"}},
         kVersion + "Error must supply a serial number for the List Local Builds command\n" +
             kBasic},
        {"EmptyStore",
         {"-L", "-d", "40F5849A", "-i", "@", "--json"},
         0,
         {{"serial", "40F5849A"}, {"builds", json::array()}},
         kVersion},
        {"CheckWithoutFile",
         {"-C", "--json"},
         1,
         {{"error", "-C must name the BIRD file to check with -f"}},
         kVersion + "-C must name the BIRD file to check with -f\n"},
    };
    for (const Case& c : cases) {
        // A fresh directory for each case, as in the table tests, so the empty-store case starts
        // with no builds.
        TempDir dir;
        std::vector<std::string> args;
        for (const std::string& a : c.args)
            args.push_back(Expand(a, dir.path()));
        const ChildResult r = RunUpdater(args);
        EXPECT_EQ(r.status, c.status) << c.name;
        // A null document means stdout must be empty, as in the help case, which writes everything
        // to stderr.
        if (c.document.is_null())
            EXPECT_EQ(r.out, "") << c.name;
        else
            EXPECT_EQ(OneJsonDocument(r.out), c.document) << c.name;
        // Under --json the banner moves to stderr; in the Refused case the refusal is printed
        // before the banner, so the order is checked exactly.
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

} // namespace
