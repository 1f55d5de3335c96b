// The table of commands. A new command is one function (in a cli/commands_*.cpp file) and one
// line here.
#include "cli/cli.h"

namespace quillon::cli {

const std::vector<Command>& Commands() {
    static const std::vector<Command> table = {
        {"list", "", "list the HID interfaces that match a device signature", &CommandList},
        {"info", "", "open the device and show its identity strings and versions", &CommandInfo},
        {"get", "FEATURE", "show anc, eq, sidetone or voice-prompt", &CommandGet},
        {"set", "FEATURE VALUE", "set anc, eq, sidetone, voice-prompt, anc-status or af-status", &CommandSet},
        {"reset", "", "reset the device", &CommandReset},
        {"serial", "[set TEXT]", "show the serial numbers, or store a new one", &CommandSerial},
        {"listen", "[--seconds N]", "print unsolicited input reports (--count N: stop after N)", &CommandListen},
        {"tahiti-download", "BOOTLOADER.bin IMAGE.img [--erase-mode 0|1|2] [--boot-select 0|1]",
         "download firmware into the Tahiti part", &CommandTahitiDownload},
        {"tahiti", "build-sample DIR", "write a sample Tahiti bootloader and image for the simulated part", &CommandTahiti},
        {"upgrade", "FILE", "upgrade the device's firmware from an image file, with a progress bar", &CommandUpgrade},
        {"flash", "info", "show the SPI flash size, identification and file-system layout", &CommandFlash},
        {"sfs", "build OUT [options] | info FILE", "write a synthetic SFS image, or show what an image holds", &CommandSfs},
        {"s37", "check FILE [--chunks]", "check an S37 record file; --chunks lists its contiguous chunks", &CommandS37},
        {"ptc", "info FILE [--partition 1|2|both]", "analyse a PTC patch or container as an upgrade would", &CommandPtc},
    };
    return table;
}

}  // namespace quillon::cli
