// SPDX-License-Identifier: MIT
// The device of the reply-stream fuzz targets (device_replies, eeprom_replies): the input's bytes
// played as a device's answers, and the bench that plays them on a simulated machine kept for the
// whole run.
//
// Each device answer takes one control byte and then what it says:
//   get-input-report / get-feature: 0xFF fails the request; otherwise bit 7 takes the report id
//   from the stream, bit 6 answers the last output report back (bit 5 sets its reply flag) with
//   (c & 0x1F) bytes of the stream laid over it from a stream-given offset; else the stream fills it
//   output report: 0xFE fails the write; bit 0 queues an input report made as above
// At the end of the stream the device leaves the bus.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "hid/device.h"
#include "os/os.h"
#include "quillon/quillon.h"
#include "sim/machine.h"

namespace quillon::fuzz {

class ReplayDevice final : public sim::DeviceModel {
public:
    explicit ReplayDevice(std::size_t inputLength) : inputLength_(inputLength) {}

    // The next input's reply stream.
    void Play(const std::uint8_t* data, std::size_t size) {
        p_ = data;
        end_ = data + size;
        last_.clear();
    }

    sim::WriteOutcome OnOutputReport(std::uint32_t collection, const std::uint8_t* report, std::size_t length) override {
        last_.assign(report, report + length);
        if (Ended()) return {os::err::kDeviceNotConnected, true};
        const std::uint8_t c = Next();
        if (c == 0xFE) return {os::err::kGenFailure, true};
        if ((c & 1) && port() != nullptr) {
            sim::Report input(inputLength_, 0);
            input[0] = report[0];
            Fill(input.data(), input.size(), Next());
            port()->QueueInputReport(collection, input);
        }
        return {};
    }
    std::uint32_t OnGetInputReport(std::uint32_t, std::uint8_t* buffer, std::size_t length) override {
        return Answer(buffer, length);
    }
    std::uint32_t OnGetFeature(std::uint32_t, std::uint8_t* buffer, std::size_t length) override {
        return Answer(buffer, length);
    }
    std::uint32_t OnSetFeature(std::uint32_t, const std::uint8_t* report, std::size_t length) override {
        last_.assign(report, report + length);
        if (Ended()) return os::err::kDeviceNotConnected;
        return Next() == 0xFE ? os::err::kGenFailure : os::err::kSuccess;
    }

private:
    std::uint8_t Next() { return p_ == end_ ? 0 : *p_++; }
    // The first request after the end of its stream makes the device leave the bus: every later
    // one fails at once, so a host's retry loops end soon after the input's last byte (a silent
    // device is one the stream makes: writes without a reply, failed get-input-reports).
    bool Ended() {
        if (p_ != end_) return false;
        if (port() != nullptr) port()->Disconnect();
        return true;
    }

    std::uint32_t Answer(std::uint8_t* buffer, std::size_t length) {
        if (Ended()) return os::err::kDeviceNotConnected;
        if (length == 0) return os::err::kGenFailure;
        const std::uint8_t c = Next();
        if (c == 0xFF) return os::err::kGenFailure;
        Fill(buffer, length, c);
        return os::err::kSuccess;
    }

    // buffer[0] holds the report id asked for.
    void Fill(std::uint8_t* buffer, std::size_t length, std::uint8_t c) {
        if (c & 0x80) buffer[0] = Next();
        if (c & 0x40) {
            for (std::size_t i = 1; i < length; ++i) buffer[i] = i < last_.size() ? last_[i] : 0;
            if ((c & 0x20) && length > 5) buffer[5] |= 0x80;  // the reply flag of a CAPE frame's first word
            std::size_t at = length > 1 ? 1 + Next() % (length - 1) : length;
            for (std::uint32_t n = c & 0x1F; n > 0 && at < length; --n) buffer[at++] = Next();
        } else {
            for (std::size_t i = 1; i < length; ++i) buffer[i] = Next();
        }
    }

    const std::uint8_t* p_ = nullptr;
    const std::uint8_t* end_ = nullptr;
    std::size_t inputLength_;
    std::vector<std::uint8_t> last_;
};

// One simulated machine whose interfaces have the replay device behind them, kept for the whole
// run: each input plays its stream through it, and an unplug and replug of the device afterwards
// drops whatever the input left queued or pending. Each busy-wait millisecond of the host is one
// counter read (the counter moves a millisecond per read), so the command protocol's polls cost
// no more than their report exchanges.
class ReplayBench {
public:
    explicit ReplayBench(std::vector<sim::SimHidInterface> interfaces)
        : device_(std::make_shared<ReplayDevice>(std::max<std::size_t>(interfaces.at(0).caps.inputReportByteLength, 2))) {
        machine_.SetCounterStepMicros(1000);
        machine_.SetWindowsDirectoryInMemory(true);
        for (sim::SimHidInterface& hid : interfaces) {
            hid.model = device_;
            machine_.AddInterface(hid);
        }
        handles_ = machine_.OpenHandleCount();
    }

    sim::Machine& machine() { return machine_; }

    // Runs `host` (which opens and closes the device) against the stream. Whatever way it went,
    // closing the device gives back every handle it opened.
    template <class Host>
    void Play(const std::uint8_t* data, std::size_t size, Host&& host) {
        device_->Play(data, size);
        {
            os::ScopedInstall install(machine_);
            host();
        }
        if (machine_.OpenHandleCount() != handles_) std::abort();
        machine_.UnplugDevice(*device_);
        machine_.ReplugDevice(*device_);
        // Requests the input left behind end at their due times: run the clock past them, so that
        // what they hold goes with this input (the leak check counts an input's allocations).
        machine_.AdvanceMicros(kSettleMicros);
    }

private:
    static constexpr std::uint64_t kSettleMicros = 1000000;  // longer than any wait a request can be due in

    sim::Machine machine_;
    std::shared_ptr<ReplayDevice> device_;
    std::size_t handles_ = 0;  // open on the machine between inputs
};

// The exports' identity readers and the device's serial-number string.
inline void ReadIdentity(IDoDudurEreVoz* device) {
    quillon_char16 exported[64];
    char16_t text[64];
    ReadManufacturer(exported, 64);
    ReadProductString(exported, 64);
    ReadDeviceSN(exported, 64);
    ReadUSBVersion(exported, 64);
    ReadFirmwareVersion(exported, 64);
    device->GetSerialNumberString(text, sizeof text);
}

}  // namespace quillon::fuzz
