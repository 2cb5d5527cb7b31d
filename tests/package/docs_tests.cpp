// The man page and the bash completion against the option table the command
// line is read with: an option added to the table and not documented fails here.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "Parameters.h"
#include "Usage.h"

namespace {

std::vector<std::string> sLines(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "-OVERRIDE" as roff writes it: "\-OVERRIDE".
std::string sRoff(const std::string& option) {
    std::string out;
    for (char c : option)
        out += c == '-' ? std::string("\\-") : std::string(1, c);
    return out;
}

// True when word stands alone in line: not part of a longer option.
bool sHasWord(const std::string& line, const std::string& word) {
    for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
        bool startOk = at == 0 || line[at - 1] == ' ' || line[at - 1] == '"';
        size_t end = at + word.size();
        bool endOk = end == line.size() || line[end] == ' ' || line[end] == '"' || line[end] == ',';
        if (startOk && endOk) return true;
    }
    return false;
}

// Every option has its own tagged paragraph (".TP" and a line naming it).
TEST(ManPage, DescribesEveryOption) {
    std::vector<std::string> lines = sLines(MAN_PAGE);
    for (const OptionEntry& option : _option_table()) {
        bool found = false;
        for (size_t i = 0; i + 1 < lines.size() && !found; i++)
            found = lines[i] == ".TP" && sHasWord(lines[i + 1], sRoff(option.text));
        EXPECT_TRUE(found) << option.text << " has no paragraph in the man page";
    }
}

// The full help with the extended options, as the tool writes it to standard error.
std::string sHelpText() {
    fflush(stderr);
    FILE* file = tmpfile();
    EXPECT_NE(nullptr, file);
    if (!file) return "";
    const int saved = dup(2);
    dup2(fileno(file), 2);
    _display_usage(true, true);
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    rewind(file);
    std::string text;
    for (int c; (c = fgetc(file)) != EOF;)
        text += static_cast<char>(c);
    fclose(file);
    return text;
}

// The defaults the help and the man page state are the ones the tool uses.
TEST(ManPage, DefaultsAgreeWithTheHelp) {
    std::ifstream in(MAN_PAGE);
    std::stringstream man;
    man << in.rdbuf();
    const std::string help = sHelpText();
    const Parameters defaults;
    for (const std::string& value : {defaults.log_file, defaults.server_url}) {
        EXPECT_NE(std::string::npos, man.str().find(value)) << value << " not in the man page";
        EXPECT_NE(std::string::npos, help.find(value)) << value << " not in the help";
    }
}

// groff finds nothing to warn about (-ww: all warnings).
TEST(ManPage, FormatsWithoutWarnings) {
    std::string command = std::string(GROFF) + " -t -man -Tutf8 -ww -z " + MAN_PAGE + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(nullptr, pipe);
    std::string said;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), pipe))
        said += buffer;
    EXPECT_EQ(0, pclose(pipe));
    EXPECT_EQ("", said);
}

// The completion offers every option except the one that is always refused.
TEST(Completion, OffersEveryOption) {
    std::string offered;
    for (const std::string& line : sLines(COMPLETION))
        if (line.find("words=$'-D") != std::string::npos) offered = line;
    ASSERT_FALSE(offered.empty());
    for (const OptionEntry& option : _option_table()) {
        std::string text = option.text;
        if (text == "-Y") continue;
        bool listed = offered.find("'" + text + "\\n") != std::string::npos ||
                      offered.find("\\n" + text + "\\n") != std::string::npos ||
                      offered.find("\\n" + text + "'") != std::string::npos;
        EXPECT_TRUE(listed) << text << " is not offered by the completion";
    }
}

} // namespace
