// SPDX-License-Identifier: MIT
// list: the HID interfaces of the machine that match a device signature.
// info: the open device's identity through the exports.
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

const char* const kClassNames[kDeviceSignatureCount] = {
    "DoDudurEreVoz20562", "DoDudurEreVoz2070x", "DoDudurEreVoz2077x", "DoDudurEreVoz2076x", "DoDudurEreVoz2085x",
    "DoDudurEreVoz2089x", "DoDudurEreVoz2198x", "DoDudurEreVoz2098x", "DoDudurEreVoz20805",
};

struct Found {
    DeviceType type = kAnyDeviceType;
    os::HidAttributes attributes;
    std::u16string path;
    bool hasName = false;
    std::u16string name;  // USB string 41
};

// Which row a HID interface matches, as discovery decides it (first row whose capabilities and
// firmware name fit; the VU20562 id pair of the RU2070v is driven as type 1).
DeviceType MatchRow(const os::HidCaps& caps, const os::HidAttributes& attributes, bool hasName,
                    const std::u16string& name) {
    for (int row = 0; row < kDeviceSignatureCount; ++row) {
        const DeviceSignature& s = kDeviceSignatures[row];
        if (!SignatureCapsMatch(s, caps) || !SignatureNameMatch(s, hasName ? name.c_str() : nullptr, name.size()))
            continue;
        if (row == 0 && attributes.vendorId == 0x0572 && attributes.productId == 0x1410) return 1;
        return row;
    }
    return kAnyDeviceType;
}

// Walks the HID device interface class with no access rights, as discovery does. False when
// the enumeration itself fails.
bool Scan(std::vector<Found>* found) {
    os::Os& os = os::Current();
    const os::Guid hid = os.HidD_GetHidGuid();
    os::Handle set = os.SetupDiGetClassDevs(hid);
    if (set == os::kInvalidHandle) return false;
    bool ok = true;
    for (std::uint32_t index = 0;; ++index) {
        os::DeviceInterfaceData data;
        if (!os.SetupDiEnumDeviceInterfaces(set, hid, index, &data)) {
            ok = os.GetLastError() == os::err::kNoMoreItems;
            break;
        }
        std::uint32_t required = 0;
        if (os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required) ||
            os.GetLastError() != os::err::kInsufficientBuffer || required < 2)
            continue;
        std::u16string path(required / 2, u'\0');
        if (!os.SetupDiGetDeviceInterfaceDetail(set, data, path.data(), required, &required)) continue;
        path.resize(std::char_traits<char16_t>::length(path.c_str()));

        os::Handle file = os.CreateFile(path.c_str(), os::kAccessNone, os::kShareRead | os::kShareWrite, false);
        if (file == os::kInvalidHandle) continue;
        Found entry;
        entry.path = path;
        os::HidCaps caps;
        os::Handle preparsed = os::kInvalidHandle;
        bool usable = os.HidD_GetAttributes(file, &entry.attributes) && os.HidD_GetPreparsedData(file, &preparsed);
        if (usable) {
            usable = os.HidP_GetCaps(preparsed, &caps);
            os.HidD_FreePreparsedData(preparsed);
        }
        if (usable) {
            char16_t name[128] = {};
            entry.hasName = os.HidD_GetIndexedString(file, kFirmwareNameStringIndex, name, 254);
            if (entry.hasName) entry.name = name;
            entry.type = MatchRow(caps, entry.attributes, entry.hasName, entry.name);
            if (entry.type != kAnyDeviceType) found->push_back(std::move(entry));
        }
        os.CloseHandle(file);
    }
    os.SetupDiDestroyDeviceInfoList(set);
    return ok;
}

std::string Hex4(std::uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(value));
    return text;
}

}  // namespace

int CommandList(Context& context) {
    if (!context.options.arguments.empty()) return Usage(context, "list takes no arguments");
    std::vector<Found> all;
    const bool ok = Scan(&all);
    std::vector<Found> shown;
    for (Found& f : all)
        if ((context.options.vendorId == 0 || f.attributes.vendorId == context.options.vendorId) &&
            (context.options.productId == 0 || f.attributes.productId == context.options.productId))
            shown.push_back(std::move(f));

    if (context.options.json) {
        Json devices = Json::MakeArray();
        for (const Found& f : shown)
            devices.Push(Json::MakeObject()
                             .Set("type", f.type)
                             .Set("class", kClassNames[f.type])
                             .Set("vendorId", Hex4(f.attributes.vendorId))
                             .Set("productId", Hex4(f.attributes.productId))
                             .Set("version", Hex4(f.attributes.versionNumber))
                             .Set("path", Utf8(f.path))
                             .Set("name", f.hasName ? Json(Utf8(f.name)) : Json(nullptr)));
        Json document = Json::MakeObject();
        document.Set("devices", std::move(devices));
        if (!ok) document.Set("error", ErrorJson(kSystemError));
        PrintJson(context, document);
    } else {
        for (const Found& f : shown)
            context.out << "type " << f.type << "  " << kClassNames[f.type] << "  " << Hex4(f.attributes.vendorId)
                        << ":" << Hex4(f.attributes.productId) << "  version " << Hex4(f.attributes.versionNumber)
                        << "  " << Utf8(f.path) << "  " << (f.hasName ? Utf8(f.name) : std::string("(no string 41)"))
                        << "\n";
        if (shown.empty() && ok) context.out << "no matching HID interface\n";
        if (!ok) context.err << "quillon: HID enumeration failed: " << ErrorText(kSystemError) << "\n";
    }
    return ok ? kExitOk : kExitDeviceFailure;
}

int CommandInfo(Context& context) {
    if (!context.options.arguments.empty()) return Usage(context, "info takes no arguments");
    Reporter report(context);
    OpenedDevice device(context.options);
    if (device.code() != kOk) {
        report.OpenFailure(device.code());
        return report.Finish();
    }

    using Reader = std::uint32_t (*)(quillon_char16*, std::int32_t);
    const struct { const char* label; const char* key; Reader read; } fields[] = {
        {"Manufacturer", "manufacturer", &ReadManufacturer},
        {"Product", "product", &ReadProductString},
        {"Serial number", "serialNumber", &ReadDeviceSN},
        {"USB version", "usbVersion", &ReadUSBVersion},
        {"Firmware version", "firmwareVersion", &ReadFirmwareVersion},
    };
    for (const auto& field : fields) {
        constexpr std::int32_t kUnits = 128;
        quillon_char16 buffer[kUnits + 1] = {};
        const std::uint32_t code = field.read(buffer, kUnits);
        if (code != kOk) {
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
