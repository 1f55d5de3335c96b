// SPDX-License-Identifier: MIT
// Unsolicited input reports: the process-wide registry of report callbacks and the reader
// threads that hand each report to the callback of its id.
//
// The registry is shared by every device object; an id has at most one entry, registering it
// again replaces the callback, and entries are never removed. A short lock guards lookups and
// registrations; a callback is always called without it.
//
// A reader reads one interface record of a device until it is stopped or the device goes away.
// Stopping is cooperative: the stopper sets the reader's stop flag, cancels its pending read and
// joins the thread, so the thread never dies holding a lock, a handle or a half-run callback.
//
// What a callback may do: call the library, register callbacks, stop its own reader and close
// the device (from the reader's own thread the stop does not wait: the reader ends once the
// callback returns, on handles of its own). What it may not do: keep the report pointer after it
// returns, block for long (a stop from another thread waits for the callback to finish), or wait
// for something that needs its own reader to have ended.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result_codes.h"
#include "hid/device.h"
#include "hid/records.h"
#include "os/os.h"

namespace quillon {

inline constexpr std::uint32_t kReaderStackSize = 0x40000;
inline constexpr std::uint32_t kReaderReportLength = 62;

// Adds or replaces the entry of `reportId`. 12 for a null callback or when the entry cannot be stored.
ResultCode RegisterInputReportCallback(std::uint8_t reportId, InputReportCallback callback);
// The callback registered for `reportId`, or none.
InputReportCallback FindInputReportCallback(std::uint8_t reportId);
// The ids of the registry in the order of their first registration.
std::vector<std::uint8_t> RegisteredInputReportIds();

// Starts a reader on `record` (its device path; the record keeps its own handles). Stores the
// thread's handle and id. 2 when the thread cannot be created or the record cannot be read (no
// device path or read handle, or the reader's own handle cannot be opened). The reader reads one
// input report of the record at a time (kReaderReportLength bytes when the record has no input
// report length): a longer buffer may be completed with several reports queued meanwhile.
ResultCode StartInputReader(const HidInterfaceInfo& record, os::Handle* thread, std::uint32_t* threadId);
// Stops the reader of `thread` and waits for it to end; closes the thread handle and everything
// the reader opened. Called from inside a callback, it only tells the reader to end after it.
void StopInputReader(os::Handle thread);
// Readers started and not yet ended (a reader ends when stopped or when its device is gone).
std::uint32_t RunningInputReaders();

}  // namespace quillon
