// SPDX-License-Identifier: MIT
// Every command's help, the manual page and the bash completion come from the table of commands.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "run_tool.h"

namespace quillon::cli {
namespace {

TEST(Docs, EveryCommandHasItsOwnHelp) {
    const std::string usage = RunTool({"--help"}).out;
    for (const Command& command : Commands()) {
        SCOPED_TRACE(command.name);
        EXPECT_NE(usage.find(std::string("\n  ") + command.name), std::string::npos);
        Outcome help = RunTool({command.name, "--help"});
        EXPECT_EQ(help.status, kExitOk);
        EXPECT_EQ(help.out.rfind(std::string("usage: quillon [options] ") + command.name, 0), 0u) << help.out;
        EXPECT_GT(std::string(command.details).size(), 20u);
        std::istringstream lines(help.out);
        std::string line;
        std::getline(lines, line);  // the usage line is as long as the synopsis
        while (std::getline(lines, line)) EXPECT_LE(line.size(), 100u) << line;
    }
    EXPECT_EQ(RunTool({"no-such-command", "--help"}).out, usage);  // an unknown name: the general usage
}

TEST(Docs, ManualPageListsEveryCommandAndOptionInPlainRoff) {
    Outcome man = RunTool({"docs", "man"});
    ASSERT_EQ(man.status, kExitOk);
    EXPECT_EQ(man.out.rfind(".TH QUILLON 1 \"\" \"Quillon 1.0.60.63\" \"User Commands\"\n", 0), 0u);
    for (const Command& command : Commands()) {
        std::string name;
        for (char ch : std::string(command.name)) name += ch == '-' ? std::string("\\-") : std::string(1, ch);
        EXPECT_NE(man.out.find("\n.B " + name), std::string::npos) << command.name;
    }
    EXPECT_NE(man.out.find("\n.B \\-\\-sim\\-dir DIR\n"), std::string::npos);
    // Only the requests the page uses start a line: no text of the table turns into one.
    const std::set<std::string> requests = {".TH", ".SH", ".TP", ".B", ".I", ".BR"};
    std::istringstream lines(man.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && (line[0] == '.' || line[0] == '\'')) {
            EXPECT_TRUE(requests.count(line.substr(0, line.find(' ')))) << line;
        }
    }
}

TEST(Docs, BashCompletionOffersTheCommandsAndTheirWords) {
    Outcome script = RunTool({"docs", "bash-completion"});
    ASSERT_EQ(script.status, kExitOk);
    EXPECT_NE(script.out.find("complete -F _quillon quillon\n"), std::string::npos);
    for (const Command& command : Commands())
        EXPECT_NE(script.out.find(std::string("\n        ") + command.name + ") words=\""), std::string::npos) << command.name;
    // The synopsis's literals and the extra words, not its placeholders.
    EXPECT_NE(script.out.find("        trace) words=\"decode --help\" paths=f ;;"), std::string::npos);
    EXPECT_NE(script.out.find("        get) words=\"anc eq sidetone voice-prompt --help\" ;;"), std::string::npos);
    EXPECT_EQ(RunTool({"docs", "html"}).status, kExitUsage);
}

}  // namespace
}  // namespace quillon::cli
