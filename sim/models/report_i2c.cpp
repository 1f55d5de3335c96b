// SPDX-License-Identifier: MIT
#include "sim/models/report_i2c.h"

#include <algorithm>

namespace quillon::sim {

std::optional<std::vector<std::uint8_t>> ReportI2cMaster::Handle(const std::uint8_t* report, std::size_t length) {
    if (report == nullptr || length < 5 || report[0] != 6) return std::nullopt;
    // The mask strips the option bits: 0x84 asks for 4 bytes.
    const std::size_t count = report[1] & 0x3F;
    const bool read = (report[2] & 1) != 0;
    const std::uint8_t address = report[2] >> 1;
    if (count == 0 || count > 32 || (!read && 5 + count > length)) return std::nullopt;
    ++requests_;
    std::vector<std::uint8_t> bytes = {report[3], report[4]};
    // Silence is tested after counting but before the bus is touched, so a silent master counts
    // writes without carrying them out.
    if (silent_) return std::nullopt;
    if (!read) {
        bytes.insert(bytes.end(), report + 5, report + 5 + count);
        bus_.Transfer(address, bytes.data(), bytes.size(), nullptr, 0);
        return std::nullopt;
    }
    // The buffer has room for the id and all requested bytes, even if the input report is shorter;
    // the resize below then drops the excess.
    std::vector<std::uint8_t> answer(std::max<std::size_t>(answerLength_, 1 + count), 0);
    answer[0] = 7;
    bus_.Transfer(address, bytes.data(), bytes.size(), answer.data() + 1, count);
    answer.resize(std::max<std::size_t>(answerLength_, 1));
    return answer;
}

}  // namespace quillon::sim
