// SPDX-License-Identifier: MIT
// A simulated headset on a traced machine, opened through discovery, with helpers that read
// back what the device saw: the CAPE frames of the output reports and the polls.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "cape/va20805.h"
#include "hid/device.h"
#include "api/device_factory.h"
#include "hid/discovery.h"
#include "os/trace_os.h"
#include "sim/machine.h"
#include "sim/models/cape_headset.h"

namespace quillon::testing {

struct TraceLine {
    std::uint64_t micros = 0;
    int interfaceIndex = 0;
    std::string dir;  // OUT, IN, GET, FEAT, ERR
    std::vector<std::uint8_t> bytes;
};

// A CAPE frame as it went out in output report 1.
struct SentFrame {
    std::uint64_t micros = 0;
    std::uint32_t header = 0;
    std::uint32_t module = 0;
    std::vector<std::uint32_t> payload;  // the 13 payload words
    std::uint32_t commandId() const { return (header >> 16) & 0x7FFF; }
};

// Collects every log line while installed.
class LogLines {
public:
    LogLines() { SetLogCallbacks(&Collect, reinterpret_cast<std::uintptr_t>(this), nullptr, 0); }
    ~LogLines() { SetLogCallbacks(nullptr, 0, nullptr, 0); }
    bool Contains(const std::string& text) const {
        for (const std::string& l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void Clear() { lines.clear(); }
    std::vector<std::string> lines;

private:
    static void Collect(std::uintptr_t context, const char* line) {
        reinterpret_cast<LogLines*>(context)->lines.emplace_back(line);
    }
};

class HeadsetTest : public ::testing::Test {
protected:
    // Configure `firmware()` before Open to shape what construction finds.
    void Open() {
        ResultCode code = kOk;
        device = Connect(CreateDeviceObject, kDeviceTypeVA20805, 0, 0, &code);
        ASSERT_NE(device, nullptr);
        ASSERT_EQ(code, kOk);
        cape = dynamic_cast<DoDudurEreVoz20805*>(device);
        ASSERT_NE(cape, nullptr);
        Mark();
    }
    void Close() {
        if (device == nullptr) return;
        device->Release();
        device->Release();  // discovery's reference: the object goes
        device = nullptr;
        cape = nullptr;
    }
    void TearDown() override { Close(); }

    sim::CapeFirmware& firmware() { return headset.model->firmware(); }

    // Only traffic after the mark counts in Lines/Frames/Polls.
    void Mark() { mark_ = Lines(true).size(); }

    std::vector<TraceLine> Lines(bool all = false) const {
        std::vector<TraceLine> out;
        std::istringstream in(text_.str());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            TraceLine t;
            std::string hex;
            fields >> t.micros >> t.interfaceIndex >> t.dir >> hex;
            for (std::size_t i = 0; i + 1 < hex.size() && t.dir != "ERR"; i += 2)
                t.bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
            out.push_back(std::move(t));
        }
        if (!all) out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, out.size())));
        return out;
    }

    // The CAPE frames sent since the mark (all: since the machine started).
    std::vector<SentFrame> Frames(bool all = false) const {
        std::vector<SentFrame> out;
        for (const TraceLine& t : Lines(all)) {
            if (t.dir != "OUT" || t.bytes.size() < 62 || t.bytes[0] != 1) continue;
            SentFrame f;
            f.micros = t.micros;
            auto word = [&](std::size_t i) {
                const std::uint8_t* p = &t.bytes[2 + 4 * i];
                return static_cast<std::uint32_t>(p[0]) | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
            };
            f.header = word(0);
            f.module = word(1);
            for (std::size_t i = 2; i < 15; ++i) f.payload.push_back(word(i));
            out.push_back(std::move(f));
        }
        return out;
    }

    std::size_t Count(const std::string& dir) const {
        std::size_t n = 0;
        for (const TraceLine& t : Lines())
            if (t.dir == dir) ++n;
        return n;
    }

    sim::Machine machine;
    std::ostringstream text_;
    os::TraceOs trace{machine, text_, [this] { return machine.NowMicros(); }};
    os::ScopedInstall installed{trace};
    sim::Headset headset = sim::AddHeadset(machine);
    IDoDudurEreVoz* device = nullptr;
    DoDudurEreVoz20805* cape = nullptr;

private:
    std::size_t mark_ = 0;
};

inline std::vector<std::uint32_t> Words(std::initializer_list<std::uint32_t> first) {
    std::vector<std::uint32_t> w(first);
    w.resize(13, 0);
    return w;
}

}  // namespace quillon::testing
