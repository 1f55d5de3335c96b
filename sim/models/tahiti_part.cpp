// SPDX-License-Identifier: MIT
#include "sim/models/tahiti_part.h"

#include <algorithm>
#include <cstring>

#include "sim/machine.h"
#include "sim/models/cape_headset.h"

namespace quillon::sim {
namespace {

constexpr std::uint32_t kKindTahiti = 0x48534653;  // "SFSH"
constexpr std::uint32_t kKindHudson = 0x4C534653;  // "SFSL"
constexpr std::uint32_t kCheckWord = 0x53435243;   // "CRCS"
constexpr std::uint32_t kLoaderMaxBytes = 0x10000;
constexpr std::uint32_t kImageHeaderBytes = 32;

constexpr std::uint32_t kStatusReady = 'S', kStatusAck = 'C', kStatusNext = 0x80, kStatusRetry = 'T',
                        kStatusAccepted = 'O', kStatusFatal = 'F', kStatusPending = 'R', kStatusNoMoreData = 'D',
                        kStatusAbort = 'A';

CapeAnswer Ok() { return CapeAnswer{}; }

}  // namespace

// Both sums start at 0xFFFF, which counts as zero modulo 0xFFFF, and are reduced at each step, so
// they cannot overflow. The bytes 01 00 form the word 1, both sums become 1 and the result is
// 0x00010001. A last odd byte is taken as a word with a zero upper half; empty input gives
// 0xFFFFFFFF.
std::uint32_t TahitiFletcher32(const std::uint8_t* data, std::size_t length) {
    std::uint32_t sum1 = 0xFFFF, sum2 = 0xFFFF;
    for (std::size_t i = 0; i < length; i += 2) {
        std::uint32_t word = data[i];
        if (i + 1 < length) word |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        sum1 = (sum1 + word) % 0xFFFF;
        sum2 = (sum2 + sum1) % 0xFFFF;
    }
    // A zero sum folds to 0xFFFF in the end-around-carry form the loader uses.
    if (sum1 == 0) sum1 = 0xFFFF;
    if (sum2 == 0) sum2 = 0xFFFF;
    return sum2 << 16 | sum1;
}

// The clamp keeps sectorCount() between 1 (exponent 12) and 65536 (exponent 28), the most that the
// 16-bit sector fields of the loader messages can address. The default of 20 gives 256 sectors.
TahitiPart::TahitiPart(CapeFirmware& firmware, std::uint32_t flashExponent)
    : firmware_(firmware), flashExponent_(std::clamp<std::uint32_t>(flashExponent, 12, 28)) {}

std::uint32_t TahitiPart::Word(std::uint32_t subAddress) const {
    return subAddress + 4 <= kTahitiWindowBytes ? CapeLoad32(window_.data() + subAddress) : 0;
}

// There is no range check here, unlike in Word: the caller must keep subAddress + 4 within the
// window.
void TahitiPart::SetWord(std::uint32_t subAddress, std::uint32_t value) { CapeStore32(window_.data() + subAddress, value); }

// A sector missing from flash_ counts as erased. Address 0x1010 is byte 0x10 of sector 1.
std::uint8_t TahitiPart::FlashByte(std::uint32_t address) const {
    auto it = flash_.find(address / kTahitiSectorBytes);
    return it == flash_.end() ? 0xFF : it->second[address % kTahitiSectorBytes];
}

std::vector<std::uint8_t> TahitiPart::FlashSector(std::uint32_t sector) const {
    auto it = flash_.find(sector);
    return it == flash_.end() ? std::vector<std::uint8_t>(kTahitiSectorBytes, 0xFF) : it->second;
}

// An empty optional means the request is not one this part answers, as opposed to an error answer,
// which means it was recognised and refused.
std::optional<CapeAnswer> TahitiPart::Handle(const CapeRequest& r) {
    if (r.moduleId == kCapeSystemModule) {
        switch (r.commandId) {
            case 0x1D4:
                return Read(r);
            case 0x0D4:
                return Write(r);
            case 0x05F:  // the firmware lets go of the part's bus (0) or takes it back (1)
                bracketOpen_ = r.payload[0] == 0;
                return Ok();
            case 0x0A6:  // reset the part: 1 into its boot ROM, 0 into its firmware
                if (r.payload[0] == 1) {
                    ResetIntoRom(kStatusReady);
                } else {
                    // Any payload other than 1 ends here. Flash, the received loader bytes and the
                    // message codes stay readable; just the stage and the window change.
                    stage_ = Stage::Running;
                    window_.fill(0);
                }
                return Ok();
            case 0x1D8: {  // the part's boot straps: address, register width, clock, stage
                // Three words are given, but the answer announces 13.
                CapeAnswer a = CapeAnswer::Words({kTahitiTargetWord, static_cast<std::uint32_t>(stage_), 0});
                a.wordCount = 13;
                return a;
            }
            default:
                return std::nullopt;
        }
    }
    if (r.moduleId == kCapeTahitiLoaderModule && (r.commandId == 0x402 || r.commandId == 0x405)) {
        if (r.commandId == 0x402 && !(r.payload[0] == 0 && r.payload[1] == 1 && r.payload[2] == 12 &&
                                      r.payload[3] == 12 && r.payload[4] == 0))
            return CapeAnswer::Error(kCapeErrBadArgument);
        // This is what arms the 0x403 reset below; 0x402 merely has its arguments checked.
        // ResetIntoRom clears the flag, so each 0x403 needs a fresh 0x405 before it.
        if (r.commandId == 0x405) prepared_ = true;
        return Ok();
    }
    if (r.moduleId == kCapeTahitiModule && r.commandId == 0x403) {  // reset into the ROM, boot select 0
        if (!prepared_) return CapeAnswer::Error(kCapeErrBadArgument);
        ResetIntoRom(kStatusAck);
        return Ok();
    }
    return std::nullopt;
}

// The reset has to come first, since it clears hudson_ and sets the stage to Rom. The ready word
// written last replaces whatever the reset put there: 'S' for a Hudson loader, 0x80 for the other
// kind.
void TahitiPart::EnterLoader(bool hudson) {
    ResetIntoRom(kStatusReady);
    hudson_ = hudson;
    stage_ = Stage::Loader;
    expectedSequence_ = 0;
    SetWord(0, hudson ? kStatusReady : kStatusNext);
}

// Forgets the whole previous load, including what the write commands delivered, so a later
// verification counts just the sectors written after this reset. Flash contents, image type, boot
// count and faults are kept. With a ready delay the status word stays 0 until Read has counted the
// delay down.
void TahitiPart::ResetIntoRom(std::uint32_t readyValue) {
    stage_ = Stage::Rom;
    prepared_ = false;
    window_.fill(0);
    readyValue_ = readyValue;
    readyDelay_ = faults_.romReadyDelay;
    awaitingAck_ = readyValue == kStatusAck;
    romBlock_ = 0;
    loader_.clear();
    loaderComplete_ = false;
    hudson_ = false;
    verified_ = false;
    codes_.clear();
    delivered_.clear();
    if (readyDelay_ == 0) SetWord(0, readyValue_);
}

CapeAnswer TahitiPart::Read(const CapeRequest& r) {
    const std::uint32_t sub = r.payload[1], count = r.payload[2];
    if (r.payload[0] != kTahitiTargetWord) return CapeAnswer::Error(kTahitiErrNoAck);
    // Limiting sub to 24 bits also keeps sub + count from wrapping around. One transfer carries at
    // most 40 bytes, that is 10 words.
    if ((sub >> 24) != 0 || sub % 4 || count == 0 || count % 4 || count > 40 || sub + count > kTahitiWindowBytes)
        return CapeAnswer::Error(kCapeErrBadArgument);

    CapeAnswer a;
    a.wordCount = count / 4;
    // The answer is filled before the countdowns below run, so the read that triggers a change
    // still shows the old status and the next one shows the new.
    for (std::uint32_t i = 0; i < count / 4; ++i) a.words[i] = Word(sub + 4 * i);
    if (sub != 0) return a;

    // Reads of the status word drive the slow parts of the device.
    if (stage_ == Stage::Rom && readyDelay_ > 0) {
        // With romReadyDelay 2, the first two status reads give 0 and the third gives the ready
        // value.
        a.words[0] = 0;
        if (--readyDelay_ == 0) SetWord(0, readyValue_);
    } else if (stage_ == Stage::RomDone && Word(0) == kStatusAccepted) {
        // A start delay of 3 lets three reads see 'O'; the third of them switches to the loader,
        // whose ready word shows on the fourth. If the host overwrites the 'O', the condition
        // above no longer holds and the loader does not start.
        if (startDelay_ > 0) --startDelay_;
        if (startDelay_ == 0) {
            stage_ = Stage::Loader;
            expectedSequence_ = 0;
            SetWord(0, hudson_ ? kStatusReady : kStatusNext);
        }
    } else if (stage_ == Stage::Loader && !codes_.empty() && (faults_.neverDone || doneDelay_ > 0)) {
        // The bit is masked in the answer alone; the window keeps the finished reply. The check
        // for recorded codes leaves the loader's first ready word, also 0x80, unmasked until a
        // message has arrived.
        a.words[0] &= ~0x80u;  // still working: the done bit is not there yet
        if (!faults_.neverDone) --doneDelay_;
    }
    return a;
}

CapeAnswer TahitiPart::Write(const CapeRequest& r) {
    const std::uint32_t sub = r.payload[1], count = r.payload[2];
    if (r.payload[0] != kTahitiTargetWord) return CapeAnswer::Error(kTahitiErrNoAck);
    if (sub % 4 || count == 0 || count % 4 || count > 40 || r.wordCount != 3 + count / 4 ||
        sub + count > kTahitiWindowBytes)
        return CapeAnswer::Error(kCapeErrBadArgument);
    // All words are stored before the status word is acted on, so a message or block header sent
    // in one transfer is complete when its handler looks at the window. Data that needs several
    // transfers must go first and sub-address 0 last.
    for (std::uint32_t i = 0; i < count / 4; ++i) SetWord(sub + 4 * i, r.payload[3 + i]);
    if (sub == 0) OnStatusWritten(r.payload[3]);
    return Ok();
}

// The value matters to the ROM alone: in the loader stage any write at 0 is a message, and while
// running or after 'O' the write has no further effect.
void TahitiPart::OnStatusWritten(std::uint32_t value) {
    if (stage_ == Stage::Loader) {
        OnMessage();
        return;
    }
    if (stage_ != Stage::Rom) return;
    // After a 'C' start nothing but a zero word counts; other values are ignored, blocks included,
    // until it arrives.
    if (awaitingAck_) {
        if (value == 0) {
            awaitingAck_ = false;
            SetWord(0, kStatusNext);
        }
        return;
    }
    switch (value) {
        case kStatusPending:
            if (!faults_.romStalls) OnRomBlock();
            break;
        case kStatusNoMoreData:
            // Two ways to be whole: the strict ROM has checked the complete loader and is waiting
            // for this word, or the lenient one has at least one block. A 'D' before any block is
            // fatal.
            if (loaderComplete_ || (!faults_.checkLoaderHeader && !loader_.empty())) {
                RomFinished();
            } else {
                SetWord(0, kStatusFatal);  // the loader is not whole
            }
            break;
        case kStatusAbort:
            // Blocks taken so far are dropped. A load begun with 'C' restarts at 0x80, which skips
            // a second acknowledgement.
            ResetIntoRom(readyValue_ == kStatusAck ? kStatusNext : kStatusReady);
            break;
        default:
            break;
    }
}

void TahitiPart::OnRomBlock() {
    const std::uint32_t number = Word(4), checksum = Word(8), words = Word(12);
    // Compares the number the host claims, before the block is checked, so even a damaged block
    // can trigger this.
    if (faults_.fatalAtBlock && *faults_.fatalAtBlock == number) {
        SetWord(0, kStatusFatal);
        return;
    }
    // The number must be exactly the next one: a block sent again after it was accepted gets 'T',
    // as does anything after a complete loader.
    bool good = words > 0 && words * 4 <= kTahitiRomMaxBlock && 16 + words * 4 <= kTahitiWindowBytes &&
                number == romBlock_ && !loaderComplete_;
    if (good) {
        // The checksum is the complement of the 32-bit sum of the other header words and the data.
        // Block 0 with the single data word 1 sums to 0x52 + 0 + 1 + 1 = 0x54, so the host must
        // send 0xFFFFFFAB.
        std::uint32_t sum = kStatusPending + number + words;
        for (std::uint32_t i = 0; i < words; ++i) sum += Word(16 + 4 * i);
        good = ~sum == checksum;
    }
    // Just blocks that were otherwise good use up the count: with badBlocks 2, the third valid
    // sending is accepted. romBlock_ does not move on 'T', so the host has to repeat the same
    // number.
    if (good && faults_.badBlocks > 0) {
        if (faults_.badBlocks != 0xFFFFFFFF) --faults_.badBlocks;
        good = false;
    }
    if (!good) {
        SetWord(0, kStatusRetry);
        return;
    }
    loader_.insert(loader_.end(), window_.begin() + 16, window_.begin() + 16 + words * 4);
    ++romBlock_;
    // Reads the start of everything collected, not of this block. A good block has at least one
    // word, so the four bytes exist from block 0 on.
    const std::uint32_t kind = CapeLoad32(loader_.data());
    hudson_ = kind == kKindHudson;
    if (!faults_.checkLoaderHeader) {
        // Whole once the host says so ('D'); until then every good block asks for the next.
        SetWord(0, kStatusNext);
        return;
    }

    // The strict ROM: the loader's own header tells its kind and length.
    const std::uint32_t total = loader_.size() >= 8 ? CapeLoad32(loader_.data() + 4) : 0;
    // A first block of a single word leaves total at 0 and is fatal, so the strict ROM needs the
    // length word in block 0. Bytes beyond the declared length are fatal too.
    if ((kind != kKindTahiti && kind != kKindHudson) || total < 12 || total % 4 || total > kLoaderMaxBytes ||
        loader_.size() > total) {
        SetWord(0, kStatusFatal);
        return;
    }
    if (loader_.size() < total) {
        SetWord(0, kStatusNext);
        return;
    }
    // The collected size equals total here, so the range is fully present. A loader of exactly 12
    // bytes has an empty range and must carry 0xFFFFFFFF.
    if (TahitiFletcher32(loader_.data() + 12, total - 12) != CapeLoad32(loader_.data() + 8)) {
        SetWord(0, kStatusFatal);
        return;
    }
    loaderComplete_ = true;
    if (faults_.askAfterLastBlock) {
        SetWord(0, kStatusReady);  // this ROM asks on and waits for 'D' before it starts the loader
    } else {
        RomFinished();
    }
}

void TahitiPart::RomFinished() {
    stage_ = Stage::RomDone;
    // A configured delay of 0 acts like 1: the first read that shows 'O' also starts the loader.
    startDelay_ = std::max<std::uint32_t>(faults_.loaderStartDelay, 1);
    if (hudson_) SetWord(8, kCheckWord);
    SetWord(0, kStatusAccepted);
}

void TahitiPart::Reply(std::uint8_t code, std::uint32_t length, const std::vector<std::uint32_t>& params) {
    std::uint8_t* p = window_.data();
    // Clearing first leaves the checksum field at zero while the sum is taken, as the loader
    // protocol here expects in both directions. Anything in the window behind `length` survives.
    std::memset(p, 0, length);
    p[0] = static_cast<std::uint8_t>(0x80 | (code & 0x3F));
    p[1] = expectedSequence_;
    p[2] = static_cast<std::uint8_t>(length);
    p[3] = static_cast<std::uint8_t>(length >> 8);
    // Parameters that do not fit into `length` are dropped. The 28-byte information reply has room
    // for exactly five.
    for (std::size_t i = 0; i < params.size() && 8 + 4 * i + 4 <= length; ++i) CapeStore32(p + 8 + 4 * i, params[i]);
    CapeStore32(p + 4, TahitiFletcher32(p, length));
    doneDelay_ = faults_.donePolls;
}

void TahitiPart::ErrorReply(int number) {
    std::uint8_t* p = window_.data();
    std::memset(p, 0, 12);
    // Keeps the low six bits of the negative number: -3 becomes 0x3D and the first byte 0xFD. The
    // checksum field of an error reply stays zero.
    p[0] = static_cast<std::uint8_t>(0xC0 | (static_cast<unsigned>(number) & 0x3F));
    p[1] = expectedSequence_;
    p[2] = 12;
    doneDelay_ = faults_.donePolls;
}

void TahitiPart::OnMessage() {
    const std::uint8_t* p = window_.data();
    const std::uint8_t code = p[0] & 0x3F;
    const std::uint8_t sequence = p[1];
    const std::uint32_t length = CapeLoad16(p + 2);
    const std::uint32_t checksum = CapeLoad32(p + 4);
    // Recorded before any check, so loaderCodes() also lists messages that were refused.
    codes_.push_back(code);

    // Every answer moves the sequence on, as the host counts it; after a block-number error
    // both sides start again from 1 (the bit the host takes for the block number is set).
    auto refuse = [&](int number) {
        // The reply carries the sequence number of the message it answers, so it must be written
        // before the counter changes.
        ErrorReply(number);
        expectedSequence_ = number == kLoaderErrBlockNumber ? 1 : static_cast<std::uint8_t>(expectedSequence_ + 1);
    };
    // The two top bits belong to replies and must be clear in a message. The length limit also
    // keeps the copy below within its 24 bytes.
    if ((p[0] & 0xC0) != 0 || length < 8 || length > 24 || length % 4) return refuse(kLoaderErrArgument);
    std::uint8_t copy[24];
    std::memcpy(copy, p, length);
    // The sum is defined with its own field at zero; working on a copy leaves the message in the
    // window intact.
    CapeStore32(copy + 4, 0);
    if (TahitiFletcher32(copy, length) != checksum) return refuse(kLoaderErrChecksum);
    // Checked after the checksum, so a damaged sequence byte is reported as a checksum error and
    // does not restart the count at 1.
    if (sequence != expectedSequence_) return refuse(kLoaderErrBlockNumber);

    // Counts just messages that passed the checks above. With skip 1 and times 2, the first
    // message with this code works, the next two are refused and the fourth works again.
    if (auto& e = faults_.loaderError; e && e->code == code) {
        if (e->skip > 0) {
            --e->skip;
        } else if (e->times > 0) {
            if (e->times != 0xFFFFFFFF) --e->times;
            return refuse(e->number);
        }
    }

    const std::uint32_t param0 = CapeLoad32(p + 8);
    const std::uint32_t sectors = sectorCount();
    int error = 0;
    std::uint32_t replyLength = 12;
    std::vector<std::uint32_t> params = {0};
    switch (code) {
        case 0x00:  // information: flash size as a power of two in the upper half
            // The default exponent 20 gives 0x00140001 as the first word.
            replyLength = 28;
            params = {flashExponent_ << 16 | 0x0001, 0x00EF4014, kTahitiSectorBytes, 0, 0};
            break;
        case 0x01:
        case 0x09:
        case 0x0E:
        case 0x10:
            break;
        case 0x02:
            if (param0 > 2) error = kLoaderErrArgument;
            imageType_ = param0;
            break;
        case 0x03:
            if ((param0 & 0xFFFF) >= sectors) {
                error = kLoaderErrArgument;
            } else {
                // The record in delivered_ stays, so a sector erased after its write no longer
                // matches and fails the verification unless it is written again.
                EraseSector(param0 & 0xFFFF);
            }
            break;
        case 0x04:
            flash_.clear();
            break;
        case 0x05:  // the answer carries one more word behind the reply
            // Offset 12 lies just behind the 12-byte reply, so Reply neither clears this word nor
            // includes it in the checksum.
            SetWord(12, param0);
            break;
        case 0x08: {
            // The byte count sits in the upper half: 0x10000002 writes 4096 bytes to sector 2. The
            // data is taken from offset 12 of the window and must be there before the message is
            // written.
            const std::uint32_t sector = param0 & 0xFFFF, count = param0 >> 16;
            if (sector >= sectors || count == 0 || count % 4 || count > kTahitiSectorBytes ||
                12 + count > kTahitiWindowBytes) {
                error = kLoaderErrArgument;
                break;
            }
            auto [it, added] = flash_.try_emplace(sector, kTahitiSectorBytes, 0xFF);
            // Writing 0xF0 over 0x0F leaves 0x00. Bytes behind `count` keep their old contents.
            for (std::uint32_t i = 0; i < count; ++i) it->second[i] &= window_[12 + i];  // NOR: bits only clear
            std::vector<std::uint8_t>& brought = delivered_[sector];
            // Records the sector as it would look had it been erased first, padded with 0xFF. Old
            // data left in flash then shows up as a difference in Verify.
            brought.assign(kTahitiSectorBytes, 0xFF);
            std::memcpy(brought.data(), window_.data() + 12, count);
            break;
        }
        case 0x0D: {
            const std::uint32_t count = CapeLoad16(p + 12);
            // Both arguments are read from the window before Reply overwrites it. A failed
            // verification is a normal reply with parameter 1, not an error reply.
            verified_ = Verify(count, CapeLoad32(p + 16));
            params = {verified_ ? 0u : 1u};
            break;
        }
        default:
            error = kLoaderErrUnknownCommand;
            break;
    }
    if (error != 0) return refuse(error);
    // Reply uses the current sequence number, so the increment follows it. The counter is one byte
    // and goes from 255 to 0.
    Reply(code, replyLength, params);
    ++expectedSequence_;
    // Without a successful verification, command 14 is still answered normally but starts nothing.
    if (code == 0x0E && verified_) RunImage();
}

// Every sector of the image holds what its write command delivered (a sector written without
// being erased does not), and the signature is the image's first word.
bool TahitiPart::Verify(std::uint32_t sectors, std::uint32_t signature) const {
    if (sectors == 0 || sectors > sectorCount()) return false;
    for (std::uint32_t s = 0; s < sectors; ++s) {
        auto it = delivered_.find(s);
        // A sector in the range that no write command brought since the last reset fails, even if
        // it is meant to be blank.
        if (it == delivered_.end() || FlashSector(s) != it->second) return false;
    }
    if (CapeLoad32(FlashSector(0).data()) != signature) return false;
    return !faults_.checkImageHeader || ImageHeaderValid(sectors, signature);
}

bool TahitiPart::ImageHeaderValid(std::uint32_t sectors, std::uint32_t signature) const {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(sectors) * kTahitiSectorBytes);
    for (std::uint32_t s = 0; s < sectors; ++s) {
        std::vector<std::uint8_t> sector = FlashSector(s);
        bytes.insert(bytes.end(), sector.begin(), sector.end());
    }
    // The checksum skips the first 32 bytes, which hold the checksum itself and also the version
    // words at 16 to 31; a changed version is therefore not noticed here. Verify has already made
    // sure there is at least one sector.
    return CapeLoad32(bytes.data()) == signature && CapeLoad32(bytes.data() + 4) == sectors &&
           CapeLoad32(bytes.data() + 8) ==
               TahitiFletcher32(bytes.data() + kImageHeaderBytes, bytes.size() - kImageHeaderBytes);
}

void TahitiPart::RunImage() {
    // The new image starts once the loader has answered; the firmware then finds the part
    // active and reads its version from it.
    std::array<std::uint32_t, 4> version{};
    std::vector<std::uint8_t> sector = FlashSector(0);
    // The version comes from flash, not from the window, so it is the one the written image really
    // holds.
    for (std::size_t i = 0; i < 4; ++i) version[i] = CapeLoad32(sector.data() + 16 + 4 * i);
    firmware_.state().tahitiVersion = version;
    firmware_.SetTahitiActive(true);
    ++boots_;
    // The register window stays as the loader left it until the next reset.
}

std::vector<std::uint8_t> BuildTahitiBootloader(bool tahitiKind, std::uint32_t size) {
    // Rounds down to whole words: 10 becomes 8, and 2 becomes 0 and is then raised to 4.
    size = std::max<std::uint32_t>(4, size & ~3u);
    std::vector<std::uint8_t> bytes(size);
    // A fixed seed makes calls with the same arguments return identical bytes. The header words at
    // 4 and 8 hold generated bytes as well until SealTahitiBootloader fills them in.
    std::uint32_t x = 0x2545F491;
    for (std::uint32_t i = 4; i < size; ++i) {
        x = x * 1103515245 + 12345;
        bytes[i] = static_cast<std::uint8_t>(x >> 16);
    }
    CapeStore32(bytes.data(), tahitiKind ? kKindTahiti : kKindHudson);
    return bytes;
}

std::vector<std::uint8_t> BuildTahitiImage(std::uint32_t type, std::uint32_t sectors,
                                           std::array<std::uint32_t, 4> version, std::uint32_t tail,
                                           std::optional<std::uint32_t> erasedSector) {
    sectors = std::max<std::uint32_t>(1, sectors);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(sectors) * kTahitiSectorBytes + tail, 0xFF);
    std::uint32_t x = 0x1D872B41 + sectors;
    for (std::uint32_t s = 0; s < sectors; ++s) {
        // Sector 0 is filled even when asked to be erased, because it holds the signature and the
        // version.
        if (erasedSector && *erasedSector == s && s != 0) continue;
        // Filled up to a length that differs per sector; the rest stays erased.
        const std::uint32_t used = kTahitiSectorBytes - 4 * ((s * 37 + 11) % 256);
        // Sector 0 is filled for 4096 - 4 * 11 = 4052 bytes, sector 1 for 4096 - 4 * 48 = 3904.
        for (std::uint32_t i = 0; i < used; ++i) {
            x = x * 1103515245 + 12345;
            std::uint8_t b = static_cast<std::uint8_t>(x >> 16);
            // Replacing 0xFF keeps the generated part free of bytes that look erased.
            bytes[static_cast<std::size_t>(s) * kTahitiSectorBytes + i] = b == 0xFF ? 0x5A : b;
        }
    }
    for (std::size_t i = static_cast<std::size_t>(sectors) * kTahitiSectorBytes; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i);
    // Any type other than 0 and 1 gets the erased word. The header is written after the filling,
    // which would otherwise overwrite it.
    const std::uint32_t signature = type == 0 ? 0x434C4645u : type == 1 ? 0x43534645u : 0xFFFFFFFFu;
    CapeStore32(bytes.data(), signature);
    for (std::size_t i = 0; i < 4; ++i) CapeStore32(bytes.data() + 16 + 4 * i, version[i]);
    return bytes;
}

void SealTahitiBootloader(std::vector<std::uint8_t>& loader) {
    // A loader too short for the three header words is left unchanged.
    if (loader.size() < 12) return;
    CapeStore32(loader.data() + 4, static_cast<std::uint32_t>(loader.size()));
    CapeStore32(loader.data() + 8, TahitiFletcher32(loader.data() + 12, loader.size() - 12));
}

void SealTahitiImage(std::vector<std::uint8_t>& image) {
    // The division drops a partial sector at the end: 2 sectors plus 100 bytes count as 2, and the
    // checksum covers 8192 - 32 = 8160 bytes. This matches what ImageHeaderValid computes from
    // flash.
    const std::size_t sectors = image.size() / kTahitiSectorBytes;
    if (sectors == 0) return;
    CapeStore32(image.data() + 4, static_cast<std::uint32_t>(sectors));
    CapeStore32(image.data() + 8, TahitiFletcher32(image.data() + kImageHeaderBytes,
                                                   sectors * kTahitiSectorBytes - kImageHeaderBytes));
}

// --- every headset gets a part ------------------------------------------------------------------
namespace {

// The initializer runs for its side effect, registering the callback that builds one part per
// headset. The part keeps a reference to the firmware it is attached to, so it must not be used
// after that firmware is gone.
const bool registered = RegisterHeadsetExtension("tahiti-part", [](Machine&, CapeHeadsetModel& headset) {
    headset.firmware().AttachPort(std::make_shared<TahitiPart>(headset.firmware()));
});

}  // namespace

TahitiPart* FindTahitiPart(CapeHeadsetModel& headset) {
    (void)registered;
    // The first matching port wins. The pointer is borrowed, so the caller must not delete it.
    for (CapeCommandPort* port : headset.firmware().ports())
        if (auto* part = dynamic_cast<TahitiPart*>(port)) return part;
    return nullptr;
}

}  // namespace quillon::sim
