// SPDX-License-Identifier: MIT
// The catalogue of outcomes. Both tables hold the same wording in the same order;
// index = result code.
#include "base/result_codes.h"

namespace quillon {

// Position alone ties a message to its code; the trailing numbers are not checked by the compiler.
// A new message therefore goes at the end, together with a new enum value and a larger
// kResultCodeCount. For example, kCrcVerifyFailed is 70 and selects "CRC number verify failed".
// Too many entries fail to compile, but too few are accepted and leave null pointers at the end. A
// dropped comma does just that: two neighbouring literals merge, the later messages move down one
// index and entry 74 becomes null.
const char* const kResultMessages[kResultCodeCount] = {
    "OK",  // 0
    "Operation aborted by user",  // 1
    "System (OS) error",  // 2
    "Device not found",  // 3
    "Device not ready",  // 4
    "Insufficient memory",  // 5
    "Feature not implemented",  // 6
    "Invalid (null) pointer",  // 7
    "Invalid handle",  // 8
    "Invalid interface",  // 9
    "Invalid device type",  // 10
    "Invalid operation",  // 11
    "Invalid parameter",  // 12
    "Invalid configuration",  // 13
    "Invalid memory type",  // 14
    "Invalid memory access",  // 15
    "Invalid memory address",  // 16
    "Invalid (null) buffer",  // 17
    "Invalid (zero) buffer size",  // 18
    "Insufficient (too small) buffer size",  // 19
    "Invalid bit field",  // 20
    "Invalid bit field value",  // 21
    "Invalid length of USB string",  // 22
    "Invalid descriptor of USB string",  // 23
    "Device read error",  // 24
    "Device write error",  // 25
    "File open error",  // 26
    "File read error",  // 27
    "File write error",  // 28
    "File close error",  // 29
    "Invalid patch file",  // 30
    "Incompatible patch file (conflict with EEPROM size)",  // 31
    "Incompatible patch file (wrong device)",  // 32
    "Incompatible patch file (wrong FW version)",  // 33
    "Incompatible patch file (unsafe contents)",  // 34
    "Patch verification failed",  // 35
    "Memory is not patchable",  // 36
    "Serial number is not supported",  // 37
    "Serial number is not programmed",  // 38
    "Serial number is already programmed",  // 39
    "Serial number is too long",  // 40
    "Serial number is too short",  // 41
    "Serial number template is undefined",  // 42
    "Invalid serial number",  // 43
    "EEPROM not detected",  // 44
    "EEPROM size is unknown",  // 45
    "EEPROM storage area is not supported",  // 46
    "OTP already programmed",  // 47
    "CAPE: Firmware command returned with error",  // 48
    "CAPE: Invalid Firmware image file",  // 49
    "CAPE: Invalid Firmware upgrade type",  // 50
    "CAPE: SPI memory write failure",  // 51
    "CAPE: SPI memory invalidate failure",  // 52
    "CAPE: SPI memory validate failure",  // 53
    "CAPE: Corrupted file system",  // 54
    "CAPE: Invalid location in file system",  // 55
    "CAPE: Invalid size of file",  // 56
    "CAPE: Invalid index of file",  // 57
    "CAPE: Invalid name of file",  // 58
    "CAPE: file is already open",  // 59
    "CAPE: file not found",  // 60
    "CAPE: file system is full",  // 61
    "CAPE: file system table is full",  // 62
    "CAPE: Attempt to read/write beyond file",  // 63
    "CAPE: Invalid Firmware Bootloader file",  // 64
    "CAPE: I2C read/write timeout",  // 65
    "I2C data is NOT 4 bytes aligned",  // 66
    "I2C address is NOT 4 bytes aligned",  // 67
    "I2C Fatal error",  // 68
    "Load image timeout",  // 69
    "CRC number verify failed",  // 70
    "I2C error",  // 71
    "Block number error",  // 72
    "Flash memory is not supported",  // 73
    "No more data left",  // 74
};

// The same messages as UTF-16 literals, for callers that need char16_t text without converting at
// run time. The compiler checks neither the wording nor the order against the narrow table, so an
// edit to one must be repeated at the same index in the other. ResultMessage reads only the narrow
// table; code that indexes this one has to compare the code with kResultCodeCount itself, since
// index 75 is already past the end. The extern declaration in the header gives this const array
// external linkage.
const char16_t* const kResultMessagesWide[kResultCodeCount] = {
    u"OK",  // 0
    u"Operation aborted by user",  // 1
    u"System (OS) error",  // 2
    u"Device not found",  // 3
    u"Device not ready",  // 4
    u"Insufficient memory",  // 5
    u"Feature not implemented",  // 6
    u"Invalid (null) pointer",  // 7
    u"Invalid handle",  // 8
    u"Invalid interface",  // 9
    u"Invalid device type",  // 10
    u"Invalid operation",  // 11
    u"Invalid parameter",  // 12
    u"Invalid configuration",  // 13
    u"Invalid memory type",  // 14
    u"Invalid memory access",  // 15
    u"Invalid memory address",  // 16
    u"Invalid (null) buffer",  // 17
    u"Invalid (zero) buffer size",  // 18
    u"Insufficient (too small) buffer size",  // 19
    u"Invalid bit field",  // 20
    u"Invalid bit field value",  // 21
    u"Invalid length of USB string",  // 22
    u"Invalid descriptor of USB string",  // 23
    u"Device read error",  // 24
    u"Device write error",  // 25
    u"File open error",  // 26
    u"File read error",  // 27
    u"File write error",  // 28
    u"File close error",  // 29
    u"Invalid patch file",  // 30
    u"Incompatible patch file (conflict with EEPROM size)",  // 31
    u"Incompatible patch file (wrong device)",  // 32
    u"Incompatible patch file (wrong FW version)",  // 33
    u"Incompatible patch file (unsafe contents)",  // 34
    u"Patch verification failed",  // 35
    u"Memory is not patchable",  // 36
    u"Serial number is not supported",  // 37
    u"Serial number is not programmed",  // 38
    u"Serial number is already programmed",  // 39
    u"Serial number is too long",  // 40
    u"Serial number is too short",  // 41
    u"Serial number template is undefined",  // 42
    u"Invalid serial number",  // 43
    u"EEPROM not detected",  // 44
    u"EEPROM size is unknown",  // 45
    u"EEPROM storage area is not supported",  // 46
    u"OTP already programmed",  // 47
    u"CAPE: Firmware command returned with error",  // 48
    u"CAPE: Invalid Firmware image file",  // 49
    u"CAPE: Invalid Firmware upgrade type",  // 50
    u"CAPE: SPI memory write failure",  // 51
    u"CAPE: SPI memory invalidate failure",  // 52
    u"CAPE: SPI memory validate failure",  // 53
    u"CAPE: Corrupted file system",  // 54
    u"CAPE: Invalid location in file system",  // 55
    u"CAPE: Invalid size of file",  // 56
    u"CAPE: Invalid index of file",  // 57
    u"CAPE: Invalid name of file",  // 58
    u"CAPE: file is already open",  // 59
    u"CAPE: file not found",  // 60
    u"CAPE: file system is full",  // 61
    u"CAPE: file system table is full",  // 62
    u"CAPE: Attempt to read/write beyond file",  // 63
    u"CAPE: Invalid Firmware Bootloader file",  // 64
    u"CAPE: I2C read/write timeout",  // 65
    u"I2C data is NOT 4 bytes aligned",  // 66
    u"I2C address is NOT 4 bytes aligned",  // 67
    u"I2C Fatal error",  // 68
    u"Load image timeout",  // 69
    u"CRC number verify failed",  // 70
    u"I2C error",  // 71
    u"Block number error",  // 72
    u"Flash memory is not supported",  // 73
    u"No more data left",  // 74
};

// The result points to a string literal, so it stays valid for the whole run and the caller must
// neither free nor modify it. Nothing is allocated or locked, which lets error paths call this
// even after kInsufficientMemory, and from several threads at once. Both tables are
// constant-initialized, so a call made while other static objects are still being constructed also
// finds the messages in place. The result is not null as long as the table has a message for each
// index.
const char* ResultMessage(ResultCode code) {
    // One upper bound is enough because ResultCode is unsigned: a negative value converted to it,
    // such as -1, becomes 4294967295 and takes the fallback instead of indexing before the table.
    // Code 74 still yields "No more data left", while 75 is the first to get the fixed text. The
    // comparison uses the same constant that sizes the table, so the two limits move together when
    // codes are added.
    return code < kResultCodeCount ? kResultMessages[code] : "Unknown result code";
}

}  // namespace quillon
