// The quillon command-line tool: a host of the library's C exports.
//
// Global options are parsed once (options.cpp); each command is one function in the table of
// commands (commands.cpp) and receives the words that follow it on the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "cli/json.h"

namespace quillon::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDeviceFailure = 1;
inline constexpr int kExitUsage = 2;

struct Options {
    bool sim = false;
    std::string simProfile;  // empty: the default profile
    std::string simDir;      // empty: no persistence
    std::string traceFile;   // empty: no HID trace
    bool verbose = false;
    bool json = false;
    bool help = false;
    std::uint16_t vendorId = 0;  // 0: any
    std::uint16_t productId = 0;
    std::string command;
    std::vector<std::string> arguments;  // words after the command
};

// Parses argv[1..]; on a usage error returns nullopt and sets `error`.
std::optional<Options> ParseArguments(const std::vector<std::string>& args, std::string* error);
// The usage text (commands from the table).
std::string UsageText();

// What a command works with.
struct Context {
    const Options& options;
    std::ostream& out;
    std::ostream& err;
};

struct Command {
    const char* name;
    const char* synopsis;  // arguments after the name, "" for none
    const char* summary;
    int (*run)(Context& context);
};

// The table of commands, in the order the usage text lists them.
const std::vector<Command>& Commands();

// Runs the tool as `quillon args...`; returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// --- helpers shared by the commands -----------------------------------------------------------
// UTF-16 (zero-terminated or of the given length) to UTF-8.
std::string Utf8(const char16_t* text);
std::string Utf8(const std::u16string& text);
// "error N: message" from the catalogue of result codes.
std::string ErrorText(std::uint32_t code);
// {"code": N, "message": "..."}
Json ErrorJson(std::uint32_t code);
// Prints a finished JSON document as one line.
void PrintJson(Context& context, const Json& document);

// Commands of cli/commands_identity.cpp.
int CommandList(Context& context);
int CommandInfo(Context& context);
// Commands of cli/commands_upgrade.cpp.
int CommandUpgrade(Context& context);
int CommandFlash(Context& context);
int CommandSfs(Context& context);

// Commands of cli/commands_features.cpp.
int CommandGet(Context& context);
int CommandSet(Context& context);
int CommandReset(Context& context);
int CommandSerial(Context& context);
int CommandListen(Context& context);
// The open device's chip code, short firmware version and Tahiti strings for `info`; true when
// one of them failed.
bool InfoDeviceStrings(Context& context, Json& document, Json& errors);

}  // namespace quillon::cli
