// SPDX-License-Identifier: MIT
/* Quillon: control of a Divovare USB audio headset through its HID interface.
 *
 * The device functions return a result code (0 = OK; QuillonResultMessage names it) except the
 * four getters, which return the value read (0 on failure). Text buffers are arrays of 16-bit UTF-16
 * units; `length` is the capacity in units, terminator included. At most one device is open per
 * process; the host serialises openDevice/closeDevice with every other call. */
#ifndef QUILLON_QUILLON_H
#define QUILLON_QUILLON_H

#include <stdint.h>

#include "quillon/quillon_version.h"

#ifdef _WIN32
#  include <wchar.h>
typedef wchar_t quillon_char16; /* UTF-16 on Windows */
#  ifdef QUILLON_BUILDING_LIBRARY
#    define QUILLON_API __declspec(dllexport)
#  elif defined(QUILLON_STATIC) /* linked with the static library quillon_core, not the DLL */
#    define QUILLON_API
#  else
#    define QUILLON_API __declspec(dllimport)
#  endif
#else
typedef uint16_t quillon_char16; /* UTF-16 code unit */
#  define QUILLON_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Finds the accessory (0 = any vendor / product) and makes it the open device. */
QUILLON_API uint32_t openDevice(uint16_t vendorId, uint16_t productId);
/* Releases the open device; always 0. */
QUILLON_API uint32_t closeDevice(void);

QUILLON_API uint32_t ReadManufacturer(quillon_char16* buffer, int32_t length);
QUILLON_API uint32_t ReadProductString(quillon_char16* buffer, int32_t length);
QUILLON_API uint32_t ReadDeviceSN(quillon_char16* buffer, int32_t length);
/* USB release number as four uppercase hexadecimal digits ("0100"). */
QUILLON_API uint32_t ReadUSBVersion(quillon_char16* buffer, int32_t length);
QUILLON_API uint32_t ReadFirmwareVersion(quillon_char16* buffer, int32_t length);

/* Only the low 8 bits of `on` count (0 off, anything else on). */
QUILLON_API uint32_t SetANCStatus(int32_t on);
QUILLON_API uint32_t SetAFStatus(int32_t on);
QUILLON_API uint32_t SetEQProfile(uint32_t profile);     /* 0..15 */
QUILLON_API uint32_t GetEQProfile(void);
QUILLON_API uint32_t SetANC(uint32_t mode);              /* 0..2 */
QUILLON_API uint32_t GetANC(void);
QUILLON_API uint32_t SetSideTone(uint32_t value);        /* 0 or 1 */
QUILLON_API uint32_t GetSideTone(void);
QUILLON_API uint32_t SetVoicePrompt(uint32_t value);     /* 0 or 1 */
QUILLON_API uint32_t GetVoicePrompt(void);
QUILLON_API uint32_t ResetDevice(void);

/* Upgrades the open device from an image file (narrow path in the ANSI code page; UTF-8 on
 * Linux). Blocks until done; ReadUpdateStatus may be called meanwhile from another thread. */
QUILLON_API uint32_t UpgradeFirmware(const char* path);
/* status[0] = percentage, status[1] = read-back error total (low 16 bits each); returns the
 * error total. A null status is not written. */
QUILLON_API uint32_t ReadUpdateStatus(uint16_t* status);

/* The English message of a result code ("Invalid parameter" for 12), "Unknown result code" for a
 * number outside the catalogue. The text is static: the host neither frees nor changes it. */
QUILLON_API const char* QuillonResultMessage(uint32_t code);

/* The version of the loaded library ("1.0.60.63"; QUILLON_VERSION_STRING is that of the header
 * a program was built with). The text is static. */
QUILLON_API const char* QuillonGetVersion(void);

/* Diagnostic log: each callback receives one finished line (CR LF included). None is installed
 * by default; null removes one. */
typedef void (*QuillonLogCallback)(uintptr_t context, const char* line);
QUILLON_API void QuillonSetLogCallbacks(QuillonLogCallback trace, uintptr_t traceContext, QuillonLogCallback error,
                                        uintptr_t errorContext);
/* Sets the trace mask (default 0xE7) and returns the previous one. */
QUILLON_API uint32_t QuillonSetLogMask(uint32_t mask);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_QUILLON_H */
