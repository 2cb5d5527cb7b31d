// What _get_params records for each option, and the digit converters behind it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Log.h"
#include "Recorder.h"

namespace {

// Everything one _get_params call leaves behind: its return code, the filled Parameters, the lines
// the Recorder collected, and the argv order afterwards, since the call may reorder argv in place.
struct Scanned {
    int result;
    Parameters params;
    std::vector<std::string> messages;
    std::vector<std::string> argv; // after scanning
};

// Puts a program path in front as argv[0] and builds a nullptr-terminated char* array that points
// into args' own buffers, so args must stay alive until the copy-back below. For example,
// Scan({"-D"}) passes argc 2.
Scanned Scan(std::vector<std::string> args) {
    args.insert(args.begin(), "/opt/bin/Updater");
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    // The trailing nullptr mirrors a real argv; argc counts only the strings before it.
    argv.push_back(nullptr);
    Scanned s;
    Recorder display;
    s.result = _get_params(display, static_cast<int>(args.size()), argv.data(), &s.params);
    s.messages = display.lines;
    // Copies every pointer except the trailing nullptr, so s.argv shows any reordering _get_params
    // made.
    for (size_t i = 0; i + 1 < argv.size(); ++i)
        s.argv.push_back(argv[i]);
    // Turns off every log package bit that a -X option may have switched on, so the next test does
    // not inherit logging.
    Log::DeactivatePackage(0xFFFFFFFF);
    return s;
}

// With only argv[0] given, every field keeps its default and no message is printed. program_name
// is the last path part of argv[0], so "/opt/bin/Updater" gives "Updater".
TEST(GetParams, Defaults) {
    const Scanned s = Scan({});
    EXPECT_EQ(s.result, 0);
    EXPECT_FALSE(s.params.commands.IsSet(0xFFFFFFFF));
    EXPECT_EQ(s.params.transport, 1u);
    EXPECT_FALSE(s.params.transport_given);
    EXPECT_EQ(s.params.baud_rate, 115200u);
    EXPECT_EQ(s.params.server_url, "http://updates.vazizori.example/cgi/u");
    EXPECT_EQ(s.params.log_mode, "a+");
    EXPECT_EQ(s.params.log_file, "Updater.log");
    EXPECT_TRUE(s.params.uei_bytes_load);
    EXPECT_EQ(s.params.program_name, "Updater");
    EXPECT_TRUE(s.messages.empty());
}

// name labels the generated test and its printed parameter; holds is the check run on the
// Parameters that the scan fills.
struct FieldCase {
    const char* name;
    std::vector<std::string> args;
    std::function<bool(const Parameters&)> holds;
};

// Option names and transport words match by prefix, so "-OVER", "-O" and "USBX" are accepted. -m
// turns loading on for "1x" and "trueish" but off for "0" and "TRUE", so the case of the letters
// matters. -b keeps the build as text without its leading zeros. -d keeps only the low 32 bits, so
// "140F5849A" gives 0x40F5849A. -X takes hex or decimal and also sets show_extended_usage.
const std::vector<FieldCase> kFieldCases = {
    {"TransportTcp",
     {"-t", "TCPIP"},
     [](auto& p) { return p.transport == 2 && p.transport_given; }},
    {"TransportRecover", {"-t", "RECOVER"}, [](auto& p) { return p.transport == 0xFF; }},
    {"TransportUsbPrefix", {"-t", "USBX"}, [](auto& p) { return p.transport == 1; }},
    {"OverridePrefix", {"-OVER"}, [](auto& p) { return p.override_model_check; }},
    {"OverrideShortest", {"-O"}, [](auto& p) { return p.override_model_check; }},
    {"UeiBytesOff", {"-m", "0"}, [](auto& p) { return !p.uei_bytes_load; }},
    {"UeiBytesOne", {"-m", "1x"}, [](auto& p) { return p.uei_bytes_load; }},
    {"UeiBytesTrue", {"-m=trueish"}, [](auto& p) { return p.uei_bytes_load; }},
    {"UeiBytesTrUpper", {"-m", "TRUE"}, [](auto& p) { return !p.uei_bytes_load; }},
    {"BuildLeadingZeros", {"-b", "00123"}, [](auto& p) { return p.build == "123"; }},
    {"BuildLargest", {"-b", "4294967295"}, [](auto& p) { return p.build == "4294967295"; }},
    {"BaudRate", {"-o", "230400"}, [](auto& p) { return p.baud_rate == 230400; }},
    {"SerialMixedCaseHex", {"-d", "0x40f5849A"}, [](auto& p) { return p.serial == 0x40F5849A; }},
    {"SerialTruncatedTo32Bits",
     {"-d", "140F5849A"},
     [](auto& p) { return p.serial == 0x40F5849A; }},
    {"RouterSerial", {"-r=0XD272031D"}, [](auto& p) { return p.router_serial == 0xD272031D; }},
    {"MaskHex",
     {"-X", "0x10001"},
     [](auto& p) { return p.log_mask == 0x10001 && p.show_extended_usage; }},
    {"MaskDecimal", {"-X", "256"}, [](auto& p) { return p.log_mask == 256; }},
    {"Texts",
     {"-f", "a.bird", "-s", "/dev/ttyS1", "-l", "note", "-k", "x.log", "-u", "http://h/", "-i",
      "/data"},
     [](auto& p) {
         return p.bird_file == "a.bird" && p.serial_port == "/dev/ttyS1" &&
                p.log_message == "note" && p.log_file == "x.log" && p.server_url == "http://h/" &&
                p.store_directory == "/data";
     }},
    {"ServerHostAndPort",
     {"-u", "127.0.0.1:8080"},
     [](auto& p) { return p.server_url == "http://127.0.0.1:8080/cgi/u"; }},
    {"ServerHostAndPath",
     {"-u", "127.0.0.1:8080/other/u"},
     [](auto& p) { return p.server_url == "http://127.0.0.1:8080/other/u"; }},
    {"ServerUrlAsGiven",
     {"-u", "https://h:1/x"},
     [](auto& p) { return p.server_url == "https://h:1/x"; }},
    {"Flags", {"-e", "-n"}, [](auto& p) { return p.echo_bytes && p.flag_n; }},
    {"Commands",
     {"-B", "-L", "-D", "-G", "-I", "-U", "-N", "-C", "-J", "-Z", "v"},
     [](auto& p) {
         // Each of the ten command options sets its own bit. The trailing word "v" is not an
         // option and does not make the scan fail, and CMD_HELP stays clear without --help.
         return p.commands.IsSet(0x3FF) && !p.commands.IsSet(CMD_HELP) &&
                p.commands.IsSet(CMD_LIST_BUILDS) && p.commands.IsSet(CMD_OPTION_Z);
     }},
    {"HelpSetsFullUsage",
     {"-X", "1", "--help"},
     [](auto& p) {
         // --help turns on both usage flags, whereas -X alone turns on only the extended one.
         return p.commands.IsSet(CMD_HELP) && p.show_full_usage && p.show_extended_usage;
     }},
    {"EqualsValueMayBeginWithDash", {"-s=-D"}, [](auto& p) { return p.serial_port == "-D"; }},
};

// gtest calls this when it prints a failing parameter, so the output shows the case name instead
// of raw bytes.
void PrintTo(const FieldCase& c, std::ostream* os) {
    *os << c.name;
}

class GetParamsFields : public testing::TestWithParam<FieldCase> {};

// Every table case must scan with result 0 before its predicate is checked.
TEST_P(GetParamsFields, Recorded) {
    const Scanned s = Scan(GetParam().args);
    EXPECT_EQ(s.result, 0);
    EXPECT_TRUE(GetParam().holds(s.params));
}

// The generated names come from FieldCase::name, so those names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(CommandLine, GetParamsFields, testing::ValuesIn(kFieldCases),
                         [](const testing::TestParamInfo<FieldCase>& info) {
                             return std::string(info.param.name);
                         });

// A refused value leaves its field as it was; the run is refused as a whole.
TEST(GetParams, RefusedValuesAreNotRecorded) {
    // "12a" fails the decimal check, so build stays empty and the run returns 1. The following -D
    // adds no second message.
    Scanned s = Scan({"-b", "12a", "-D"});
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.params.build, "");
    EXPECT_EQ(s.messages, (std::vector<std::string>{"E:invalid build number '12a'"}));

    // A separate value that starts with a dash is read as the next option, so -s is left without a
    // value. The "-s=-D" case shows that the '=' form is needed to pass such a value.
    s = Scan({"-s", "-D"});
    EXPECT_EQ(s.result, 1);
    EXPECT_TRUE(s.params.serial_port.empty());
    EXPECT_EQ(s.messages, (std::vector<std::string>{"E:-s needs a value"}));
}

// Options keep their relative order at the front, and the plain words follow them in the order
// they were given.
TEST(GetParams, WordsMovedBehindInOrder) {
    const Scanned s = Scan({"one", "-d", "40F5849A", "two", "-D", "three"});
    EXPECT_EQ(s.result, 1);
    EXPECT_EQ(s.argv, (std::vector<std::string>{"/opt/bin/Updater", "-d", "40F5849A", "-D", "one",
                                                "two", "three"}));
}

// Logging goes to a temporary file. "-d 0x1" comes before any mask and logs nothing. After "-X 1",
// "0x2" logs the prefix notice. "-X 3z" is refused, so mask 1 stays on and "0x3" logs again, which
// makes two lines.
TEST(GetParams, MaskActiveForLaterOptionsOnly) {
    FILE* sink = tmpfile();
    ASSERT_NE(sink, nullptr);
    Log::SetOutput(sink);
    Scan({"-d", "0x1", "-X", "1", "-d", "0x2", "-X", "3z", "-d", "0x3"});
    // The file is detached from the log before it is read and closed, so nothing else writes into
    // it.
    Log::SetOutput(nullptr);
    rewind(sink);
    std::string text;
    for (int c; (c = fgetc(sink)) != EOF;)
        text += static_cast<char>(c);
    fclose(sink);
    // The faulty mask is not applied, so the earlier one stays on.
    EXPECT_EQ(text, "Discarding '0x' serial number prefix\nDiscarding '0x' serial number prefix\n");
}

// A valid hex text with mixed case and leading zeros, "00FFffFF", gives 0xFFFFFF, and end points
// just past its last digit. Passing no end pointer gives 0.
TEST(Digits, Converters) {
    char text[] = "00FFffFF";
    char* end = nullptr;
    EXPECT_EQ(_get_hex_arg(text, &end), 0xFFFFFFu);
    EXPECT_EQ(end, text + 8);
    EXPECT_EQ(_get_hex_arg(text, nullptr), 0u);

    // A bad digit or a minus sign gives 0 and leaves end null. An empty text also gives 0, but end
    // then points at its start, which tells the two cases apart.
    char bad[] = "12g";
    end = nullptr;
    EXPECT_EQ(_get_hex_arg(bad, &end), 0u);
    EXPECT_EQ(end, nullptr);
    EXPECT_EQ(_get_int_arg("12a", &end), 0u);
    EXPECT_EQ(_get_int_arg("-1", &end), 0u);
    EXPECT_EQ(end, nullptr);

    char empty[] = "";
    EXPECT_EQ(_get_int_arg(empty, &end), 0u);
    EXPECT_EQ(end, empty);
    // Values wrap modulo 2^32, so 4294967297 gives 1 and hex "1FFFFFFFF" gives 0xFFFFFFFF.
    EXPECT_EQ(_get_int_arg("4294967296", &end), 0u); // 2^32 truncated
    EXPECT_EQ(_get_int_arg("4294967297", &end), 1u);
    EXPECT_EQ(_get_hex_arg("1FFFFFFFF", &end), 0xFFFFFFFFu);
}

} // namespace
