// SPDX-License-Identifier: MIT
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
#include "os/os.h"

namespace quillon {
struct S37FileStats;
}  // namespace quillon

namespace quillon::cli {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDeviceFailure = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitFileFailure = 3;  // the state folder, the trace or the station's log could not be used
// Stopped by SIGINT or SIGTERM: 128 + the signal number.

struct Options {
    bool sim = false;
    std::string simProfile;  // empty: the default profile
    std::string simDir;      // empty: no persistence
    std::string traceFile;   // empty: no HID trace
    std::uint32_t simWaitMs = 30000;  // how long to wait for a state folder another process holds
    bool verbose = false;
    bool json = false;
    bool help = false;
    bool version = false;  // --version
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
    const char* details;  // `quillon COMMAND --help` and the manual page: arguments, output, effects
    // Words the bash completion offers after the command besides the synopsis's own literals.
    const char* completions = "";
};

// The table of commands, in the order the usage text lists them.
const std::vector<Command>& Commands();
// The command of that name, or null.
const Command* FindCommand(const std::string& name);

// `quillon COMMAND --help`: the command's synopsis, summary and details.
std::string CommandHelpText(const Command& command);

// The options before the command, for the usage text and the manual page.
struct GlobalOption {
    const char* names;
    const char* text;
};
const std::vector<GlobalOption>& GlobalOptions();
inline constexpr const char* kExitStatusText =
    "0 success, 1 a device call failed, 2 usage error, 3 the state folder, the trace or the station's log could "
    "not be used, 128+N "
    "stopped by signal N (the simulated devices lose power, their state is saved)";

// Where the install puts the udev rule that gives the user at the seat access to the headset
// (for the prefix the build was configured with).
const char* UdevRulePath();

// Runs the tool as `quillon args...`; returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// --- helpers shared by the commands -----------------------------------------------------------
// UTF-16 (zero-terminated or of the given length) to UTF-8.
std::string Utf8(const char16_t* text);
std::string Utf8(const std::u16string& text);
// A path from the command line as the library's wide path (the ANSI code page on Windows, UTF-8
// elsewhere), converted as UpgradeFirmware converts its narrow path.
std::u16string WidePath(const std::string& path);
// What keeps `path` from being read (or written) as a regular file, e.g. "cannot read X: no
// such file"; empty when nothing does. A name that is not UTF-8 cannot reach the library intact.
std::string InputFileProblem(const std::string& path);
std::string OutputFileProblem(const std::string& path);
// "error N: message" from the catalogue of result codes.
std::string ErrorText(std::uint32_t code);
// {"code": N, "message": "..."}
Json ErrorJson(std::uint32_t code);
// Prints a finished JSON document as one line.
void PrintJson(Context& context, const Json& document);

// The accessory opened through the exports for the life of a command (closed at the end).
class OpenedDevice {
public:
    explicit OpenedDevice(const Options& options);
    ~OpenedDevice();
    OpenedDevice(const OpenedDevice&) = delete;
    OpenedDevice& operator=(const OpenedDevice&) = delete;
    std::uint32_t code() const { return code_; }

private:
    std::uint32_t code_;
};

// Collects a command's results: lines "Label: value" or "Label: error N: message" as text, or
// one JSON object {"key": value|null, ..., "errors": {"key": {"code", "message"}}}.
class Reporter {
public:
    explicit Reporter(Context& context) : context_(context) {}
    void Value(const char* key, const char* label, const std::string& text);
    void Value(const char* key, const char* label, std::int64_t number);
    void Failure(const char* key, const char* label, std::uint32_t code);
    // A list: a JSON array, or its count and one indented line per item as text.
    void List(const char* key, const char* label, Json items, const std::vector<std::string>& lines);
    // An item the device family does not have: null in JSON, "not available" as text.
    void Absent(const char* key, const char* label);
    // A failed openDevice: the only result of the command.
    void OpenFailure(std::uint32_t code);
    // Prints the JSON object (in --json mode) and returns the exit status.
    int Finish();

private:
    Context& context_;
    Json document_ = Json::MakeObject();
    Json errors_ = Json::MakeObject();
    bool failed_ = false;
    bool openFailed_ = false;
};

// A usage error of a command: "quillon: TEXT" and the hint "Try 'quillon COMMAND --help'." on
// standard error, exit status 2.
int Usage(Context& context, const std::string& text);
// A failed device call as the command's only result ("WHAT: error N: message" on standard error,
// or a JSON error object), exit status 1.
int Failure(Context& context, const std::string& what, std::uint32_t code);

// After a failed openDevice: for 3 ("Device not found") the line that says where to look next.
void NotFoundHint(Context& context, std::uint32_t code);

// The one number syntax of the command line: decimal or 0x-hexadecimal digits, no sign, at most
// `limit`. False (and *value untouched) for anything else, a value above `limit` included.
bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint32_t* value);
// A switch: on/off, or 1/0.
bool ParseSwitch(const std::string& text, std::uint32_t* value);

// Commands of cli/commands_identity.cpp.
int CommandList(Context& context);
int CommandInfo(Context& context);
// A HID interface that matches a row of the signature table, as discovery would take it.
struct FoundInterface {
    std::int32_t type = -1;  // DeviceType
    os::HidAttributes attributes;
    std::u16string path;
    bool hasName = false;
    std::u16string name;  // USB string 41
};
// Walks the HID device interface class with no access rights, as discovery does. False when
// the enumeration itself fails.
bool ScanMatchingInterfaces(std::vector<FoundInterface>* found);
// Commands of cli/commands_upgrade.cpp.
int CommandUpgrade(Context& context);
// Whether standard error is a terminal (progress as a bar redrawn in place), and one progress
// line: percent, bytes, rate, time left, with the bar in front when `bar`.
bool StderrIsTerminal();
// Columns of the terminal on standard error (COLUMNS when the terminal does not say; 80 at last).
std::size_t TerminalWidth();
// A progress line of at most `width` - 1 characters (the bar shrinks, then goes): nothing is
// left to wrap. Before the total is known it shows the percentage only. The bar form without a
// width fits TerminalWidth().
std::string ProgressLine(std::uint32_t percent, std::uint32_t done, std::uint32_t total, double elapsed, bool bar,
                         std::size_t width);
std::string ProgressLine(std::uint32_t percent, std::uint32_t done, std::uint32_t total, double elapsed, bool bar);
// Runs `upgrade` (UpgradeFirmware, or a patch feeding the same progress counters) on a thread
// of its own while this one draws its progress on standard error; returns its result.
std::uint32_t UpgradeWithProgress(Context& context, const std::function<std::uint32_t()>& upgrade);
int CommandFlash(Context& context);
int CommandSfs(Context& context);

// Commands of cli/commands_features.cpp.
int CommandGet(Context& context);
int CommandSet(Context& context);
int CommandReset(Context& context);
int CommandSerial(Context& context);
int CommandListen(Context& context);
int CommandVendorMode(Context& context);
// The open device's chip code, short firmware version and Tahiti strings for `info`.
void InfoDeviceStrings(Reporter& report);
// A feature setting as `set` takes it: FEATURE and VALUE (parsed as `set` parses them) into the
// export that sets it. Empty on success; otherwise what is wrong with it.
struct FeatureSetting {
    std::string feature, value;
    std::uint32_t number = 0;
    std::uint32_t (*set)(std::uint32_t) = nullptr;
    std::uint32_t Apply() const { return set(number); }
};
std::string ParseFeatureSetting(const std::string& feature, const std::string& value, FeatureSetting* setting);

// Commands of cli/commands_patch.cpp.
int CommandS37(Context& context);
int CommandPtc(Context& context);
// The chip family of a DeviceType (0..8), "unknown" beyond.
const char* DeviceTypeName(std::uint32_t type);
// An analysed patch's record counts, device and file type and layout fields.
void ReportPatchStatistics(Reporter& report, const S37FileStats& stats);

// Commands of cli/commands_eeprom.cpp: the EEPROM of the older families.
int CommandEeprom(Context& context);
int CommandPatch(Context& context);
// The family, chip, EEPROM and layout items of an EEPROM-based device for `info` (none for others).
void InfoEepromDevice(Reporter& report);
// Command of cli/commands_trace.cpp.
int CommandTrace(Context& context);
// Command of cli/commands_docs.cpp: the manual page and the bash completion, from the table.
int CommandDocs(Context& context);

// Commands of cli/commands_i2c.cpp, and the attached chip's items for `info`.
int CommandI2c(Context& context);
int CommandPatchI2c(Context& context);
void InfoAttachedChip(Reporter& report);

// Command of cli/commands_station.cpp: upgrades every accessory as it is plugged in.
int CommandStation(Context& context);

// Commands of cli/commands_tahiti.cpp.
int CommandTahitiDownload(Context& context);
int CommandTahiti(Context& context);

}  // namespace quillon::cli
