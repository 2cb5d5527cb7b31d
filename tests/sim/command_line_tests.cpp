// Every simulator program reads its command line the same way: --help prints
// its table, faults are "--fault NAME[=VALUE]" from its own table, and what it
// cannot take ends it with status 2 and a reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RunTool.h"

namespace {

// Each row pairs one command line with its expected exit status and a fragment of the expected
// message.
struct Case {
    std::vector<std::string> args; // the program first
    int status;
    // The fragment is matched with find, so a row can pin just a prefix or the middle of a longer
    // message; for example, "vzsim: " checks only that the program names itself.
    const char* says; // on standard output for --help, else on standard error
};

// Paths to the built programs, supplied as macros by the build.
const std::string kSim = VZSIM_PATH, kLpc = VZLPCROM_PATH, kImx = VZIMXROM_PATH,
                  kImxUsb = VZIMXROM_USB_PATH, kServer = VZUPDATE_SERVER_PATH;

// The rows cover help output, unknown options and stray arguments, missing values, malformed or
// out-of-range numbers, unknown or malformed faults, and options that conflict or are missing.
TEST(SimCommandLine, EveryProgramTakesItsTableAndRefusesTheRest) {
    // Help rows expect status 0 and quote a line of the printed table. Every other row expects
    // status 2 together with the reason on standard error.
    const Case cases[] = {
        {{kSim, "--help"}, 0, "    return-as=HEX       after LOAD the loader answers"},
        {{kLpc, "--help"}, 0, "    fail-once=CMD:STATUS\n"},
        {{kImx, "--help"}, 0, "    completion=HEX      send this word"},
        {{kImxUsb, "-h"}, 0, "  --chip-id W0 W1 W2 W3\n"},
        {{kServer, "--help"}, 0, "    slow=MS             wait MS milliseconds"},
        {{kSim, "--tcp", "0", "--bogus"}, 2, "vzsim: unknown option --bogus"},
        {{kLpc, "--pty", "x", "--silent"}, 2, "vzlpcrom: unknown option --silent"},
        {{kServer, "--root", "/", "--delay-ms", "5"}, 2, "unknown option --delay-ms"},
        {{kImx, "--pty", "x", "stray"}, 2, "vzimxrom: unexpected argument stray"},
        {{kSim, "--tcp"}, 2, "vzsim: --tcp needs a value: PORT"},
        {{kImxUsb, "--fuses", "1"}, 2, "--fuses needs 2 values: LOW HIGH"},
        {{kSim, "--tcp", "12x"}, 2, "--tcp 12x: not a number from 0 to 65535"},
        {{kSim, "--tcp=0", "--model", "256"}, 2, "--model 256: not a number from 0 to 255"},
        {{kLpc, "--pty", "x", "--latency-ms", "5ms"}, 2, "--latency-ms 5ms: not a number"},
        {{kImx, "--pty", "x", "--run-for", "soon"}, 2, "--run-for soon: not a number of seconds"},
        {{kServer, "--root", "/", "--port", "-1"}, 2, "--port -1: not a number"},
        {{kSim, "--tcp", "0", "--fault", "wrong-sum"},
         2,
         "--fault wrong-sum: unknown fault; the faults are: drop-reply=N delay=MS"},
        {{kLpc, "--pty", "x", "--fault", "nope"},
         2,
         "the faults are: silent resend-once resend-always fail=CMD:STATUS"},
        {{kImx, "--pty", "x", "--fault=nope"}, 2, "the faults are: silent chatter stall"},
        {{kServer, "--root", "/", "--fault", "nope"}, 2, "the faults are: 404 500 no-ok"},
        {{kSim, "--tcp", "0", "--fault", "drop-after=0"},
         2,
         "--fault drop-after=0: not a number from 1 to"},
        {{kSim, "--tcp", "0", "--fault", "no-sync=1"}, 2, "--fault no-sync=1: takes no value"},
        {{kLpc, "--pty", "x", "--fault", "fail=E"}, 2, "--fault fail=E: not CMD:STATUS"},
        {{kImx, "--pty", "x", "--fault", "completion=zz"}, 2, "not a hexadecimal word"},
        {{kServer, "--root", "/", "--fault", "slow"}, 2, "--fault slow: needs a value: slow=MS"},
        {{kServer, "--root", "/", "--fault", "404", "--fault", "500"},
         2,
         "the server plays one fault at a time"},
        {{kSim, "--tcp", "0", "--address", "3"}, 2, "vzsim: "},
        {{kLpc}, 2, "vzlpcrom: --pty is required"},
        {{kServer, "--root", "/", "--tls-cert", "a"}, 2, "--tls-cert and --tls-key go together"},
    };
    for (const Case& c : cases) {
        // Builds a readable label for failures from the base names of the arguments. "/build/vzsim
        // --tcp" becomes "vzsim --tcp ", and an argument with no slash is kept whole because npos
        // + 1 wraps to 0.
        std::string line;
        for (const std::string& a : c.args)
            line += a.substr(a.rfind('/') + 1) + " ";
        // Each case starts a fresh process, so the cases cannot affect one another.
        ToolResult r = RunTool(c.args);
        EXPECT_EQ(r.status, c.status) << line << r.err;
        // Only status-0 rows are help requests, so only they read standard output.
        const std::string& text = c.status == 0 ? r.out : r.err;
        EXPECT_NE(text.find(c.says), std::string::npos) << line << "\n" << text;
    }
}

} // namespace
