// Start-up of the tool: the platform backend (native or simulated, optionally traced), the log
// callbacks, then the command.
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>

#include "base/result_codes.h"
#include "cli/cli.h"
#include "os/os.h"
#include "os/trace_os.h"
#include "os/utf.h"
#include "quillon/quillon.h"
#include "sim/machine.h"
#include "sim/profiles.h"

namespace quillon::cli {
namespace {

// Log lines arrive finished with CR LF; standard error gets them with a plain line end.
void PrintLogLine(std::uintptr_t context, const char* line) {
    std::string text = line ? line : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    *reinterpret_cast<std::ostream*>(context) << text << '\n';
}

// Installed callbacks and backends are put back whatever way the command ends.
class LogCallbacks {
public:
    explicit LogCallbacks(std::ostream& err) {
        QuillonSetLogCallbacks(&PrintLogLine, reinterpret_cast<std::uintptr_t>(&err), nullptr, 0);
    }
    ~LogCallbacks() { QuillonSetLogCallbacks(nullptr, 0, nullptr, 0); }
    LogCallbacks(const LogCallbacks&) = delete;
    LogCallbacks& operator=(const LogCallbacks&) = delete;
};

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};

std::string ProfileList() {
    std::string names;
    for (const std::string& name : sim::ProfileNames()) names += (names.empty() ? "" : ", ") + name;
    return names.empty() ? "none" : names;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    std::string error;
    std::optional<Options> parsed = ParseArguments(args, &error);
    if (!parsed) {
        err << "quillon: " << error << "\n" << UsageText();
        return kExitUsage;
    }
    const Options& options = *parsed;
    if (options.help) {
        out << UsageText();
        return kExitOk;
    }

    // Declared in the order of their lifetimes: the machine outlives the tracer, which outlives
    // its installation; the device is closed before any of them goes.
    std::unique_ptr<sim::Machine> machine;
    if (options.sim) {
        const std::string profile = options.simProfile.empty() ? sim::kDefaultProfile : options.simProfile;
        machine = sim::MakeMachine(profile, options.simDir);
        if (!machine) {
            err << "quillon: cannot start the simulated profile '" << profile << "' (profiles: " << ProfileList()
                << ")\n";
            return kExitUsage;
        }
    }
    os::Os& base = machine ? static_cast<os::Os&>(*machine) : os::Current();

    std::unique_ptr<std::FILE, FileCloser> traceFile;
    std::unique_ptr<os::TraceOs> tracer;
    if (!options.traceFile.empty()) {
        traceFile.reset(std::fopen(options.traceFile.c_str(), "w"));
        if (!traceFile) {
            err << "quillon: cannot write the trace file " << options.traceFile << "\n";
            return kExitUsage;
        }
        os::TraceOs::Clock clock;
        if (machine) clock = [m = machine.get()] { return m->NowMicros(); };
        tracer = std::make_unique<os::TraceOs>(base, traceFile.get(), clock);
    }
    os::ScopedInstall installed(tracer ? static_cast<os::Os&>(*tracer) : base);

    std::unique_ptr<LogCallbacks> log;
    if (options.verbose) log = std::make_unique<LogCallbacks>(err);

    Context context{options, out, err};
    for (const Command& command : Commands())
        if (options.command == command.name) return command.run(context);
    return kExitUsage;  // ParseArguments admits table commands only
}

std::string Utf8(const char16_t* text) { return text ? os::Utf8FromUtf16(text) : std::string(); }

std::string Utf8(const std::u16string& text) { return Utf8(text.c_str()); }

std::string ErrorText(std::uint32_t code) { return "error " + std::to_string(code) + ": " + ResultMessage(code); }

Json ErrorJson(std::uint32_t code) {
    return Json::MakeObject().Set("code", code).Set("message", ResultMessage(code));
}

void PrintJson(Context& context, const Json& document) { context.out << document.Dump() << "\n"; }

int Usage(Context& c, const std::string& text) {
    c.err << "quillon: " << text << "\n";
    return kExitUsage;
}

int Failure(Context& c, const std::string& what, std::uint32_t code) {
    if (c.options.json)
        PrintJson(c, Json::MakeObject().Set("error", ErrorJson(code)));
    else
        c.out << what << ": " << ErrorText(code) << "\n";
    return kExitDeviceFailure;
}

OpenedDevice::OpenedDevice(const Options& options) : code_(openDevice(options.vendorId, options.productId)) {}
OpenedDevice::~OpenedDevice() { closeDevice(); }

void Reporter::Value(const char* key, const char* label, const std::string& text) {
    document_.Set(key, text);
    if (!context_.options.json) context_.out << label << ": " << text << "\n";
}

void Reporter::Value(const char* key, const char* label, std::int64_t number) {
    document_.Set(key, number);
    if (!context_.options.json) context_.out << label << ": " << number << "\n";
}

void Reporter::Failure(const char* key, const char* label, std::uint32_t code) {
    failed_ = true;
    document_.Set(key, nullptr);
    errors_.Set(key, ErrorJson(code));
    if (!context_.options.json) context_.out << label << ": " << ErrorText(code) << "\n";
}

void Reporter::List(const char* key, const char* label, Json items, const std::vector<std::string>& lines) {
    document_.Set(key, std::move(items));
    if (context_.options.json) return;
    context_.out << label << ": " << lines.size() << "\n";
    for (const std::string& line : lines) context_.out << "  " << line << "\n";
}

void Reporter::Absent(const char* key, const char* label) {
    document_.Set(key, nullptr);
    if (!context_.options.json) context_.out << label << ": not available\n";
}

void Reporter::OpenFailure(std::uint32_t code) {
    failed_ = openFailed_ = true;
    document_ = Json::MakeObject().Set("error", ErrorJson(code));
    if (!context_.options.json) context_.out << "openDevice: " << ErrorText(code) << "\n";
}

int Reporter::Finish() {
    if (context_.options.json) {
        if (failed_ && !openFailed_) document_.Set("errors", std::move(errors_));
        PrintJson(context_, document_);
    }
    return failed_ ? kExitDeviceFailure : kExitOk;
}

}  // namespace quillon::cli
