// SPDX-License-Identifier: MIT
// list: the HID interfaces of the machine that match a device signature; list --all: every HID
//   interface seen, the row each came closest to and why it did not match, and the ones that
//   could not be opened at all (on Linux: hidraw nodes without access, which the udev rule gives).
// info: the open device's identity through the exports.
#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "base/result_codes.h"
#include "cli/cli.h"
#include "hid/signatures.h"
#include "os/os.h"
#include "quillon/quillon.h"

namespace quillon::cli {
namespace {

// Walks the HID interfaces of the machine, decides which signature row they fit, and prints the
// result; a separate command prints the identity of an open device. Scan turns the enumeration
// into Seen entries and lets MatchRow set their type, which ScanMatchingInterfaces hands on and
// CommandList filters and prints. An entry without a match goes through ClosestRow and Mismatches
// again when it is shown, to find the reasons. The type is the row number in kDeviceSignatures and
// also the index into this table, so the names must keep the order of the rows.
const char* const kClassNames[kDeviceSignatureCount] = {
    "DoDudurEreVoz20562", "DoDudurEreVoz2070x", "DoDudurEreVoz2077x", "DoDudurEreVoz2076x", "DoDudurEreVoz2085x",
    "DoDudurEreVoz2089x", "DoDudurEreVoz2198x", "DoDudurEreVoz2098x", "DoDudurEreVoz20805",
};

// One HID interface as the walk saw it.
struct Seen {
    std::u16string path;
    bool further = false;  // a further interface of the device found before it (same ids)
    const char* failedCall = nullptr;  // the call that kept it from being read, with its error
    std::uint32_t error = 0;
    os::HidAttributes attributes;
    os::HidCaps caps;
    bool hasName = false;
    std::u16string name;  // USB string 41
    // Stays kAnyDeviceType after a failed read too, so failedCall must be tested before this is
    // taken to mean that no row fits.
    DeviceType type = kAnyDeviceType;  // the row it matches, as discovery decides
};

// Which row a HID interface matches, as discovery decides it (first row whose capabilities and
// firmware name fit; the VU20562 id pair of the RU2070v is driven as type 1).
DeviceType MatchRow(const Seen& seen) {
    // The first fitting row wins, so the order of kDeviceSignatures is part of the decision.
    for (int row = 0; row < kDeviceSignatureCount; ++row) {
        const DeviceSignature& s = kDeviceSignatures[row];
        // A missing string 41 is passed as null, which leaves it to the name check whether the row
        // can do without one.
        if (!SignatureCapsMatch(s, seen.caps) ||
            !SignatureNameMatch(s, seen.hasName ? seen.name.c_str() : nullptr, seen.name.size()))
            continue;
        // An interface with ids 0572:1410 that fits row 0 returns 1 here without being compared
        // with row 1.
        if (row == 0 && seen.attributes.vendorId == 0x0572 && seen.attributes.productId == 0x1410) return 1;
        return row;
    }
    return kAnyDeviceType;
}

std::string Hex4(std::uint16_t value) {
    // A 16-bit value takes at most four digits and the terminator, so eight characters are enough:
    // 0x572 becomes "0572".
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

std::string Hex(std::uint16_t value) { return "0x" + Hex4(value); }

// Why the interface does not match one row: one reason per field that differs.
std::vector<std::string> Mismatches(const Seen& seen, const DeviceSignature& row) {
    // Stays empty when no field differs; the number of entries is what ClosestRow compares, so one
    // field must not add two reasons.
    std::vector<std::string> reasons;
    const os::HidCaps& caps = seen.caps;
    // The consumer usage page is accepted for every row beside the row's own, so it gives no
    // reason.
    if (caps.usagePage != row.usagePage && caps.usagePage != kConsumerUsagePage)
        reasons.push_back("usage page " + Hex(caps.usagePage) + ", not " + Hex(row.usagePage) + " or " +
                          Hex(kConsumerUsagePage));
    if (caps.usage != row.usage) reasons.push_back("usage " + Hex(caps.usage) + ", not " + Hex(row.usage));
    // The three report lengths must be equal to the row's, not merely large enough; the table lets
    // one loop compare them.
    const struct { const char* kind; std::uint16_t has, wants; } lengths[] = {
        {"input", caps.inputReportByteLength, row.inputReportLength},
        {"output", caps.outputReportByteLength, row.outputReportLength},
        {"feature", caps.featureReportByteLength, row.featureReportLength},
    };
    for (const auto& l : lengths)
        if (l.has != l.wants)
            reasons.push_back(std::string(l.kind) + " reports of " + std::to_string(l.has) + " bytes, not " +
                              std::to_string(l.wants));
    // The prefix is taken by its stored length, not up to a terminator.
    const std::string prefix = Utf8(std::u16string(row.namePrefix, row.prefixLength));
    // This test and the next exclude each other, so the name adds at most one reason. A missing
    // name counts only where the row requires one.
    if (seen.hasName && !SignatureNameMatch(row, seen.name.c_str(), seen.name.size()))
        reasons.push_back("string 41 \"" + Utf8(seen.name) + "\" does not begin with \"" + prefix + "\"");
    if (!seen.hasName && row.nameRequired) reasons.push_back("no string 41, and the row needs one beginning with \"" + prefix + "\"");
    return reasons;
}

struct Closest {
    int row = 0;
    std::vector<std::string> reasons;
};

// The row with the fewest differences (the first of equals, as discovery tries them).
Closest ClosestRow(const Seen& seen) {
    Closest best;
    for (int row = 0; row < kDeviceSignatureCount; ++row) {
        std::vector<std::string> reasons = Mismatches(seen, kDeviceSignatures[row]);
        // Row 0 is taken unconditionally, because the empty list in best could not be beaten by a
        // smaller one. The strict comparison keeps the earlier row: with 3, 1 and 1 differences
        // the answer is row 1.
        if (row == 0 || reasons.size() < best.reasons.size()) best = {row, std::move(reasons)};
    }
    return best;
}

// A platform error number as words.
std::string SystemErrorText(std::uint32_t error) {
    // Errors outside these four keep their number in the text, so that they can still be looked
    // up.
    switch (error) {
        case os::err::kAccessDenied: return "access denied";
        case os::err::kFileNotFound: return "no such device";
        case os::err::kDeviceNotConnected: return "the device is not connected";
        case os::err::kGenFailure: return "the device does not answer";
        default: return "system error " + std::to_string(error);
    }
}

// Walks the HID device interface class with no access rights, as discovery does, and keeps
// every interface with what was read of it. False when the enumeration itself fails.
bool Scan(std::vector<Seen>* all) {
    os::Os& os = os::Current();
    const os::Guid hid = os.HidD_GetHidGuid();
    os::Handle set = os.SetupDiGetClassDevs(hid);
    // The only early return: there is no set to destroy yet. Later exits leave through the end of
    // the loop.
    if (set == os::kInvalidHandle) return false;
    bool ok = true;
    for (std::uint32_t index = 0;; ++index) {
        os::DeviceInterfaceData data;
        if (!os.SetupDiEnumDeviceInterfaces(set, hid, index, &data)) {
            // The enumeration ends by a failing call, so the error tells a normal end
            // (kNoMoreItems) from a real failure. Entries collected before a failure stay in the
            // list.
            ok = os.GetLastError() == os::err::kNoMoreItems;
            break;
        }
        std::uint32_t required = 0;
        // The call without a buffer is meant to fail with kInsufficientBuffer and give the size
        // needed. Another outcome, or a size below one character, skips the interface without an
        // entry.
        if (os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required) ||
            os.GetLastError() != os::err::kInsufficientBuffer || required < 2)
            continue;
        // The size is in bytes and the string in 16-bit units: 80 bytes make 40 units.
        std::u16string path(required / 2, u'\0');
        if (!os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, &required)) continue;
        // Cuts the string at its first terminator, so that its length no longer includes the
        // unused tail of the buffer.
        path.resize(std::char_traits<char16_t>::length(path.c_str()));

        Seen entry;
        entry.path = path;
        // Must run directly after the failing call, before another platform call can replace the
        // last error.
        auto failed = [&](const char* call) {
            entry.failedCall = call;
            entry.error = os.GetLastError();
        };
        // Asks for no read or write access and shares both, so the walk does not shut out a
        // program that uses the device.
        os::Handle file = os.CreateFile(path.c_str(), os::kAccessNone, os::kShareRead | os::kShareWrite, false);
        if (file == os::kInvalidHandle) {
            failed("open");
            // The entry is kept with its error, which lets list --all name the interface and the
            // denied count include it.
            all->push_back(std::move(entry));
            continue;
        }
        os::Handle preparsed = os::kInvalidHandle;
        // The chain stops at the first failure, so failedCall names the call that broke it, and
        // the preparsed data is freed only where it was obtained.
        if (!os.HidD_GetAttributes(file, &entry.attributes)) {
            failed("HidD_GetAttributes");
        } else if (!os.HidD_GetPreparsedData(file, &preparsed)) {
            failed("HidD_GetPreparsedData");
        } else {
            // The error is recorded before the data is freed, since the freeing could change the
            // last error.
            if (!os.HidP_GetCaps(preparsed, &entry.caps)) failed("HidP_GetCaps");
            os.HidD_FreePreparsedData(preparsed);
        }
        if (!entry.failedCall) {
            char16_t name[128] = {};
            // 254 bytes fill at most 127 of the 128 units, so the zeroed last unit still ends the
            // string. A device without the string is no failure: hasName just stays false.
            entry.hasName = os.HidD_GetIndexedString(file, kFirmwareNameStringIndex, name, 254);
            if (entry.hasName) entry.name = name;
            // Comes last because the decision needs the capabilities, the ids and the name.
            entry.type = MatchRow(entry);
        }
        os.CloseHandle(file);
        all->push_back(std::move(entry));
    }
    os.SetupDiDestroyDeviceInfoList(set);
    return ok;
}

// An id of 0 in the options means no filter. With vendor 0572 and product 0, each product of that
// vendor passes.
bool IdsWanted(const Options& options, const Seen& seen) {
    return (options.vendorId == 0 || seen.attributes.vendorId == options.vendorId) &&
           (options.productId == 0 || seen.attributes.productId == options.productId);
}

// The error number has a meaning only when failedCall is set, hence both tests.
bool Denied(const Seen& seen) { return seen.failedCall && seen.error == os::err::kAccessDenied; }

// What to do about interfaces without access: on Linux the udev rule gives the user at the seat
// its headset's hidraw node.
std::string AccessHint() {
#ifdef _WIN32
    return "another program may hold them, or they need an administrator";
#else
    // Searched in this order, and the first file found is the one named in the hint.
    std::vector<std::string> places = {UdevRulePath(), "/etc/udev/rules.d/70-quillon.rules",
                                       "/usr/lib/udev/rules.d/70-quillon.rules", "/lib/udev/rules.d/70-quillon.rules"};
    for (const std::string& place : places) {
        // With an error code the check does not throw: a place that cannot be examined counts as
        // having no rule.
        std::error_code ec;
        if (std::filesystem::is_regular_file(place, ec))
            return "the udev rule " + place +
                   " gives the user at the seat access to the headset: load it with 'udevadm control --reload && "
                   "udevadm trigger' (or replug the headset); another accessory needs its ids added to it";
    }
    // Reached only when none of the places holds a rule, so the advice is to install one rather
    // than to reload it.
    return std::string("no udev rule gives access to them: install ") + UdevRulePath() +
           " (cmake --install, or a copy of udev/70-quillon.rules into /etc/udev/rules.d), then run 'udevadm "
           "control --reload && udevadm trigger' (or replug the headset)";
#endif
}

Json SeenJson(const Seen& seen) {
    Json item = Json::MakeObject().Set("path", Utf8(seen.path));
    // Must leave first: after a failed call the capabilities, and perhaps the ids, still hold
    // their defaults and would read like real values.
    if (seen.failedCall) {
        return item.Set("error", Json::MakeObject()
                                     .Set("call", seen.failedCall)
                                     .Set("code", seen.error)
                                     .Set("message", SystemErrorText(seen.error)));
    }
    item.Set("vendorId", Hex4(seen.attributes.vendorId))
        .Set("productId", Hex4(seen.attributes.productId))
        .Set("version", Hex4(seen.attributes.versionNumber))
        .Set("usagePage", Hex(seen.caps.usagePage))
        .Set("usage", Hex(seen.caps.usage))
        .Set("inputLength", static_cast<std::uint32_t>(seen.caps.inputReportByteLength))
        .Set("outputLength", static_cast<std::uint32_t>(seen.caps.outputReportByteLength))
        .Set("featureLength", static_cast<std::uint32_t>(seen.caps.featureReportByteLength))
        .Set("name", seen.hasName ? Json(Utf8(seen.name)) : Json(nullptr));
    // kAnyDeviceType is no index into kClassNames, so the class is looked up only behind this
    // test.
    if (seen.type != kAnyDeviceType) return item.Set("type", seen.type).Set("class", kClassNames[seen.type]);
    // Tested before the closest row is sought: the interface belongs to a device already listed,
    // and reasons for a mismatch would mislead.
    if (seen.further) return item.Set("type", nullptr).Set("furtherInterface", true);
    const Closest closest = ClosestRow(seen);
    Json reasons = Json::MakeArray();
    for (const std::string& reason : closest.reasons) reasons.Push(reason);
    return item.Set("type", nullptr)
        .Set("closest", Json::MakeObject()
                            .Set("type", closest.row)
                            .Set("family", DeviceTypeName(static_cast<std::uint32_t>(closest.row)))
                            .Set("reasons", std::move(reasons)));
}

// Takes the cases in the same order as SeenJson: failed, matching, further, closest. A new case
// belongs in both.
void PrintSeen(std::ostream& out, const Options& options, const Seen& seen) {
    out << Utf8(seen.path) << "\n";
    if (seen.failedCall) {
        // "open" is the text Scan records for a failed CreateFile. If it changes there, this falls
        // back to the "read it" wording.
        out << "  cannot " << (std::string(seen.failedCall) == "open" ? std::string("open it") : std::string("read it: ") + seen.failedCall)
            << ": " << SystemErrorText(seen.error) << "\n";
        return;
    }
    out << "  " << Hex4(seen.attributes.vendorId) << ":" << Hex4(seen.attributes.productId) << " version "
        << Hex4(seen.attributes.versionNumber) << ", usage page " << Hex(seen.caps.usagePage) << ", usage "
        << Hex(seen.caps.usage) << ", reports of " << seen.caps.inputReportByteLength << " / "
        << seen.caps.outputReportByteLength << " / " << seen.caps.featureReportByteLength
        << " bytes (input / output / feature), "
        << (seen.hasName ? "string 41 \"" + Utf8(seen.name) + "\"" : std::string("no string 41")) << "\n";
    if (seen.type != kAnyDeviceType) {
        out << "  matches row " << seen.type << " (" << DeviceTypeName(static_cast<std::uint32_t>(seen.type)) << ", "
            << kClassNames[seen.type] << ")";
        // The row still matches, but CommandList leaves the interface out of its matched count,
        // and this note explains the difference.
        if (!IdsWanted(options, seen)) out << ", but not the ids asked for (--vid/--pid)";
        out << "\n";
        return;
    }
    if (seen.further) {
        out << "  a further interface of the device above (the same ids), which discovery opens with it\n";
        return;
    }
    const Closest closest = ClosestRow(seen);
    out << "  no match; closest: row " << closest.row << " (" << DeviceTypeName(static_cast<std::uint32_t>(closest.row))
        << "), which differs in: ";
    // The separator goes before every reason but the first.
    for (std::size_t i = 0; i < closest.reasons.size(); ++i) out << (i ? "; " : "") << closest.reasons[i];
    out << "\n";
}

}  // namespace

// Appends to the caller's list without clearing it and does not apply the --vid/--pid filter. On
// false the matches found before the failure have been added as well, so the list may be partial.
bool ScanMatchingInterfaces(std::vector<FoundInterface>* found) {
    std::vector<Seen> all;
    const bool ok = Scan(&all);
    for (Seen& seen : all)
        if (!seen.failedCall && seen.type != kAnyDeviceType)
            found->push_back({seen.type, seen.attributes, std::move(seen.path), seen.hasName, std::move(seen.name)});
    return ok;
}

int CommandList(Context& context) {
    const auto& args = context.options.arguments;
    const bool all = args.size() == 1 && args[0] == "--all";
    if (!args.empty() && !all) return Usage(context, "list takes no arguments but --all");
    std::vector<Seen> seen;
    const bool ok = Scan(&seen);
    // Holds pointers into seen, which must not grow or be moved from while they are in use.
    std::vector<const Seen*> matched;
    std::size_t denied = 0;
    const Seen* primary = nullptr;  // the device discovery would open
    for (Seen& s : seen) {
        if (s.type != kAnyDeviceType && IdsWanted(context.options, s)) matched.push_back(&s);
        // Counted whatever ids were asked for, because the ids of an interface that did not open
        // are unknown.
        if (Denied(s)) ++denied;
        // Runs before primary can be set in this round, so only interfaces enumerated after the
        // primary one are marked. With a match at index 0, a nonmatching interface of the same ids
        // at index 2 is marked.
        if (primary && !s.failedCall && s.type == kAnyDeviceType && s.attributes.vendorId == primary->attributes.vendorId &&
            s.attributes.productId == primary->attributes.productId)
            s.further = true;
        if (!primary && !matched.empty()) primary = matched.front();
    }

    // The JSON branch returns on its own: a failed enumeration goes into the document, and the
    // access hint is not printed.
    if (context.options.json) {
        Json items = Json::MakeArray();
        if (all) {
            for (const Seen& s : seen) items.Push(SeenJson(s));
        } else {
            for (const Seen* f : matched)
                items.Push(Json::MakeObject()
                               .Set("type", f->type)
                               .Set("class", kClassNames[f->type])
                               .Set("vendorId", Hex4(f->attributes.vendorId))
                               .Set("productId", Hex4(f->attributes.productId))
                               .Set("version", Hex4(f->attributes.versionNumber))
                               .Set("path", Utf8(f->path))
                               .Set("name", f->hasName ? Json(Utf8(f->name)) : Json(nullptr)));
        }
        Json document = Json::MakeObject();
        document.Set(all ? "interfaces" : "devices", std::move(items));
        if (all) document.Set("accessDenied", static_cast<std::uint32_t>(denied));
        // The error stands beside the items found before the failure, so a reader must check for
        // it before taking the list as complete.
        if (!ok) document.Set("error", ErrorJson(kSystemError));
        PrintJson(context, document);
        // An empty list is still a success; only a failed enumeration changes the exit code.
        return ok ? kExitOk : kExitDeviceFailure;
    }

    if (all) {
        for (const Seen& s : seen) PrintSeen(context.out, context.options, s);
        context.out << seen.size() << " HID interface" << (seen.size() == 1 ? "" : "s") << ", " << matched.size()
                    << " matching a device signature" << (context.options.vendorId || context.options.productId ? " and the ids asked for" : "")
                    << "\n";
    } else {
        for (const Seen* f : matched)
            context.out << "type " << f->type << "  " << kClassNames[f->type] << "  " << Hex4(f->attributes.vendorId)
                        << ":" << Hex4(f->attributes.productId) << "  version " << Hex4(f->attributes.versionNumber)
                        << "  " << Utf8(f->path) << "  "
                        << (f->hasName ? Utf8(f->name) : std::string("(no string 41)")) << "\n";
        // After a failed enumeration an empty list proves nothing, so the sentence is held back.
        if (matched.empty() && ok)
            context.out << "no matching HID interface (quillon list --all shows every one and why it does not match)\n";
    }
    // Goes to the error stream, which keeps the list on standard output easy to process.
    if (denied > 0) {
        context.err << "quillon: " << denied << " HID interface" << (denied == 1 ? "" : "s")
                    << " could not be opened (access denied)" << (all ? "" : ", quillon list --all names them") << ": "
                    << AccessHint() << "\n";
    }
    if (!ok) context.err << "quillon: HID enumeration failed: " << ErrorText(kSystemError) << "\n";
    return ok ? kExitOk : kExitDeviceFailure;
}

int CommandInfo(Context& context) {
    if (!context.options.arguments.empty()) return Usage(context, "info takes no arguments");
    Reporter report(context);
    // The readers below take no device argument, so the device must be opened before them and this
    // object must stay in scope while they run.
    OpenedDevice device(context.options);
    if (device.code() != kOk) {
        report.OpenFailure(device.code());
        return report.Finish();
    }

    using Reader = std::uint32_t (*)(quillon_char16*, std::int32_t);
    // The readers share one signature, so a further string needs only a row here.
    const struct { const char* label; const char* key; Reader read; } fields[] = {
        {"Manufacturer", "manufacturer", &ReadManufacturer},
        {"Product", "product", &ReadProductString},
        {"Serial number", "serialNumber", &ReadDeviceSN},
        {"USB version", "usbVersion", &ReadUSBVersion},
        {"Firmware version", "firmwareVersion", &ReadFirmwareVersion},
    };
    for (const auto& field : fields) {
        constexpr std::int32_t kUnits = 128;
        // Zeroed and one unit longer than the reader is told, so the text has a terminator even
        // when all 128 units are filled.
        quillon_char16 buffer[kUnits + 1] = {};
        const std::uint32_t code = field.read(buffer, kUnits);
        if (code != kOk) {
            // One unreadable string does not end the command: its failure is reported and the next
            // field is tried.
            report.Failure(field.key, field.label, code);
            continue;
        }
        std::u16string text;
        for (int i = 0; i < kUnits && buffer[i]; ++i) text.push_back(static_cast<char16_t>(buffer[i]));
        report.Value(field.key, field.label, Utf8(text));
    }
    InfoDeviceStrings(report);
    InfoEepromDevice(report);
    InfoAttachedChip(report);
    return report.Finish();
}

}  // namespace quillon::cli
