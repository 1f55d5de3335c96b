// SPDX-License-Identifier: MIT
#include "sim/models/cape_headset.h"

#include <map>
#include <mutex>

namespace quillon::sim {

// Connects the CAPE firmware model to the simulated machine's HID layer. Output and get-input
// reports on the command collection go to the firmware, and a reset is noticed by comparing its
// reset counter before and after a report. Save and Load handle the firmware first and then the
// added parts, in one directory. AddHeadset builds the model, describes its interfaces to the
// machine and finally runs the registered extensions, so an extension has to be registered before
// the headset is added to have an effect on it.
void CapeHeadsetModel::SendEvent(const std::vector<std::uint8_t>& payload) {
    // Without a port there is nowhere to queue the report, so the event is dropped silently.
    if (port() == nullptr) return;
    Report report;
    report.push_back(2);
    report.insert(report.end(), payload.begin(), payload.end());
    port()->QueueInputReport(kCapeEventCollection, report);
}

WriteOutcome CapeHeadsetModel::OnOutputReport(std::uint32_t collection, const std::uint8_t* report,
                                              std::size_t length) {
    // The event collection has no output reports; the command collection refuses what the
    // firmware does not take, as the USB stack does for a report the device stalls.
    const std::uint32_t resets = firmware_.resetCount();
    // The collection is tested first, so the firmware never sees a report meant for another
    // collection.
    if (collection != kCapeCommandCollection || !firmware_.OnOutputReport(report, length))
        return WriteOutcome{os::err::kGenFailure, true};
    // A refused report has already returned above, so the handler runs only after the firmware has
    // finished with the report that raised the counter.
    if (firmware_.resetCount() != resets && onReset_) onReset_();
    return WriteOutcome{};
}

std::uint32_t CapeHeadsetModel::OnGetInputReport(std::uint32_t collection, std::uint8_t* buffer, std::size_t length) {
    if (collection != kCapeCommandCollection) return os::err::kGenFailure;
    return firmware_.OnGetInputReport(buffer, length) ? os::err::kSuccess : os::err::kGenFailure;
}

// Every file is tried, so one bad file does not keep the others from being saved; the first
// problem is the one told.
StateProblem CapeHeadsetModel::Save(const std::filesystem::path& stateDir) {
    const std::filesystem::path dir = stateFolder_.empty() ? stateDir : stateDir / stateFolder_;
    std::error_code ec;
    // create_directories also returns false when the folder already exists; only false together
    // with an error code is a failure.
    if (!stateFolder_.empty() && !std::filesystem::create_directories(dir, ec) && ec)
        return "cannot write " + dir.string() + ": " + ec.message();
    StateProblem problem = firmware_.Save(dir / kStateFile);
    for (const auto& part : parts_) {
        StateProblem p = part->Save(dir);
        if (problem.empty()) problem = std::move(p);
    }
    return problem;
}

StateProblem CapeHeadsetModel::Load(const std::filesystem::path& stateDir) {
    const std::filesystem::path dir = stateFolder_.empty() ? stateDir : stateDir / stateFolder_;
    StateProblem problem = firmware_.Load(dir / kStateFile);
    for (const auto& part : parts_) {
        // Unlike Save, loading stops at the first problem. What was loaded before it is not rolled
        // back, and the remaining parts keep their present state.
        if (!problem.empty()) break;
        problem = part->Load(dir);
    }
    return problem;
}

namespace {

// The mutex and the table are function-local statics, built on first use, so a static initializer
// in another source file can register whatever the initialization order.
std::mutex& ExtensionsMutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, HeadsetExtension>& Extensions() {
    static std::map<std::string, HeadsetExtension> map;
    return map;
}

std::u16string PathFor(const HeadsetOptions& o, int collection) {
    char text[160];
    // The column number counts from 1 and the last number from 0: collection 1 gives "&col02#" and
    // "&0001#". The buffer holds 159 characters, of which the fixed text takes 76, so a long
    // instance string would cut the end off the path.
    std::snprintf(text, sizeof text,
                  "\\\\?\\hid#vid_%04x&pid_%04x&col%02d#%s&%04d#{4d1e55b2-f16f-11cf-88cb-001111000030}",
                  o.vendorId, o.productId, collection + 1, o.instance.c_str(), collection);
    // Widens char by char without decoding, which is right for ASCII only; the instance text must
    // keep to that.
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

}  // namespace

bool RegisterHeadsetExtension(const std::string& name, HeadsetExtension extension) {
    std::lock_guard<std::mutex> lock(ExtensionsMutex());
    // emplace leaves an existing entry alone, so the first registration of a name stays in force.
    return Extensions().emplace(name, std::move(extension)).second;
}

Headset AddHeadset(Machine& machine, const HeadsetOptions& options) {
    Headset h;
    h.model = std::make_shared<CapeHeadsetModel>();
    h.model->SetStateFolder(options.stateFolder);
    if (options.rebootMicros != 0) {
        // A moment after the reset's answer has been fetched the headset is gone; the model
        // keeps its state through the reboot.
        constexpr std::uint64_t kLeaveAfterMicros = 20000;
        CapeHeadsetModel* model = h.model.get();
        // The handler is stored in the model itself, so it captures a raw pointer; a shared_ptr
        // would form a cycle and keep the model alive for good. The machine is held by reference
        // and must outlive any reset.
        h.model->SetResetHandler([&machine, model, back = options.rebootMicros] {
            const std::uint64_t now = machine.NowMicros();
            machine.ScheduleDeviceChange(*model, now + kLeaveAfterMicros, Machine::DeviceChange::PowerCut);
            // Both times count from the same reading of the clock: with rebootMicros 500000 the
            // power cut comes at now + 20000 and the plug at now + 520000, half a second off the
            // bus.
            machine.ScheduleDeviceChange(*model, now + kLeaveAfterMicros + back, Machine::DeviceChange::Plug);
        });
    }

    SimHidInterface command;
    command.devicePath = PathFor(options, 0);
    command.attributes = {options.vendorId, options.productId, options.versionNumber};
    command.caps.usagePage = 0xFF53;
    command.caps.usage = 0x0001;
    command.caps.inputReportByteLength = 62;
    command.caps.outputReportByteLength = 62;
    command.caps.featureReportByteLength = 0;
    command.caps.numberLinkCollectionNodes = 1;
    command.caps.numberInputValueCaps = 1;
    command.caps.numberInputDataIndices = 1;
    command.caps.numberOutputValueCaps = 2;  // report 1 and vendor report 0x30
    command.caps.numberOutputDataIndices = 2;
    command.manufacturer = options.manufacturer;
    command.product = options.product;
    command.serialNumber = options.serialNumber;
    command.indexedStrings[41] = options.firmwareName;
    command.model = h.model;
    command.collection = kCapeCommandCollection;
    h.command = machine.AddInterface(std::move(command));

    if (options.eventCollection) {
        SimHidInterface events;
        events.devicePath = PathFor(options, 1);
        events.attributes = {options.vendorId, options.productId, options.versionNumber};
        events.caps.usagePage = 0x000C;  // consumer controls: buttons of the headset
        events.caps.usage = 0x0001;
        // The report id and two payload bytes.
        events.caps.inputReportByteLength = 3;
        events.caps.numberLinkCollectionNodes = 1;
        events.caps.numberInputButtonCaps = 1;
        events.caps.numberInputDataIndices = 2;
        events.manufacturer = options.manufacturer;
        events.product = options.product;
        events.serialNumber = options.serialNumber;
        events.model = h.model;
        events.collection = kCapeEventCollection;
        h.events = machine.AddInterface(std::move(events));
    }

    std::map<std::string, HeadsetExtension> extensions;
    {
        // The table is copied under the lock and run without it, so an extension that registers
        // another one does not deadlock on the mutex; the new one takes effect from the next
        // headset.
        std::lock_guard<std::mutex> lock(ExtensionsMutex());
        extensions = Extensions();
    }
    // The map orders the extensions by name, not by registration, so one that relies on another's
    // work depends on how the two names sort.
    for (auto& [name, extension] : extensions) extension(machine, *h.model);
    return h;
}

std::shared_ptr<CapeHeadsetModel> FindHeadset(const Machine& machine) {
    // Models of other kinds fail the cast and are passed over; with several headsets the first one
    // in interface order is returned.
    for (InterfaceId id : machine.Interfaces())
        if (auto model = std::dynamic_pointer_cast<CapeHeadsetModel>(machine.Interface(id).model)) return model;
    return nullptr;
}

}  // namespace quillon::sim
