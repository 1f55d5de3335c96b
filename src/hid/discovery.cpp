// SPDX-License-Identifier: MIT
#include "hid/discovery.h"

#include <iterator>
#include <memory>
#include <new>
#include <string>

#include "base/log.h"
#include "hid/device.h"
#include "hid/signatures.h"

namespace quillon {

namespace {

constexpr std::uint32_t kTrace = LOG_CON;                                 // 4
constexpr std::uint32_t kFailure = LOG_CON | LOG_ERROR | LOG_KEEP_ERROR;  // 7

// The RU2070v part that enumerates with the VU20562 signature.
constexpr std::uint16_t kForcedVendorId = 0x0572;
constexpr std::uint16_t kForcedProductId = 0x1410;
// Device types are row numbers of kDeviceSignatures, so this stands for row 1. MatchSignature
// assigns it when row 0 matched and the device carries the two ids above.
constexpr DeviceType kForcedType = 1;

// Counted in bytes, as HidD_GetIndexedString takes it; the array holds 254 / 2 = 127 characters,
// and SignatureNameMatch is given that character count instead.
constexpr std::uint32_t kNameBufferBytes = 254;

void Trace(const char* text) { LogMessage(kTrace, text); }
void Fail(const char* text) { LogMessage(kFailure, text); }

// Marks the handle invalid after closing, so a second call on the same handle does nothing. The
// result of the close is ignored.
void CloseIfOpen(os::Os& os, os::Handle& handle) {
    if (handle != os::kInvalidHandle) os.CloseHandle(handle);
    handle = os::kInvalidHandle;
}

class Search {
public:
    Search(os::Os& os, DeviceFactory create, std::int32_t typeFilter, std::uint16_t vendorId, std::uint16_t productId)
        : os_(os), create_(create), typeFilter_(typeFilter), vendorId_(vendorId), productId_(productId) {}

    IDoDudurEreVoz* Run(ResultCode* code);

private:
    void Pass(std::uint32_t n);
    // Steps on one interface path once its query handle is open. Returns true when a device
    // object has taken the query handle over.
    bool Examine(const char16_t* path, os::Handle query);
    bool MatchSignature(os::Handle query, const os::HidAttributes& attributes, const os::HidCaps& caps,
                        DeviceType* type, std::uint32_t* flags);
    // Opens the report handles and copies the path into `record`; on failure everything opened
    // here is closed again and the code (2 or 5) returned.
    ResultCode OpenReportHandles(const char16_t* path, HidInterfaceInfo& record);
    void DiscardReportHandles(HidInterfaceInfo& record);

    os::Os& os_;
    const DeviceFactory create_;
    const std::int32_t typeFilter_;
    const std::uint16_t vendorId_;
    const std::uint16_t productId_;

    os::Guid guid_;
    os::Handle set_ = os::kInvalidHandle;
    os::Handle mutex_ = os::kInvalidHandle;
    // Doubles as the search state: while it is null Examine looks for a primary interface,
    // afterwards it only collects further ones.
    IDoDudurEreVoz* device_ = nullptr;
    // Anything but kOk ends the loop in Run. Problems that concern a single interface are mostly
    // just logged and leave it at kOk, so the next interface still gets its turn.
    ResultCode code_ = kOk;
    // Set when the enumeration runs out normally, which keeps that case apart from a failure in
    // code_.
    bool ended_ = false;

    // The primary interface of the device found.
    DeviceType type_ = kAnyDeviceType;
    std::uint32_t flags_ = 0;
    // This and the product id mean something only once device_ is set; Examine compares later
    // interfaces with them.
    std::uint16_t foundVendorId_ = 0;
    std::uint16_t foundProductId_ = 0;
};

// Every outcome leaves through the one exit at the bottom, so the enumeration set and an unclaimed
// mutex are released after failures too.
IDoDudurEreVoz* Search::Run(ResultCode* code) {
    std::string version = std::string("====== Lib Version: ") + kLibraryVersionText;
    Trace(version.c_str());
    Trace("Connect()");
    Trace("CreateMutex()");
    mutex_ = os_.CreateMutex(false);
    if (mutex_ == os::kInvalidHandle) {
        Fail("CreateMutex");
        code_ = kSystemError;
    } else {
        Trace("HidD_GetHidGuid()");
        guid_ = os_.HidD_GetHidGuid();
        Trace("SetupDiGetClassDevs()");
        set_ = os_.SetupDiGetClassDevs(guid_);
        if (set_ == os::kInvalidHandle) {
            Fail("SetupDiGetClassDevs");
            code_ = kSystemError;
        }
    }

    // The index has no upper bound of its own. With four interfaces, n runs from 0 to 3, and the
    // pass with n = 4 gets kNoMoreItems and sets ended_.
    for (std::uint32_t n = 0; set_ != os::kInvalidHandle && code_ == kOk && !ended_; ++n) Pass(n);

    if (set_ != os::kInvalidHandle) {
        Trace("SetupDiDestroyDeviceInfoList()");
        if (!os_.SetupDiDestroyDeviceInfoList(set_)) {
            Fail("SetupDiDestroyDeviceInfoList");
            // An earlier failure keeps its code; the clean-up reports its own only when all went
            // well before. A device already created is still returned.
            if (code_ == kOk) code_ = kSystemError;
        }
        set_ = os::kInvalidHandle;
    }
    if (code_ == kOk && device_ == nullptr) {
        Trace("Requested Divovare HID Audio device is not found");
        code_ = kDeviceNotFound;
    }
    // Without a device nobody took the mutex over.
    if (device_ == nullptr) CloseIfOpen(os_, mutex_);
    if (code) *code = code_;
    return device_;
}

void Search::Pass(std::uint32_t n) {
    LogValue(kTrace, "------- Device # ", n);
    Trace("SetupDiEnumDeviceInterfaces()");
    os::DeviceInterfaceData data;
    if (!os_.SetupDiEnumDeviceInterfaces(set_, guid_, n, &data)) {
        // The error is read before anything is logged, because another system call in between
        // could replace it.
        if (os_.GetLastError() == os::err::kNoMoreItems) {
            Trace("SetupDiEnumDeviceInterfaces: last device");
            ended_ = true;
        } else {
            Fail("SetupDiEnumDeviceInterfaces");
            code_ = kSystemError;
        }
        return;
    }

    Trace("SetupDiGetDeviceInterfaceDetail(#1)");
    std::uint32_t required = 0;
    // The first call passes no buffer and serves only to learn the size, so it is expected to fail
    // with kInsufficientBuffer. Success or another error gives no usable size, and this interface
    // is skipped.
    if (os_.SetupDiGetDeviceInterfaceDetail(set_, data, nullptr, 0, &required)) {
        Fail("SetupDiGetDeviceInterfaceDetail (unexpected)");
        return;
    }
    if (os_.GetLastError() != os::err::kInsufficientBuffer) {
        Fail("SetupDiGetDeviceInterfaceDetail (1st call)");
        return;
    }
    // One unit more than asked for, so the path is terminated whatever the backend wrote.
    const std::size_t units = required / sizeof(char16_t) + 1;
    std::unique_ptr<char16_t[]> detail(new (std::nothrow) char16_t[units]());
    if (!detail) {
        Fail("SetupDiGetDeviceInterfaceDetail (no memory)");
        // Lack of memory ends the whole search, unlike the failed detail calls around it, which
        // cost only this interface.
        code_ = kInsufficientMemory;
        return;
    }

    Trace("SetupDiGetDeviceInterfaceDetail(#2)");
    os::Handle query = os::kInvalidHandle;
    bool takenOver = false;
    if (!os_.SetupDiGetDeviceInterfaceDetail(set_, data, detail.get(), required, &required)) {
        Fail("SetupDiGetDeviceInterfaceDetail (2nd call)");
    } else {
        detail[units - 1] = 0;
        const char16_t* path = detail.get();
        LogWideText(kTrace, "  Device path", path);
        // No read or write access is requested here, as the attribute, capability and string
        // queries do not need it. The report handles are opened later, and only for an interface
        // that matched.
        query = os_.CreateFile(path, os::kAccessNone, os::kShareRead | os::kShareWrite, false);
        LogValue(kTrace, "CreateFile(Device)", static_cast<std::uint32_t>(query));
        if (query == os::kInvalidHandle)
            Fail("CreateFile(Device)");
        else
            takenOver = Examine(path, query);
    }

    // Examine returns false for an interface that does not fit as well as for a failure, so this
    // is the one place that closes an unused query handle.
    if (query != os::kInvalidHandle && !takenOver) {
        Trace("CloseHandle(Device)");
        if (!os_.CloseHandle(query)) Fail("CloseHandle(hDevice)");
    }
    detail.reset();
    Trace("free(hidDetailData)");
}

bool Search::Examine(const char16_t* path, os::Handle query) {
    Trace("HidD_GetAttributes()");
    os::HidAttributes attributes;
    if (!os_.HidD_GetAttributes(query, &attributes)) {
        Fail("HidD_GetAttributes");
        return false;
    }
    Trace("HidD_GetPreparsedData()");
    os::Handle preparsed = os::kInvalidHandle;
    if (!os_.HidD_GetPreparsedData(query, &preparsed)) {
        Fail("HidD_GetPreparsedData");
        return false;
    }
    Trace("HidP_GetCaps()");
    os::HidCaps caps;
    // The result is kept instead of acted on at once, so that the preparsed data is freed on both
    // outcomes.
    const bool usable = os_.HidP_GetCaps(preparsed, &caps);
    if (!usable) Fail("HidP_GetCaps");
    Trace("HidD_FreePreparsedData()");
    if (!os_.HidD_FreePreparsedData(preparsed)) {
        Fail("HidD_FreePreparsedData");
        return false;
    }
    if (!usable) return false;

    Trace("Found HID device");
    LogWideText(kTrace, "  Device path", path);
    LogValue(kTrace, "  VendorID", attributes.vendorId);
    LogValue(kTrace, "  ProductID", attributes.productId);
    LogValue(kTrace, "  VersionNumber", attributes.versionNumber);
    LogValue(kTrace, "  Usage page", caps.usagePage);
    LogValue(kTrace, "  Usage", caps.usage);
    LogValue(kTrace, "  FeatureReportByteLength", caps.featureReportByteLength);
    LogValue(kTrace, "  InputReportByteLength", caps.inputReportByteLength);
    LogValue(kTrace, "  OutputReportByteLength", caps.outputReportByteLength);

    bool further = false;
    DeviceType type = kAnyDeviceType;
    std::uint32_t flags = 0;
    if (device_ != nullptr) {
        // Only further interfaces of the device already found are of interest now.
        if (attributes.vendorId != foundVendorId_ || attributes.productId != foundProductId_) return false;
        // Type and flags are inherited from the primary interface. The signature table is not
        // consulted again, so an interface whose report lengths fit no row is accepted as well.
        further = true;
        type = type_;
        flags = flags_;
    } else if (!MatchSignature(query, attributes, caps, &type, &flags)) {
        return false;
    }

    HidInterfaceInfo record;
    record.deviceType = type;
    record.flags = flags;
    FillInterfaceInfo(record, attributes, caps);

    ResultCode rc = OpenReportHandles(path, record);
    if (rc != kOk) {
        // A further interface that cannot be opened is left out; the primary one ends the search.
        if (!further) code_ = rc;
        return false;
    }
    record.queryHandle = query;
    // Only the primary record carries the mutex. Further records hold an invalid handle, so that
    // the mutex is not owned, and later closed, by several records.
    record.mutex = further ? os::kInvalidHandle : mutex_;

    if (further) {
        rc = device_->AddInterfaceInfo(record);
        if (rc != kOk) {
            // Refused (a seventh interface): the record stays ours.
            DiscardReportHandles(record);
            // Unlike a further interface that fails to open, a refused one ends the search.
            // device_ stays set, so Run returns the object together with this code.
            code_ = rc;
            return false;
        }
        return true;
    }

    device_ = create_(type, flags, record);
    if (device_ == nullptr) {
        // The record was not taken over, so its report handles and path are released here. The
        // query handle is closed by Pass and the mutex by Run, since device_ is still null.
        DiscardReportHandles(record);
        code_ = kInsufficientMemory;
        return false;
    }
    device_->AddRef();
    type_ = type;
    flags_ = flags;
    foundVendorId_ = attributes.vendorId;
    foundProductId_ = attributes.productId;
    return true;
}

// Tries the rows in table order and takes the first that fits the capabilities, the name and the
// caller's filters. The outputs are written only on success.
bool Search::MatchSignature(os::Handle query, const os::HidAttributes& attributes, const os::HidCaps& caps,
                            DeviceType* type, std::uint32_t* flags) {
    char16_t name[kNameBufferBytes / sizeof(char16_t)] = {};
    // A device without this string is not dropped here: SignatureNameMatch receives null and
    // decides for each row.
    const bool hasName = os_.HidD_GetIndexedString(query, kFirmwareNameStringIndex, name, kNameBufferBytes);
    if (!hasName) Trace("  HidD_GetIndexedString(41) is undefined");

    for (int row = 0; row < kDeviceSignatureCount; ++row) {
        const DeviceSignature& s = kDeviceSignatures[row];
        if (!SignatureCapsMatch(s, caps)) continue;
        const bool nameMatch = SignatureNameMatch(s, hasName ? name : nullptr, std::size(name));
        LogValue(kTrace, "  Device signature match", nameMatch ? 1 : 0);
        if (!nameMatch) continue;

        DeviceType candidate = static_cast<DeviceType>(row);
        std::uint32_t candidateFlags = 0;
        LogValue(kTrace, "  Device type (initial)", static_cast<std::uint32_t>(candidate));
        const bool vendorMatch = vendorId_ == 0 || vendorId_ == attributes.vendorId;
        LogValue(kTrace, "  VendorIDMatch", vendorMatch ? 1 : 0);
        const bool productMatch = productId_ == 0 || productId_ == attributes.productId;
        LogValue(kTrace, "  ProductIDMatch", productMatch ? 1 : 0);
        // This comes before the type filter, which therefore sees the replaced type: for 0572:1410
        // matching row 0, a filter of 1 finds the device and a filter of 0 rejects it in this row.
        if (row == 0 && attributes.vendorId == kForcedVendorId && attributes.productId == kForcedProductId) {
            candidate = kForcedType;
            candidateFlags = kInterfaceFlagForcedRU2070v;
            LogValue(kTrace, "  Device type forced to VU20562-like RU2070v", 1);
        }
        LogValue(kTrace, "  Device type (final)", static_cast<std::uint32_t>(candidate));
        const bool typeMatch = typeFilter_ == kAnyDeviceType || typeFilter_ == candidate;
        LogValue(kTrace, "  DevTypeMatch", typeMatch ? 1 : 0);
        const bool found = vendorMatch && productMatch && typeMatch;
        LogValue(kTrace, "  DeviceFound", found ? 1 : 0);
        // A row turned down by a filter does not end the matching; the rows after it are still
        // tried.
        if (found) {
            *type = candidate;
            *flags = candidateFlags;
            return true;
        }
    }
    return false;
}

ResultCode Search::OpenReportHandles(const char16_t* path, HidInterfaceInfo& record) {
    const std::uint32_t share = os::kShareRead | os::kShareWrite;
    // Overlapped on every interface: only an overlapped read can time out or be cancelled.
    const bool overlapped = true;

    Trace("CreateEvent()");
    record.event = os_.CreateEvent(true, true);
    if (record.event == os::kInvalidHandle) {
        Fail("CreateEvent");
        return kSystemError;
    }
    Trace("CreateFile(WriteReport)");
    record.writeHandle = os_.CreateFile(path, os::kGenericWrite, share, overlapped);
    if (record.writeHandle == os::kInvalidHandle) {
        Fail("CreateFile(WriteReport)");
        DiscardReportHandles(record);
        return kSystemError;
    }
    Trace("CreateFile(ReadReport)");
    record.readHandle = os_.CreateFile(path, os::kGenericRead, share, overlapped);
    if (record.readHandle == os::kInvalidHandle) {
        Fail("CreateFile(ReadReport)");
        if (!os_.CloseHandle(record.writeHandle)) Fail("CloseHandle(hWrite)");
        // Already closed above, where a failure gets logged; marking it invalid keeps
        // DiscardReportHandles from closing it a second time.
        record.writeHandle = os::kInvalidHandle;
        DiscardReportHandles(record);
        return kSystemError;
    }

    const std::size_t length = std::char_traits<char16_t>::length(path);
    if (length > 0) {
        // The record needs its own copy because Pass frees the path buffer before the next
        // interface. The extra unit holds the terminator, which the copy below includes.
        record.devicePath = new (std::nothrow) char16_t[length + 1];
        if (record.devicePath == nullptr) {
            Fail("malloc(pDevicePath)");
            DiscardReportHandles(record);
            return kInsufficientMemory;
        }
        std::char_traits<char16_t>::copy(record.devicePath, path, length + 1);
    }
    return kOk;
}

// Closes what OpenReportHandles opened; the query handle and the mutex are not the record's to close.
void Search::DiscardReportHandles(HidInterfaceInfo& record) {
    CloseIfOpen(os_, record.event);
    CloseIfOpen(os_, record.writeHandle);
    CloseIfOpen(os_, record.readHandle);
    delete[] record.devicePath;
    record.devicePath = nullptr;
}

}  // namespace

// The Search lives for this call only, so nothing carries over from one call to the next; the
// returned object outlives it.
IDoDudurEreVoz* Connect(DeviceFactory create, std::int32_t typeFilter, std::uint16_t vendorId, std::uint16_t productId,
                        ResultCode* code) {
    Search search(os::Current(), create, typeFilter, vendorId, productId);
    return search.Run(code);
}

}  // namespace quillon
