// SPDX-License-Identifier: MIT
// Start-up of the tool: the platform backend (native or simulated, optionally traced), the log
// callbacks, then the command.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

#include "base/result_codes.h"
#include "cli/cli.h"
#include "firmware/upgrade.h"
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

// The tool's output streams are written from more than one thread (the library's log lines from an
// upgrade's worker beside the progress bar, the station beside its signals' watcher): every write
// goes to the stream underneath under one lock, so that a line written in one piece arrives whole.
class SharedStreambuf final : public std::streambuf {
public:
    SharedStreambuf(std::ostream& to, std::mutex& lock) : to_(*to.rdbuf()), lock_(lock) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize n) override {
        std::lock_guard hold(lock_);
        return to_.sputn(text, n);
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        std::lock_guard hold(lock_);
        return to_.sputc(traits_type::to_char_type(c));
    }
    int sync() override {
        std::lock_guard hold(lock_);
        return to_.pubsync();
    }

private:
    std::streambuf& to_;
    std::mutex& lock_;
};

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file) std::fclose(file);
    }
};

// Read by the watcher thread: a lock-free atomic, which a signal handler may also store to.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);
extern "C" void OnStopSignal(int signal) { g_stopSignal.store(signal); }

// SIGINT or SIGTERM while the simulated machine runs: its devices lose power at once, as a
// headset does when the machine under it is switched off, so a command mid-upgrade ends on its
// own error and the device keeps what it had received; the state is then saved as usual. The
// handler only notes the signal (nothing else is safe there); a watcher thread that looks every
// 5 ms cuts the power. The end of the command wakes the watcher at once, so the process ends
// when its work does.
class PowerCutOnSignal {
public:
    explicit PowerCutOnSignal(sim::Machine& machine) : machine_(machine) {
        g_stopSignal.store(0);
        previousInt_ = std::signal(SIGINT, &OnStopSignal);
        previousTerm_ = std::signal(SIGTERM, &OnStopSignal);
        watcher_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            while (!done_) {
                if (g_stopSignal.load() != 0) {
                    machine_.CutPower();
                    return;
                }
                wake_.wait_for(lock, std::chrono::milliseconds(5));
            }
        });
    }
    ~PowerCutOnSignal() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_one();
        watcher_.join();
        std::signal(SIGINT, previousInt_);
        std::signal(SIGTERM, previousTerm_);
    }
    PowerCutOnSignal(const PowerCutOnSignal&) = delete;
    PowerCutOnSignal& operator=(const PowerCutOnSignal&) = delete;
    int signal() const { return g_stopSignal.load(); }

private:
    sim::Machine& machine_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;
    void (*previousInt_)(int) = SIG_DFL;
    void (*previousTerm_)(int) = SIG_DFL;
};

// What a file's status says about using it as a regular file; empty when it is one.
std::string FileProblem(const std::string& path, const char* verb, bool mustExist) {
    const std::string head = std::string("cannot ") + verb + " " + path + ": ";
    if (path.empty()) return head + "no file name";
    const std::u16string wide = os::Utf16FromUtf8(path.data(), path.size());
    if (os::Utf8FromUtf16(wide.c_str()) != path) return head + "the name is not valid UTF-8";
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    switch (status.type()) {
        case std::filesystem::file_type::regular: return {};
        case std::filesystem::file_type::not_found: return mustExist ? head + "no such file" : std::string();
        case std::filesystem::file_type::directory: return head + "it is a folder";
        case std::filesystem::file_type::none: return head + ec.message();
        default: return head + "not a regular file";
    }
}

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
        err << "quillon: " << error << "\nTry 'quillon --help'.\n";
        return kExitUsage;
    }
    const Options& options = *parsed;
    if (options.help) {
        const Command* command = FindCommand(options.command);
        out << (command ? CommandHelpText(*command) : UsageText());
        return kExitOk;
    }
    if (options.version) {
        // The tool's own version and that of the library it runs on (the same file when linked
        // statically; another one when a shared library is found first).
        if (options.json)
            out << Json::MakeObject().Set("tool", QUILLON_VERSION_STRING).Set("library", QuillonGetVersion()).Dump()
                << "\n";
        else
            out << "quillon " << QUILLON_VERSION_STRING << "\nlibrary " << QuillonGetVersion() << "\n";
        return kExitOk;
    }

    // Declared in the order of their lifetimes: the trace file outlives the machine, which
    // outlives the tracer and its installation; the device is closed before any of them goes.
    // A trace that cannot be opened stops the command before the machine takes its state folder.
    std::unique_ptr<std::FILE, FileCloser> traceFile;
    if (!options.traceFile.empty()) {
        std::string problem = OutputFileProblem(options.traceFile);
        if (problem.empty()) {
            traceFile.reset(std::fopen(options.traceFile.c_str(), "w"));
            if (!traceFile) problem = "cannot write " + options.traceFile + ": " + std::strerror(errno);
        }
        if (!problem.empty()) {
            err << "quillon: trace: " << problem << "\n";
            return kExitFileFailure;
        }
    }

    std::unique_ptr<sim::Machine> machine;
    if (options.sim) {
        const std::string profile = options.simProfile.empty() ? sim::kDefaultProfile : options.simProfile;
        sim::StateProblem problem;
        machine = sim::MakeMachine(profile, options.simDir, &problem, std::chrono::milliseconds(options.simWaitMs));
        if (!machine && !problem.empty()) {
            err << "quillon: " << problem << "\n";
            return kExitFileFailure;
        }
        if (!machine) {
            err << "quillon: cannot start the simulated profile '" << profile << "' (profiles: " << ProfileList()
                << ")\n";
            return kExitUsage;
        }
#ifndef _WIN32
        // The simulated devices' paths in this platform's form, as list and the trace show them.
        machine->UseHidrawPaths();
#endif
    }
    std::unique_ptr<PowerCutOnSignal> powerCut;
    if (machine) powerCut = std::make_unique<PowerCutOnSignal>(*machine);
    os::Os& base = machine ? static_cast<os::Os&>(*machine) : os::Current();

    int status = kExitUsage;
    {
        std::unique_ptr<os::TraceOs> tracer;
        if (traceFile) {
            os::TraceOs::Clock clock;
            if (machine) clock = [m = machine.get()] { return m->NowMicros(); };
            tracer = std::make_unique<os::TraceOs>(base, traceFile.get(), clock);
        }
        os::ScopedInstall installed(tracer ? static_cast<os::Os&>(*tracer) : base);
        std::mutex streams;
        SharedStreambuf sharedOut(out, streams), sharedErr(err, streams);
        std::ostream toOut(&sharedOut), toErr(&sharedErr);
        std::unique_ptr<LogCallbacks> log;
        if (options.verbose) log = std::make_unique<LogCallbacks>(toErr);
        Context context{options, toOut, toErr};
        status = FindCommand(options.command)->run(context);  // ParseArguments admits table commands only
    }

    // A trace with lines missing is no trace: the command fails.
    if (traceFile && (std::fflush(traceFile.get()) != 0 || std::ferror(traceFile.get()) != 0 ||
                      std::fclose(traceFile.release()) != 0)) {
        err << "quillon: trace: cannot write " << options.traceFile << ": " << std::strerror(errno) << "\n";
        status = kExitFileFailure;
    }
    if (machine && !options.simDir.empty()) {
        const sim::StateProblem problem = machine->SaveState();
        if (!problem.empty()) {
            err << "quillon: the simulated state was not saved: " << problem << "\n";
            status = kExitFileFailure;
        }
    }
    if (powerCut && powerCut->signal() != 0) {
        err << "quillon: stopped by signal " << powerCut->signal() << ": the simulated devices lost power\n";
        status = 128 + powerCut->signal();
    }
    return status;
}

std::string InputFileProblem(const std::string& path) { return FileProblem(path, "read", true); }

std::string OutputFileProblem(const std::string& path) { return FileProblem(path, "write", false); }

std::string Utf8(const char16_t* text) { return text ? os::Utf8FromUtf16(text) : std::string(); }

std::u16string WidePath(const std::string& path) { return NarrowPathToWide(path.c_str()); }

std::string Utf8(const std::u16string& text) { return Utf8(text.c_str()); }

std::string ErrorText(std::uint32_t code) { return "error " + std::to_string(code) + ": " + ResultMessage(code); }

Json ErrorJson(std::uint32_t code) {
    return Json::MakeObject().Set("code", code).Set("message", ResultMessage(code));
}

void PrintJson(Context& context, const Json& document) { context.out << document.Dump() << "\n"; }

int Usage(Context& c, const std::string& text) {
    // A synopsis stands as it is; any other text is the tool's own complaint.
    c.err << (text.rfind("usage: ", 0) == 0 ? "" : "quillon: ") << text << "\nTry 'quillon " << c.options.command
          << " --help'.\n";
    return kExitUsage;
}

void NotFoundHint(Context& c, std::uint32_t code) {
    if (code == kDeviceNotFound)
        c.err << "quillon list --all shows every HID interface seen and why none matched\n";
}

int Failure(Context& c, const std::string& what, std::uint32_t code) {
    if (c.options.json) {
        PrintJson(c, Json::MakeObject().Set("error", ErrorJson(code)));
    } else {
        c.err << what << ": " << ErrorText(code) << "\n";
        if (what == "openDevice") NotFoundHint(c, code);
    }
    return kExitDeviceFailure;
}

bool ParseNumber(const std::string& text, std::uint64_t limit, std::uint32_t* value) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) return false;
    std::uint64_t v = 0;
    for (char ch : digits) {
        int d = ch >= '0' && ch <= '9' ? ch - '0' : -1;
        if (hex && ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        if (hex && ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<std::uint64_t>(d);
        if (v > limit || v > 0xFFFFFFFFu) return false;  // checked at every digit: nothing wraps
    }
    *value = static_cast<std::uint32_t>(v);
    return true;
}

bool ParseSwitch(const std::string& text, std::uint32_t* value) {
    if (text == "on" || text == "1") *value = 1;
    else if (text == "off" || text == "0") *value = 0;
    else return false;
    return true;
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
    if (!context_.options.json) context_.err << label << ": " << ErrorText(code) << "\n";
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
    if (!context_.options.json) {
        context_.err << "openDevice: " << ErrorText(code) << "\n";
        NotFoundHint(context_, code);
    }
}

int Reporter::Finish() {
    if (context_.options.json) {
        if (failed_ && !openFailed_) document_.Set("errors", std::move(errors_));
        PrintJson(context_, document_);
    }
    return failed_ ? kExitDeviceFailure : kExitOk;
}

}  // namespace quillon::cli
