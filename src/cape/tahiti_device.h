// SPDX-License-Identifier: MIT
// DoDudurEreVozTahiti: the Tahiti part on the VA20805's I2C bus, as the VA20805 object sees it.
// It shares its owner's handles and takes over the audio features, the serial number and the
// part's firmware download while the firmware reports the part active. Its feature and serial
// commands go to the part's firmware module 0x7ADB5C00 through the owner's command path.
//
// The owner creates it, calls it from inside its own operations and releases it in its own
// teardown: the Tahiti object first forgets the shared records, so the owner's handles are
// closed exactly once, by the owner.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "cape/va20805.h"

namespace quillon {

class DoDudurEreVozTahiti : public DoDudurEreVoz20805 {
public:
    // --- cape/tahiti_device.cpp: construction, features, serial number ---------------------------
    // The owner's three construction arguments; the VA20805 part runs no probes.
    DoDudurEreVozTahiti(DeviceType type, std::uint32_t flags, const HidInterfaceInfo& record);

    ResultCode SetEQProfile(std::uint32_t profile) override;    // 111
    ResultCode SetVoicePrompt(std::uint32_t state) override;    // 112
    ResultCode SetANC(std::uint32_t mode) override;             // 113
    ResultCode GetANC(std::int32_t* out) override;              // 114
    ResultCode GetVoicePrompt(std::int32_t* out) override;      // 117
    ResultCode GetEQProfile(std::int32_t* out) override;        // 118
    ResultCode SetParameter31(std::uint32_t v) override;        // 119
    ResultCode GetParameter31(std::int32_t* out) override;      // 120

    // Called by the owner's serial-number operations (flag selecting the part). Sizes in bytes;
    // the part stores 1..128 bytes.
    ResultCode ReadTahitiSerialNumber(char16_t* buffer, std::uint32_t size);
    ResultCode WriteTahitiSerialNumber(const char16_t* data, std::uint32_t length);
    // The command word that selects EQ profile 0..15 on the part.
    static std::uint32_t EqWord(std::uint32_t profile);

    // --- cape/tahiti_link.cpp: bootloader link ---------------------------------------------------
    // Single transfers of 1 to 10 words with the part's register window.
    ResultCode i2c_sub_read(std::uint32_t subAddress, std::uint32_t* out, std::uint32_t wordCount);
    ResultCode i2c_sub_write(std::uint32_t subAddress, const std::uint32_t* in, std::uint32_t wordCount);
    // Any multiple of 4 bytes, in pieces of at most 40.
    ResultCode i2c_burst_read(std::uint32_t subAddress, std::uint32_t byteCount, std::uint8_t* out);
    ResultCode i2c_burst_write(std::uint32_t subAddress, std::uint32_t byteCount, const std::uint8_t* in);
    // One mailbox exchange with the loader; the message header is completed in place.
    ResultCode i2c_send(std::uint8_t* message, std::uint32_t messageLength, std::uint8_t* reply,
                        std::uint32_t replyLength, const std::uint8_t* data, std::uint32_t dataLength,
                        std::uint8_t* extra, std::uint32_t extraLength);
    std::uint32_t MessageSequence() const { return messageSequence; }

    // --- cape/tahiti_download.cpp: firmware download ---------------------------------------------
    ResultCode EepromPatchI2C(const char16_t* bootPath, const char16_t* imagePath, std::uint32_t eraseMode,
                              std::uint8_t bootSelect) override;  // 123

protected:
    ~DoDudurEreVozTahiti() override = default;


    // --- cape/tahiti_download.cpp: firmware download ---------------------------------------------
    ResultCode DownloadBootloader(const std::uint8_t* bootloader, std::uint32_t size);
    ResultCode TransferData(const std::uint8_t* bootloader, std::uint32_t size);
    ResultCode WaitForLoader();
    ResultCode DownloadImage(const std::uint8_t* image, std::uint32_t size);
    ResultCode WriteImage(const std::uint8_t* image, std::uint32_t size);
    ResultCode WriteSectors(std::uint32_t first, std::uint32_t last, const std::uint8_t* image);
    // One loader command: the message (code, parameters) built in messageBuffer, the reply in
    // replyBuffer.
    ResultCode LoaderCommand(std::uint8_t code, std::uint32_t messageLength, std::initializer_list<std::uint32_t> params,
                             std::uint32_t replyLength, const std::uint8_t* data = nullptr,
                             std::uint32_t dataLength = 0, std::uint8_t* extra = nullptr,
                             std::uint32_t extraLength = 0);
    ResultCode SendRomBlock(const std::uint8_t* data, std::uint32_t length, std::uint32_t blockNumber);

    ResultCode ReadStatusWord(std::uint32_t* word) { return i2c_sub_read(0, word, 1); }
    ResultCode WriteStatusWord(std::uint32_t word) { return i2c_sub_write(0, &word, 1); }

    // Fields of the download (bootloader link and firmware download).
    std::uint32_t imageType = 0;
    std::uint32_t isReno = 0;
    std::uint8_t i2cAddress = 0x41;
    std::uint32_t i2cRegisterWidth = 2;
    std::uint32_t i2cClockKHz = 400;
    std::uint8_t* messageBuffer = nullptr;
    std::uint8_t* replyBuffer = nullptr;
    std::uint32_t messageSequence = 0;
    std::uint32_t eraseMode = 0;
    std::uint32_t sectorCount = 0;
    std::uint8_t bootSelect = 1;

private:
    // --- cape/tahiti_device.cpp: construction, features, serial number ---------------------------
    // Parameter store of the part: read one value, or write one under its mask.
    ResultCode GetParameter(std::uint32_t id, std::int32_t* value);
    ResultCode SetParameter(std::uint32_t mask, std::uint32_t id, std::uint32_t value);
};

}  // namespace quillon
