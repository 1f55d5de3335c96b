// SPDX-License-Identifier: MIT
// The table of commands. A new command is one function (in a cli/commands_*.cpp file) and one
// entry here; its help, the manual page and the bash completion follow from the entry.
#include "cli/cli.h"

namespace quillon::cli {

// Ties each command word to the function that runs it and to the texts that describe it, and looks
// entries up by exact name. The table is built on the first call and stays constant from then on;
// FindCommand scans it and hands out a pointer into it, through which a caller reaches `run` with
// a Context. The same strings feed the manual page and the bash completion, which cut the synopsis
// into words, so its spelling is input to code as well as text to read. Both outputs also keep the
// order of the entries.
const std::vector<Command>& Commands() {
    // The initialisers are positional: name, synopsis, summary, run, details, then the optional
    // completions, so a member inserted in the middle of Command shifts the entries. Leaving out
    // the last one gives "", as `info` does; no text may be null, because the generators build
    // strings from them and read their first character. In a synopsis, placeholders are upper case
    // and literal words lower case: `check FILE [--chunks]` makes completion offer `check`,
    // `--chunks` and file names, while `check file` would offer the word `file` and no paths.
    // ManPage puts the full stop after the summary, so the summary carries none.
    static const std::vector<Command> table = {
        {"list", "[--all]", "list the HID interfaces that match a device signature (--all: every one, and why not)",
         &CommandList,
         "Walks the machine's HID interfaces and prints, for each one that matches a row of the "
         "signature table, its path, vendor and product ids, version and the device type it "
         "matched. Opens no device. With --all, when no device is found: every HID interface seen, "
         "with its ids, usage page, usage, report lengths and string 41, the row it matches or the one "
         "it came closest to and what differs, and the interfaces that could not be opened; on Linux "
         "those are hidraw nodes without access, which the udev rule (quillon(1), FILES) gives to the "
         "user at the seat."},
        {"info", "", "open the device and show its identity strings and versions", &CommandInfo,
         "Opens the device (--vid/--pid narrow the search) and shows its manufacturer, product and "
         "serial-number strings, USB version, firmware version, chip code and, on a headset, the "
         "Tahiti part's versions; on an older chip family also the family, chip version, EEPROM size, "
         "whether the EEPROM is detected and its layout valid, and the storage area. An item that fails shows its error; the exit status is then 1."},
        {"get", "FEATURE", "show anc, eq, sidetone or voice-prompt", &CommandGet,
         "Shows one audio feature of the open device: anc (noise cancellation mode 0 to 2), eq "
         "(equaliser profile 0 to 15), sidetone or voice-prompt (on or off; --json gives 1 or 0).",
         "anc eq sidetone voice-prompt"},
        {"set", "FEATURE VALUE", "set anc, eq, sidetone, voice-prompt, anc-status or af-status", &CommandSet,
         "Sets one audio feature: anc 0..2, eq 0..15, sidetone on|off, voice-prompt on|off, "
         "anc-status on|off, af-status on|off. Numbers are decimal or 0x-hexadecimal; a switch also "
         "takes 1 or 0. A value the device refuses gives its error (12: Invalid parameter) and exit "
         "status 1.",
         "anc eq sidetone voice-prompt anc-status af-status on off"},
        {"reset", "", "reset the device", &CommandReset, "Resets the open device."},
        {"serial", "[set TEXT]", "show the serial numbers, or store a new one", &CommandSerial,
         "Without arguments shows the device's serial numbers; with set TEXT stores TEXT (ASCII) as "
         "the new serial number."},
        {"vendor-mode", "0|1", "switch the vendor mode of a DE2198z named Revuru", &CommandVendorMode,
         "Sends the vendor-mode report (1: on, 0: off). Only a DE2198z whose name begins with "
         "Revuru takes it; any other device answers 11 (Invalid operation) and exit status 1."},
        {"listen", "[--seconds N]", "print unsolicited input reports (--count N: stop after N)", &CommandListen,
         "Starts the device's input-report reader and prints every unsolicited report (buttons, "
         "status changes) until N seconds have passed (--seconds) or N reports arrived (--count).",
         "--count"},
        {"i2c", "read REG [COUNT] | write REG BYTE... [--address A]", "read or write registers of a chip on the I2C bus",
         &CommandI2c,
         "On a headset: the registers of the chip behind its I2C tunnel (found first, at 0x14 or 0x54), "
         "one byte per transfer; COUNT (default 1, at most 256) bytes from REG on (--address is refused "
         "there). On a RU2070v-family device: a transfer of up to 32 bytes to the device at --address A "
         "on the chip's I2C bus. Registers are 16-bit: REG + COUNT - 1 must not pass 0xFFFF. Numbers "
         "are decimal or 0x-hexadecimal.",
         "read write --address"},
        {"patch-i2c", "write|verify FILE", "write or verify an S37 patch in the chip behind the headset's I2C tunnel",
         &CommandPatchI2c,
         "Writes the S37 patch FILE into the memory of the chip behind the headset's I2C tunnel and reads "
         "every chunk back to compare (write), or only compares (verify), with a progress bar on "
         "standard error. Exit status 1 when the chip is not found, the file is refused or a chunk "
         "differs.",
         "write verify"},
        {"tahiti-download", "BOOTLOADER.bin IMAGE.img [--erase-mode 0|1|2] [--boot-select 0|1]",
         "download firmware into the Tahiti part", &CommandTahitiDownload,
         "Downloads IMAGE.img into the headset's Tahiti part through the loader BOOTLOADER.bin, with "
         "a progress line per sector written, and shows the part's firmware version afterwards. "
         "--erase-mode chooses how the loader erases (0, 1 or 2); --boot-select 1 skips the boot "
         "preparation."},
        {"tahiti", "build-sample DIR", "write a sample Tahiti bootloader and image for the simulated part", &CommandTahiti,
         "Writes tahiti_loader.bin and tahiti_image.img into DIR: a pair that the simulated Tahiti "
         "part accepts (quillon --sim tahiti-download DIR/tahiti_loader.bin DIR/tahiti_image.img)."},
        {"upgrade", "FILE", "upgrade the device's firmware from an image file, with a progress bar", &CommandUpgrade,
         "Upgrades the open device from the image FILE (.sfs for a headset, a .ptc patch for the older "
         "chip families) while a second thread "
         "draws the progress on standard error (a bar on a terminal, plain lines otherwise). Exit "
         "status 1 when the upgrade fails."},
        {"station", "--image FILE [--log FILE.jsonl] [--count N] [--force] [--set FEATURE=VALUE ...]",
         "upgrade every accessory as it is plugged in, one log line per accessory", &CommandStation,
         "A bench loop: waits for an accessory (saying \"plug in an accessory\"), reads its serial number, "
         "family and version, skips it when the version equals the image's (unless --force), otherwise "
         "upgrades it with the progress bar, resets it where the family allows, waits for it to come back "
         "and reads the version again, applies the --set features (for example anc=0 eq=3), shows one "
         "result line, says \"unplug it\" and waits for the next. An .sfs image suits the headset, a "
         ".ptc/.xptc patch the family it was made for. --log appends one JSON line per accessory (time, "
         "serial number, family, version before and after, result code and text, seconds, the reason of a "
         "skip or failure), synced to disk before the next one. --count N ends after N accessories. Ctrl-C "
         "lets the accessory in hand finish and ends after its line (exit 130); a second within two seconds "
         "stops at once, and that accessory must be upgraded again. Exit status 1 when one failed.",
         "--image --log --count --force --set"},
        {"eeprom", "save FILE | restore FILE | blank", "save, restore or blank the EEPROM of an older chip family",
         &CommandEeprom,
         "save FILE writes the whole EEPROM to FILE as a raw image, exactly as large as the EEPROM; "
         "restore FILE writes such an image back (its first byte last, after the rest is written and "
         "verified); blank erases the EEPROM to 0xFF. A file of another size than the EEPROM is "
         "refused with 11 before anything is written.",
         "save restore blank"},
        {"patch", "analyse|write|verify FILE", "analyse, write or verify an S37 patch on an older chip family",
         &CommandPatch,
         "Runs the device's own EEPROM patch on FILE (.ptc/.s37, or a .xptc container): analyse shows "
         "the patch's statistics without writing; write writes it with verification, keeping what the "
         "patch and the EEPROM's layout protect (the serial number); verify compares the EEPROM with "
         "the patch and lists every mismatch (exit status 1 when there is one). write and verify draw "
         "their progress on standard error.",
         "analyse write verify"},
        {"flash", "info", "show the SPI flash size, identification and file-system layout", &CommandFlash,
         "Draws a one-line map of the flash file system (headers, the two partitions with the active "
         "one in capitals, the storage area), then shows the SPI flash size and identification and the "
         "layout: the version, the partitions and which one is active, the populated, files and "
         "storage areas."},
        {"sfs", "build OUT [SETTING...] | info FILE", "write a synthetic SFS image, or show what an image holds", &CommandSfs,
         "sfs build OUT [headset] [version=V] [seed=S] [headers=N] [image-blocks=N] [partition-size=N] "
         "[full] [hudson] writes a synthetic SFS image (headset: one that fits the simulated headset). "
         "sfs info FILE shows what the image parser finds in FILE.",
         "headset full hudson version= seed= headers= image-blocks= partition-size="},
        {"s37", "check FILE [--chunks]", "check an S37 record file; --chunks lists its contiguous chunks", &CommandS37,
         "Reads FILE as S37 records (S3 data, S7 end) and shows the record counts, the payload and the "
         "highest address; --chunks also lists each contiguous chunk with its start and length. A bad "
         "file gives exit status 1 with the result code and the number of the failing line."},
        {"ptc", "info FILE [--partition 1|2|both]", "analyse a PTC patch or container as an upgrade would", &CommandPtc,
         "Analyses an S37 patch, or a PTC container's partition 1, 2 or both, without a device: the "
         "record counts, the highest address, the magic-byte count, the device and file type, the "
         "layout fields and the protected ranges an analysis would register."},
        {"trace", "decode FILE", "show an HID trace (--trace FILE) as protocol lines (--json: one record per line)",
         &CommandTrace,
         "Reads a trace written with --trace and prints one line per protocol step with its time and "
         "the gap to the previous line: CAPE frames by module and command with their words, their "
         "replies' status (polls counted), the Tahiti loader's mailbox messages with their checksum "
         "verdict, the memory-access reports of the older families (type, address, length, data, "
         "checksum), and other reports as they are."},
        {"docs", "man | bash-completion", "write the manual page or the bash completion script", &CommandDocs,
         "Writes the manual page (roff) or the bash completion script to standard output; both come "
         "from this table of commands, and the build installs them."},
    };
    // Returns a reference to the function's own static, so callers share one table and nothing is
    // copied. C++ initialises such a static exactly once, even when several threads make the first
    // call together, and code that runs during another file's static initialisation can already
    // use it. Because the vector is const it cannot grow or reallocate, so addresses of its
    // elements stay good until the static is destroyed at program exit. FindCommand relies on
    // this: returning the vector by value would leave its result pointing into a destroyed copy.
    return table;
}

// Compares whole strings by content, with case, and accepts no abbreviation: `up` does not find
// `upgrade`, and neither does `Upgrade`. Exact comparison matters because some names begin with
// another name. Looking up `tahiti` passes over `tahiti-download`, which stands earlier in the
// table, and stops at the next entry; `patch` likewise passes over `patch-i2c`. A prefix test
// would return the wrong command in both cases. The pointer belongs to the table, so the caller
// must not delete it.
const Command* FindCommand(const std::string& name) {
    // The loop variable has to be a reference: `&command` is then the address of the table's own
    // element, while with a copy it would point at a local that is gone after the return. The
    // first match ends the scan, so names must be unique. A second entry with a name already taken
    // would never be returned here, although the manual page and the completion script would still
    // print it.
    for (const Command& command : Commands())
        if (name == command.name) return &command;
    // An empty name ends up here as well, since no entry has one. Nothing is printed, so telling
    // the user about an unknown word is left to the caller, which must test for null before it
    // touches `run` or the texts.
    return nullptr;
}

}  // namespace quillon::cli
