// SPDX-License-Identifier: MIT
// The simulated headset with its Tahiti part, opened through discovery, and readers of what
// the part saw: the I2C requests tunnelled through the CAPE firmware, replayed onto a shadow
// of the part's register window so that ROM blocks and loader messages can be told apart.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cape/headset_fixture.h"
#include "cape/tahiti_device.h"
#include "sim/models/tahiti_part.h"

namespace quillon::testing {

inline constexpr std::uint32_t kTarget = 0x01900241;

// One I2C transfer as the firmware received it.
struct I2cRequest {
    bool write = false;
    std::uint32_t subAddress = 0;
    std::uint32_t bytes = 0;
    std::uint32_t header = 0;
    std::uint32_t target = 0;
    std::vector<std::uint32_t> words;  // data of a write
};

// A mailbox message the host handed to the loader (its first word written last).
struct HostMessage {
    std::uint8_t code = 0;
    std::uint8_t sequence = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> bytes;  // the whole message
    std::vector<std::uint8_t> data;   // written behind it since the previous message
    std::uint32_t Param(std::uint32_t offset) const {
        return bytes[offset] | bytes[offset + 1] << 8 | bytes[offset + 2] << 16 |
               static_cast<std::uint32_t>(bytes[offset + 3]) << 24;
    }
    std::uint16_t Param16(std::uint32_t offset) const {
        return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
    }
};

class TahitiTest : public HeadsetTest {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("quillon_tahiti_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        part = sim::FindTahitiPart(*headset.model);
        ASSERT_NE(part, nullptr);
        Open();
        tahiti = cape->Tahiti();
        ASSERT_NE(tahiti, nullptr);
    }
    void TearDown() override {
        HeadsetTest::TearDown();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Writes a file in the test's folder; returns its UTF-16 path.
    std::u16string File(const std::string& name, const std::vector<std::uint8_t>& bytes) {
        const std::filesystem::path path = dir_ / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<std::streamsize>(bytes.size()));
        return Path(name);
    }
    std::u16string Path(const std::string& name) const { return (dir_ / name).u16string(); }

    // Bootloader and image files of the sample kind.
    std::u16string Boot(std::uint32_t size = 6000, bool tahitiKind = true) {
        return File("loader.bin", sim::BuildTahitiBootloader(tahitiKind, size));
    }
    std::u16string Image(std::uint32_t sectors, std::uint32_t type = 0, std::uint32_t tail = 0) {
        image = sim::BuildTahitiImage(type, sectors, version, tail);
        return File("flash.img", image);
    }

    // The I2C requests since the mark.
    std::vector<I2cRequest> I2c() const {
        std::vector<I2cRequest> out;
        for (const SentFrame& f : Frames()) {
            const std::uint32_t id = f.commandId();
            if (f.module != 0xB32D2300 || (id != 0x1D4 && id != 0x0D4)) continue;
            I2cRequest r;
            r.write = id == 0x0D4;
            r.header = f.header;
            r.target = f.payload[0];
            r.subAddress = f.payload[1];
            r.bytes = f.payload[2];
            if (r.write)
                for (std::uint32_t i = 0; i < r.bytes / 4 && i < 10; ++i) r.words.push_back(f.payload[3 + i]);
            out.push_back(std::move(r));
        }
        return out;
    }
    std::vector<I2cRequest> Writes() const {
        std::vector<I2cRequest> out;
        for (I2cRequest& r : I2c())
            if (r.write) out.push_back(std::move(r));
        return out;
    }
    // Words the host wrote to the status word at sub-address 0 with one-word writes.
    std::vector<std::uint32_t> StatusWrites() const {
        std::vector<std::uint32_t> out;
        for (const I2cRequest& r : Writes())
            if (r.subAddress == 0 && r.bytes == 4) out.push_back(r.words[0]);
        return out;
    }

    // The loader messages since the mark, replayed onto a shadow window.
    std::vector<HostMessage> Messages() const {
        std::vector<HostMessage> out;
        std::vector<std::uint8_t> window(sim::kTahitiWindowBytes, 0);
        std::uint32_t lowest = 0xFFFFFFFF, highest = 0;
        for (const I2cRequest& r : Writes()) {
            for (std::size_t i = 0; i < r.words.size(); ++i)
                for (int b = 0; b < 4; ++b) window[r.subAddress + 4 * i + b] = static_cast<std::uint8_t>(r.words[i] >> (8 * b));
            if (r.subAddress >= 8) {
                lowest = std::min(lowest, r.subAddress);
                highest = std::max<std::uint32_t>(highest, r.subAddress + r.bytes);
            }
            if (r.subAddress != 0) continue;
            HostMessage m;
            m.code = window[0];
            m.sequence = window[1];
            m.length = window[2] | window[3] << 8;
            const std::uint32_t from = lowest, to = highest;
            lowest = 0xFFFFFFFF;
            highest = 0;
            if ((m.code & 0xC0) != 0 || m.length < 8 || m.length > 24) continue;  // ROM status words
            m.bytes.assign(window.begin(), window.begin() + m.length);
            if (from >= m.length && to > from) m.data.assign(window.begin() + m.length, window.begin() + to);
            out.push_back(std::move(m));
        }
        return out;
    }
    std::vector<std::uint8_t> Codes() const {
        std::vector<std::uint8_t> out;
        for (const HostMessage& m : Messages()) out.push_back(m.code);
        return out;
    }

    // The ROM blocks the host sent since the mark: block number per 'R' written.
    std::vector<std::uint32_t> RomBlocks() const {
        std::vector<std::uint32_t> out;
        std::uint32_t number = 0;
        for (const I2cRequest& r : Writes()) {
            if (r.subAddress == 4 && r.bytes == 12) number = r.words[0];
            if (r.subAddress == 0 && r.words[0] == 0x52) out.push_back(number);
        }
        return out;
    }

    sim::TahitiPart* part = nullptr;
    DoDudurEreVozTahiti* tahiti = nullptr;
    std::array<std::uint32_t, 4> version = {2, 1, 0, 9};
    std::vector<std::uint8_t> image;

private:
    std::filesystem::path dir_;
};

}  // namespace quillon::testing
