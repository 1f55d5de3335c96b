// SPDX-License-Identifier: MIT
// The VA20805's unsolicited input reports: starting and stopping the reader thread (operations
// 84 to 86) and finding the device's further HID collection to read.
#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "hid/input_reader.h"
#include "cape/va20805.h"

namespace quillon {

namespace {

constexpr std::uint32_t kTrace = LOG_CON;                                 // 4
constexpr std::uint32_t kFailure = LOG_CON | LOG_ERROR | LOG_KEEP_ERROR;  // 7

constexpr std::uint32_t kDefaultReaderIndex = 1;
constexpr std::uint8_t kDefaultReportId = 2;

// One member's query handle and preparsed data, released whichever way the member is left.
struct MemberHandles {
    os::Os& os;
    os::Handle query = os::kInvalidHandle;
    os::Handle preparsed = os::kInvalidHandle;
    ~MemberHandles() {
        if (preparsed != os::kInvalidHandle) os.HidD_FreePreparsedData(preparsed);
        if (query != os::kInvalidHandle) os.CloseHandle(query);
    }
};

// Members whose enumeration fails (other than past the last one) before the search gives up.
constexpr std::uint32_t kMaxEnumerationErrors = 16;

// Opens a further collection for reports, overlapped like every report handle, into `record`.
// False when it cannot be read, with nothing left open: the system keeps keyboard and mouse
// collections to itself, and such a collection is no use to a reader.
bool OpenFurtherReportHandles(os::Os& os, const char16_t* path, HidInterfaceInfo& record) {
    const std::uint32_t share = os::kShareRead | os::kShareWrite;
    LogMessage(kTrace, "CreateEvent()");
    record.event = os.CreateEvent(true, true);
    if (record.event == os::kInvalidHandle) LogMessage(kFailure, "CreateEvent");
    LogMessage(kTrace, "CreateFile(WriteReport)");
    record.writeHandle = os.CreateFile(path, os::kGenericWrite, share, true);
    if (record.writeHandle == os::kInvalidHandle) LogMessage(kFailure, "CreateFile(WriteReport)");
    LogMessage(kTrace, "CreateFile(ReadReport)");
    record.readHandle = os.CreateFile(path, os::kGenericRead, share, true);
    if (record.readHandle != os::kInvalidHandle) return true;
    LogMessage(kFailure, "CreateFile(ReadReport)");
    for (os::Handle* h : {&record.writeHandle, &record.event}) {
        if (*h != os::kInvalidHandle) os.CloseHandle(*h);
        *h = os::kInvalidHandle;
    }
    return false;
}

}  // namespace

ResultCode DoDudurEreVoz20805::StartInputReportReader(std::uint32_t index, std::uint8_t reportId,
                                                      InputReportCallback callback) {
    // Six records at most: a larger index would read past them.
    if (index >= static_cast<std::uint32_t>(kMaxInterfaces)) return kInvalidParameter;
    auto present = [this](std::uint32_t i) {
        return static_cast<std::int32_t>(i) < interfaceCount && interfaces[i].deviceType != kAnyDeviceType;
    };
    ResultCode found = kOk;
    if (!present(index)) found = FindAdditionalHIDInterface();
    if (RegisterInputReportCallback(reportId, callback) != kOk) return kInvalidParameter;
    if (found != kOk) return found;

    // One reader per object: a second start replaces the first instead of leaving it running
    // on handles nobody would stop.
    if (readerThread != os::kInvalidHandle) StopInputReportReader();

    HidInterfaceInfo record;
    if (GetInterfaceInfo(static_cast<std::int32_t>(present(index) ? index : 0), &record) != kOk)
        record = HidInterfaceInfo{};  // refused by the reader: nothing to read
    return StartInputReader(record, &readerThread, &readerThreadId);
}

ResultCode DoDudurEreVoz20805::StartDefaultInputReportReader(InputReportCallback callback) {
    return StartInputReportReader(kDefaultReaderIndex, kDefaultReportId, callback);
}

ResultCode DoDudurEreVoz20805::StopInputReportReader() {
    if (readerThread != os::kInvalidHandle) {
        StopInputReader(readerThread);
        readerThread = os::kInvalidHandle;
        readerThreadId = 0;
    }
    return kOk;
}

ResultCode DoDudurEreVoz20805::FindAdditionalHIDInterface() {
    os::Os& os = os::Current();
    LogMessage(kTrace, "FindAdditionalHIDInterface()");
    const os::Guid guid = os.HidD_GetHidGuid();
    LogMessage(kTrace, "SetupDiGetClassDevs()");
    const os::Handle set = os.SetupDiGetClassDevs(guid);
    if (set == os::kInvalidHandle) {
        LogMessage(kFailure, "SetupDiGetClassDevs");
        return kSystemError;
    }
    struct SetCloser {
        os::Os& os;
        os::Handle set;
        ~SetCloser() { os.SetupDiDestroyDeviceInfoList(set); }
    } closeSet{os, set};

    const HidInterfaceInfo& primary = interfaces[0];
    std::u16string path;
    os::HidAttributes attributes;
    os::HidCaps caps;
    HidInterfaceInfo record;
    std::unique_ptr<MemberHandles> chosen;
    std::uint32_t enumerationErrors = 0;
    for (std::uint32_t member = 0; !chosen; ++member) {
        LogMessage(kTrace, "SetupDiEnumDeviceInterfaces()");
        os::DeviceInterfaceData data;
        if (!os.SetupDiEnumDeviceInterfaces(set, guid, member, &data)) {
            if (os.GetLastError() == os::err::kNoMoreItems) {
                LogMessage(kTrace, "SetupDiEnumDeviceInterfaces: last device");
                return kOk;
            }
            if (++enumerationErrors < kMaxEnumerationErrors) continue;
            LogMessage(kFailure, "SetupDiEnumDeviceInterfaces");
            return kSystemError;
        }

        LogMessage(kTrace, "SetupDiGetDeviceInterfaceDetail(#1)");
        std::uint32_t required = 0;
        if (os.SetupDiGetDeviceInterfaceDetail(set, data, nullptr, 0, &required)) {
            LogMessage(kFailure, "SetupDiGetDeviceInterfaceDetail (unexpected)");
            continue;
        }
        if (os.GetLastError() != os::err::kInsufficientBuffer) {
            LogMessage(kFailure, "SetupDiGetDeviceInterfaceDetail (1st call)");
            continue;
        }
        std::unique_ptr<char16_t[]> detail(new (std::nothrow) char16_t[required / 2 + 1]());
        if (!detail) {
            LogMessage(kFailure, "SetupDiGetDeviceInterfaceDetail (no memory)");
            continue;
        }
        LogMessage(kTrace, "SetupDiGetDeviceInterfaceDetail(#2)");
        if (!os.SetupDiGetDeviceInterfaceDetail(set, data, detail.get(), required, &required)) continue;
        LogWideText(kTrace, "  Device path", detail.get());

        // Only another device or the command collection itself is passed over: a collection held
        // already in a record is taken again, so a reader started at a free index listens on it.
        auto handles = std::make_unique<MemberHandles>(MemberHandles{os});
        handles->query = os.CreateFile(detail.get(), os::kAccessNone, os::kShareRead | os::kShareWrite, false);
        LogValue(kTrace, "CreateFile(Device)", static_cast<std::uint32_t>(handles->query));
        LogMessage(kTrace, "HidD_GetAttributes()");
        if (handles->query == os::kInvalidHandle || !os.HidD_GetAttributes(handles->query, &attributes) ||
            attributes.vendorId != primary.vendorId || attributes.productId != primary.productId)
            continue;
        LogMessage(kTrace, "HidD_GetPreparsedData()");
        if (!os.HidD_GetPreparsedData(handles->query, &handles->preparsed)) continue;
        LogMessage(kTrace, "HidP_GetCaps()");
        if (!os.HidP_GetCaps(handles->preparsed, &caps)) continue;
        if (caps.usagePage == primary.usagePage && caps.usage == primary.usage &&
            caps.featureReportByteLength == primary.featureReportLength &&
            caps.inputReportByteLength == primary.inputReportLength &&
            caps.outputReportByteLength == primary.outputReportLength)
            continue;  // the command collection itself
        if (!OpenFurtherReportHandles(os, detail.get(), record)) continue;  // unreadable: look further
        path = detail.get();
        chosen = std::move(handles);
    }

    record.deviceType = kDeviceTypeVA20805;
    FillInterfaceInfo(record, attributes, caps);
    record.devicePath = new (std::nothrow) char16_t[path.size() + 1];
    if (record.devicePath != nullptr) std::char_traits<char16_t>::copy(record.devicePath, path.c_str(), path.size() + 1);
    // The record takes the query handle over; the preparsed data is ours to free.
    record.queryHandle = chosen->query;
    chosen->query = os::kInvalidHandle;

    const ResultCode rc = AddInterfaceInfo(record);
    if (rc != kOk) CloseInterfaceInfo(record);  // refused (six records): nothing may leak
    return rc;
}

}  // namespace quillon
