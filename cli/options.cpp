// SPDX-License-Identifier: MIT
// The one place where the command line is read.
#include <cstdlib>
#include <sstream>

#include "cli/cli.h"

namespace quillon::cli {
namespace {

// Folds the digits from the left: "0x1aF" gives 1, then 26, then 431. *value is written only on
// success, so a refused text leaves the target as it was.
bool ParseHex16(const std::string& text, std::uint16_t* value) {
    std::string digits = text;
    // The size test leaves a bare "0x" whole, and its x is then refused as a digit.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) digits = digits.substr(2);
    // Four digits reach at most 0xFFFF, so the narrowing cast at the end loses nothing.
    if (digits.empty() || digits.size() > 4) return false;
    std::uint32_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    *value = static_cast<std::uint16_t>(v);
    return true;
}

}  // namespace

std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string* error) {
    Options options;
    bool commandSeen = false;
    auto fail = [&](const std::string& message) -> std::optional<Options> {
        *error = message;
        return std::nullopt;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "--name=value" and "--name value" alike for the options that take a value.
        std::string name = arg;
        std::optional<std::string> inlineValue;
        if (arg.rfind("--", 0) == 0) {
            std::size_t eq = arg.find('=');
            if (eq != std::string::npos) {
                name = arg.substr(0, eq);
                inlineValue = arg.substr(eq + 1);
            }
        }
        auto value = [&](std::string* out) -> bool {
            if (inlineValue) {
                *out = *inlineValue;
            } else {
                if (i + 1 >= args.size()) return false;
                *out = args[++i];
            }
            return !out->empty();
        };

        if (name == "--sim") {
            options.sim = true;
            if (inlineValue) {
                if (inlineValue->empty()) return fail("--sim= needs a profile name");
                options.simProfile = *inlineValue;
            }
        } else if (name == "--sim-dir") {
            if (!value(&options.simDir)) return fail("--sim-dir needs a directory");
            options.sim = true;
        } else if (name == "--sim-wait") {
            std::string text;
            char* end = nullptr;
            if (!value(&text)) return fail("--sim-wait needs a number of seconds");
            const double seconds = std::strtod(text.c_str(), &end);
            if (*end != '\0' || !(seconds >= 0 && seconds <= 3600)) return fail("--sim-wait needs 0 to 3600 seconds");
            options.simWaitMs = static_cast<std::uint32_t>(seconds * 1000);
        } else if (name == "--trace") {
            if (!value(&options.traceFile)) return fail("--trace needs a file name");
        } else if (name == "--vid" || name == "--pid") {
            std::string text;
            std::uint16_t* target = name == "--vid" ? &options.vendorId : &options.productId;
            if (!value(&text) || !ParseHex16(text, target))
                return fail(name + " needs a hexadecimal id of at most four digits");
        } else if (arg == "-v" || arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--json") {
            options.json = true;
        } else if (arg == "-h" || arg == "--help") {
            options.help = true;
        } else if (arg == "--version" && !commandSeen) {
            options.version = true;
        } else if (!commandSeen && (inlineValue || (arg.size() > 1 && arg[0] == '-'))) {
            // (after the command, other dashed words are the command's own options)
            return fail("unknown option " + arg);
        } else if (!commandSeen) {
            options.command = arg;
            commandSeen = true;
        } else {
            options.arguments.push_back(arg);
        }
    }

    // `quillon COMMAND --help` names a known command, or it is a plain --help.
    if (options.help) {
        if (!FindCommand(options.command)) options.command.clear();
        return options;
    }
    if (options.version && !commandSeen) return options;
    if (!commandSeen) return fail("no command given");
    if (!FindCommand(options.command)) return fail("unknown command " + options.command);
    return options;
}

std::string UsageText() {
    std::ostringstream text;
    text << "usage: quillon [--sim[=PROFILE]] [--sim-dir DIR] [--sim-wait S] [--trace FILE] [-v] [--json]\n"
            "               [--vid HEX] [--pid HEX] COMMAND [ARGS...]\n"
            "       quillon --version\n"
            "\n"
            "commands:\n";
    for (const Command& command : Commands()) {
        std::string head = std::string(command.name) + (*command.synopsis ? " " : "") + command.synopsis;
        text << "  " << head << std::string(head.size() < 18 ? 18 - head.size() : 1, ' ') << command.summary << "\n";
    }
    text << "\n"
            "options:\n";
    for (const GlobalOption& option : GlobalOptions()) {
        const std::string names = option.names;
        text << "  " << names << std::string(names.size() < 18 ? 18 - names.size() : 2, ' ') << option.text << "\n";
    }
    text << "\n"
            "exit status: " << kExitStatusText << "\n";
    return text.str();
}

const std::vector<GlobalOption>& GlobalOptions() {
    static const std::vector<GlobalOption> options = {
        {"--sim[=PROFILE]", "run against the simulated machine (default profile: headset)"},
        {"--sim-dir DIR", "keep the simulated devices' state in DIR (implies --sim); one process at a time uses DIR"},
        {"--sim-wait S", "wait at most S seconds for DIR while another process uses it (30)"},
        {"--trace FILE", "write every HID report to FILE"},
        {"-v, --verbose", "print the library's log lines to standard error"},
        {"--json", "print one JSON object"},
        {"--vid HEX, --pid HEX", "only the device with this vendor / product id (hexadecimal, as list shows it: 1209)"},
        {"-h, --help", "show this text; after a command, that command's help"},
        {"--version", "show the tool's and the library's versions"},
    };
    return options;
}

namespace {

// Lines of at most `width` characters, broken between words.
std::string Wrapped(const std::string& text, std::size_t width) {
    // Extraction splits at any whitespace, so line breaks and runs of spaces in the text do not
    // survive.
    std::istringstream words(text);
    std::string out, line;
    for (std::string word; words >> word;) {
        // The 1 counts the joining space. A word longer than width sits unbroken on its own line,
        // and the empty test avoids a blank line before it.
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    // The loop never flushes the last line, so it is added here; empty text yields just a line
    // break.
    return out + line + "\n";
}

}  // namespace

std::string CommandHelpText(const Command& command) {
    // The summary gets its full stop here, so the command table should hold it without one.
    // Wrapped already ends its text with a line break, which makes each further one a blank line.
    return std::string("usage: quillon [options] ") + command.name + (*command.synopsis ? " " : "") + command.synopsis +
           "\n\n" + Wrapped(std::string(command.summary) + ".", 96) + "\n" + Wrapped(command.details, 96) +
           "\nquillon --help lists the options.\n";
}

}  // namespace quillon::cli
