// SPDX-License-Identifier: MIT
// get / set: the audio features; reset; serial: the serial numbers; listen: unsolicited input
// reports; and the device strings that `info` adds.
//
// Setters go through the exports. An export getter answers 0 for a failure as well as for the
// value 0, so `get` asks the open device's operation and can show the failure.
#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "api/open_device.h"
#include "base/result_codes.h"
#include "cli/cli.h"
#include "hid/device.h"
#include "hid/input_reader.h"
#include "quillon/quillon.h"

namespace quillon::cli {
namespace {

struct Feature {
    const char* name;
    ResultCode (*get)(IDoDudurEreVoz&, std::int32_t*);
    std::uint32_t (*set)(std::uint32_t);
    bool onOff;  // a switch: on/off (or 1/0), shown as on or off
};

const Feature kFeatures[] = {
    {"anc", [](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetANC(v); }, [](std::uint32_t v) { return SetANC(v); },
     false},
    {"eq", [](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetEQProfile(v); },
     [](std::uint32_t v) { return SetEQProfile(v); }, false},
    {"sidetone", [](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetSideTone(v); },
     [](std::uint32_t v) { return SetSideTone(v); }, true},
    {"voice-prompt", [](IDoDudurEreVoz& d, std::int32_t* v) { return d.GetVoicePrompt(v); },
     [](std::uint32_t v) { return SetVoicePrompt(v); }, true},
    {"anc-status", nullptr, [](std::uint32_t v) { return SetANCStatus(static_cast<std::int32_t>(v)); }, true},
    {"af-status", nullptr, [](std::uint32_t v) { return SetAFStatus(static_cast<std::int32_t>(v)); }, true},
};

// The result points into the static table, so it stays valid and nobody frees it. Null means an
// unknown name.
const Feature* FindFeature(const std::string& name) {
    for (const Feature& f : kFeatures)
        if (name == f.name) return &f;
    return nullptr;
}

// --- listen -----------------------------------------------------------------------------------

// Reports arrive on the reader thread; the command's thread prints them.
struct Mailbox {
    // Held for every access to `reports`, since OnReport and CommandListen touch it from different
    // threads.
    std::mutex lock;
    std::vector<std::vector<std::uint8_t>> reports;  // id first
};

// OnReport is given no context argument, so both threads reach the mailbox through this function.
// The language makes the first initialisation of a local static thread-safe.
Mailbox& TheMailbox() {
    static Mailbox mailbox;
    return mailbox;
}

void OnReport(std::uint8_t id, const std::uint8_t* data, std::uint32_t length, std::uint8_t) {
    std::vector<std::uint8_t> report{id};
    // `length` counts the report id, but `data` starts after it. A length of 4 therefore means
    // three data bytes, and a length of 0 or 1 stores the id alone without reading `data`.
    if (length > 1) report.insert(report.end(), data, data + (length - 1));
    Mailbox& m = TheMailbox();
    // The copy is complete before the lock is taken, so the lock covers just the move into the
    // list. The copy is needed because the report is printed after this callback has returned.
    std::lock_guard<std::mutex> hold(m.lock);
    m.reports.push_back(std::move(report));
}

// Starting at `from` lets the caller leave out the id in front: the bytes 05 0a ff from 1 with a
// blank give "0a ff". A report with nothing but an id gives an empty string.
std::string Hex(const std::vector<std::uint8_t>& bytes, std::size_t from, const char* separator) {
    std::string text;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        char byte[4];
        std::snprintf(byte, sizeof byte, "%02x", bytes[i]);
        if (i > from) text += separator;
        text += byte;
    }
    return text;
}

}  // namespace

int CommandGet(Context& c) {
    const auto& args = c.options.arguments;
    const Feature* f = args.size() == 1 ? FindFeature(args[0]) : nullptr;
    if (f == nullptr || f->get == nullptr) return Usage(c, "get takes one of: anc, eq, sidetone, voice-prompt");
    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    IDoDudurEreVoz* device = CurrentDevice();
    if (device == nullptr) return Failure(c, f->name, kDeviceNotFound);
    std::int32_t value = 0;
    const ResultCode rc = f->get(*device, &value);
    if (rc != kOk) return Failure(c, f->name, rc);
    if (c.options.json)
        PrintJson(c, Json::MakeObject().Set(f->name, static_cast<std::int64_t>(value)));
    else if (f->onOff && (value == 0 || value == 1))
        c.out << f->name << ": " << (value ? "on" : "off") << "\n";
    else
        c.out << f->name << ": " << value << "\n";
    return kExitOk;
}

std::string ParseFeatureSetting(const std::string& feature, const std::string& value, FeatureSetting* setting) {
    const Feature* f = FindFeature(feature);
    if (f == nullptr) return "unknown feature " + feature;
    std::uint32_t number = 0;
    if (f->onOff ? !ParseSwitch(value, &number) : !ParseNumber(value, 0xFFFFFFFFu, &number))
        return feature + (f->onOff ? " takes on or off (or 1 or 0)" : " takes a number (decimal or 0x-hexadecimal)");
    *setting = FeatureSetting{feature, value, number, f->set};
    return {};
}

int CommandSet(Context& c) {
    const auto& args = c.options.arguments;
    const Feature* f = args.size() == 2 ? FindFeature(args[0]) : nullptr;
    if (f == nullptr)
        return Usage(c, "set takes a feature and a value: anc 0..2, eq 0..15, sidetone on|off, voice-prompt on|off, "
                        "anc-status on|off, af-status on|off");
    FeatureSetting setting;
    if (const std::string problem = ParseFeatureSetting(args[0], args[1], &setting); !problem.empty())
        return Usage(c, "set " + problem);
    const std::uint32_t value = setting.number;
    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    const std::uint32_t rc = f->set(value);
    if (rc != kOk) return Failure(c, f->name, rc);
    if (c.options.json)
        PrintJson(c, Json::MakeObject().Set(f->name, value));
    else
        c.out << f->name << " set to " << (f->onOff ? (value ? "on" : "off") : std::to_string(value)) << "\n";
    return kExitOk;
}

int CommandReset(Context& c) {
    if (!c.options.arguments.empty()) return Usage(c, "reset takes no arguments");
    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    const std::uint32_t rc = ResetDevice();
    if (rc != kOk) return Failure(c, "reset", rc);
    if (c.options.json)
        PrintJson(c, Json::MakeObject().Set("reset", true));
    else
        c.out << "device reset\n";
    return kExitOk;
}

int CommandVendorMode(Context& c) {
    const auto& args = c.options.arguments;
    // The comparison is with the exact strings, so "01" or "on" is refused and the conversion
    // below has just two cases.
    if (args.size() != 1 || (args[0] != "0" && args[0] != "1")) return Usage(c, "vendor-mode takes 0 or 1");
    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    IDoDudurEreVoz* device = CurrentDevice();
    if (device == nullptr) return Failure(c, "vendor-mode", kDeviceNotFound);
    const std::uint8_t mode = args[0] == "1" ? 1 : 0;
    const ResultCode rc = device->SetVendorMode(mode);
    if (rc != kOk) return Failure(c, "vendor-mode", rc);
    if (c.options.json)
        PrintJson(c, Json::MakeObject().Set("vendorMode", static_cast<int>(mode)));
    else
        c.out << "vendor mode " << (mode ? "on" : "off") << "\n";
    return kExitOk;
}

// The USB serial number (what the host sees) and the one the firmware stores.
int CommandSerial(Context& c) {
    const auto& args = c.options.arguments;
    const bool setting = args.size() == 2 && args[0] == "set";
    if (!args.empty() && !setting) return Usage(c, "serial takes no arguments or: set TEXT");
    std::u16string text;
    if (setting) {
        for (char ch : args[1]) {
            if (static_cast<unsigned char>(ch) >= 0x80) return Usage(c, "serial set takes ASCII text");
            text.push_back(static_cast<char16_t>(ch));
        }
    }
    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    IDoDudurEreVoz* device = CurrentDevice();
    if (device == nullptr) return Failure(c, "serial", kDeviceNotFound);

    if (setting) {
        // The headset takes the text's byte count; the EEPROM families the length of the whole
        // string descriptor (its two header bytes included).
        const bool headset = CurrentInterfaceRecord().deviceType == kDeviceTypeVA20805;
        const std::uint32_t length = static_cast<std::uint32_t>(text.size() * 2 + (headset ? 0 : 2));
        const ResultCode rc = device->WriteSerialNumber(text.c_str(), length, nullptr, 0);
        if (rc != kOk) return Failure(c, "serial", rc);
        if (c.options.json)
            PrintJson(c, Json::MakeObject().Set("storedSerialNumber", args[1]));
        else
            c.out << "Stored serial number set to " << args[1] << "\n";
        return kExitOk;
    }

    constexpr std::int32_t kUnits = 128;
    quillon_char16 usb[kUnits + 1] = {};
    const std::uint32_t usbCode = ReadDeviceSN(usb, kUnits);
    std::u16string usbText;
    for (int i = 0; i < kUnits && usb[i]; ++i) usbText.push_back(static_cast<char16_t>(usb[i]));
    char16_t stored[kUnits + 1] = {};
    const ResultCode storedCode = device->ReadSerialNumber(stored, kUnits, 0);

    if (c.options.json) {
        Json document = Json::MakeObject();
        document.Set("usbSerialNumber", usbCode == kOk ? Json(Utf8(usbText)) : Json(ErrorJson(usbCode)));
        document.Set("storedSerialNumber", storedCode == kOk ? Json(Utf8(stored)) : Json(ErrorJson(storedCode)));
        PrintJson(c, document);
    } else {
        (usbCode == kOk ? c.out : c.err) << "USB serial number: " << (usbCode == kOk ? Utf8(usbText) : ErrorText(usbCode)) << "\n";
        (storedCode == kOk ? c.out : c.err) << "Stored serial number: "
                                            << (storedCode == kOk ? Utf8(stored) : ErrorText(storedCode)) << "\n";
    }
    return usbCode == kOk && storedCode == kOk ? kExitOk : kExitDeviceFailure;
}

// Prints the reports of the device's event collection until N seconds have passed (or, with
// --count, that many reports have come).
int CommandListen(Context& c) {
    const auto& args = c.options.arguments;
    std::uint32_t seconds = 10, count = 0;
    for (std::size_t i = 0; i < args.size(); i += 2) {  // option, value
        std::uint32_t* target = args[i] == "--seconds" ? &seconds : args[i] == "--count" ? &count : nullptr;
        if (target == nullptr || i + 1 >= args.size() || !ParseNumber(args[i + 1], 86400, target))
            return Usage(c, "listen takes --seconds N and --count N");
    }
    OpenedDevice opened(c.options);
    if (opened.code() != kOk) return Failure(c, "openDevice", opened.code());
    IDoDudurEreVoz* device = CurrentDevice();
    if (device == nullptr) return Failure(c, "listen", kDeviceNotFound);
    {
        std::lock_guard<std::mutex> hold(TheMailbox().lock);
        TheMailbox().reports.clear();
    }
    const ResultCode rc = device->StartDefaultInputReportReader(&OnReport);
    if (rc != kOk) return Failure(c, "listen", rc);

    Json reports = Json::MakeArray();
    std::uint32_t printed = 0;
    auto drain = [&] {
        std::vector<std::vector<std::uint8_t>> batch;
        {
            std::lock_guard<std::mutex> hold(TheMailbox().lock);
            batch.swap(TheMailbox().reports);
        }
        for (const auto& r : batch) {
            if (count != 0 && printed >= count) break;
            ++printed;
            if (c.options.json)
                reports.Push(Json::MakeObject().Set("id", static_cast<int>(r[0])).Set("data", Hex(r, 1, "")));
            else
                c.out << "report " << static_cast<int>(r[0]) << ": " << Hex(r, 1, " ") << std::endl;
        }
    };
    // The reader ends by itself when the device leaves (unplugged, or its power cut): so does listen.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end && (count == 0 || printed < count) && RunningInputReaders() > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        drain();
    }
    device->StopInputReportReader();
    drain();
    if (c.options.json) PrintJson(c, Json::MakeObject().Set("reports", std::move(reports)));
    return kExitOk;
}

void InfoDeviceStrings(Reporter& report) {
    IDoDudurEreVoz* device = CurrentDevice();
    if (device == nullptr) return;
    using Text = ResultCode (*)(IDoDudurEreVoz&, char*, std::uint32_t);
    // Each row pairs a label and a JSON key with the device call that fills a text buffer; adding
    // an item takes one more row.
    const struct { const char* label; const char* key; Text read; } fields[] = {
        {"Chip code", "chipCode", [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetChipCodeString(b, s); }},
        {"Firmware version (short)", "firmwareVersionShort",
         [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetFirmwareVersionShortString(b, s); }},
        {"Tahiti firmware version", "tahitiFirmwareVersion",
         [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetTahitiFirmwareVersionString(b, s); }},
        {"Tahiti build", "tahitiBuild",
         [](IDoDudurEreVoz& d, char* b, std::uint32_t s) { return d.DeviceGetTahitiBuildString(b, s); }},
    };
    for (const auto& field : fields) {
        char text[128] = {};
        // The buffer is new and zeroed for every field, so no text of the previous field can show
        // through, and the size passed leaves a byte for the terminator.
        const ResultCode rc = field.read(*device, text, sizeof text - 1);
        // A family without the item says so with one of these; that is not a failure.
        const bool absent = rc == kNotImplemented || rc == kInvalidInterface || rc == kInvalidOperation;
        // One failed field doesn't end the loop; the rest are still read and reported.
        if (rc == kOk)
            report.Value(field.key, field.label, std::string(text));
        else if (absent)
            report.Absent(field.key, field.label);
        else
            report.Failure(field.key, field.label, rc);
    }
}

}  // namespace quillon::cli
