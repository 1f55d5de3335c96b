# SPDX-License-Identifier: MIT
"""The Quillon headset library for Python, through ctypes (no compile step).

    import quillon
    with quillon.open() as dev:          # vendor_id=, product_id= narrow the search
        print(dev.product, dev.firmware_version)
        dev.anc = 2
        dev.upgrade("fw.sfs", progress=lambda percent, errors: print(percent, "%"))

The library file is QUILLON_LIBRARY when set (the simulated libquillon_sim.so, for instance),
else libquillon.so.1 / Quillon.dll from the system's search path. Its log lines go to the
logger "quillon": warnings as WARNING, errors as ERROR, the rest as DEBUG.
"""

import ctypes
import logging
import os
import sys
import threading

__all__ = ["Device", "QuillonError", "open", "load_library"]

logger = logging.getLogger("quillon")
logger.addHandler(logging.NullHandler())

INVALID_HANDLE = 8  # the code a closed Device answers with


class QuillonError(Exception):
    """A call of the library failed: `code` is its result code, `message` the code's text."""

    def __init__(self, code, function):
        self.code = code
        self.function = function
        self.message = _library().QuillonResultMessage(code).decode("utf-8", "replace")
        super().__init__(f"{function}: error {code}: {self.message}")


_LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_size_t, ctypes.c_char_p)
_loaded = None
_load_lock = threading.Lock()
_log_callbacks = None  # kept alive as long as the library may call them


def _line(raw):
    return raw.decode("utf-8", "replace").rstrip("\r\n")


def _on_trace(_context, raw):
    line = _line(raw)
    if "ERROR(" in line:
        return  # the error callback has it
    logger.log(logging.WARNING if line.startswith("WARN: ") else logging.DEBUG, "%s", line)


def _on_error(_context, raw):
    logger.error("%s", _line(raw))


def _default_names():
    if sys.platform == "win32":
        return ["Quillon.dll"]
    return ["libquillon.so.1", "libquillon.so"]


def _declare(lib):
    u16, u32, i32 = ctypes.c_uint16, ctypes.c_uint32, ctypes.c_int32
    text = ctypes.POINTER(ctypes.c_uint16)
    signatures = {
        "openDevice": (u32, [u16, u16]),
        "closeDevice": (u32, []),
        "ReadManufacturer": (u32, [text, i32]),
        "ReadProductString": (u32, [text, i32]),
        "ReadDeviceSN": (u32, [text, i32]),
        "ReadUSBVersion": (u32, [text, i32]),
        "ReadFirmwareVersion": (u32, [text, i32]),
        "SetANCStatus": (u32, [i32]),
        "SetAFStatus": (u32, [i32]),
        "SetEQProfile": (u32, [u32]),
        "GetEQProfile": (u32, []),
        "SetANC": (u32, [u32]),
        "GetANC": (u32, []),
        "SetSideTone": (u32, [u32]),
        "GetSideTone": (u32, []),
        "SetVoicePrompt": (u32, [u32]),
        "GetVoicePrompt": (u32, []),
        "ResetDevice": (u32, []),
        "UpgradeFirmware": (u32, [ctypes.c_char_p]),
        "ReadUpdateStatus": (u32, [ctypes.POINTER(u16)]),
        "QuillonResultMessage": (ctypes.c_char_p, [u32]),
        "QuillonSetLogCallbacks": (None, [_LogCallback, ctypes.c_size_t, _LogCallback, ctypes.c_size_t]),
        "QuillonSetLogMask": (u32, [u32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load_library(path=None):
    """Loads the library once per process (path, else QUILLON_LIBRARY, else the default names)
    and routes its log to `logging`. Returns the ctypes handle."""
    global _loaded, _log_callbacks
    with _load_lock:
        if _loaded is not None:
            return _loaded
        path = path or os.environ.get("QUILLON_LIBRARY")
        candidates = [path] if path else _default_names()
        errors = []
        for name in candidates:
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError as error:
                errors.append(str(error))
        else:
            raise OSError("cannot load the Quillon library: " + "; ".join(errors))
        _declare(lib)
        _log_callbacks = (_LogCallback(_on_trace), _LogCallback(_on_error))
        lib.QuillonSetLogCallbacks(_log_callbacks[0], 0, _log_callbacks[1], 0)
        _loaded = lib
        return lib


def _library():
    return _loaded if _loaded is not None else load_library()


def _check(code, function):
    if code != 0:
        raise QuillonError(code, function)


_TEXT_UNITS = 128
_current = None  # the one open Device of the process: the library keeps at most one


class Device:
    """The open headset. Opening another Device closes this one (the library holds one at a
    time); calls on a closed Device raise QuillonError with code 8 ("Invalid handle")."""

    def __init__(self, vendor_id=0, product_id=0):
        global _current
        lib = _library()
        previous, _current = _current, None
        if previous is not None:
            previous._open = False
        self._open = False
        code = lib.openDevice(vendor_id, product_id)
        if code != 0:
            lib.closeDevice()  # a device found before the failure would stay open, out of reach
            raise QuillonError(code, "openDevice")
        self._open = True
        _current = self

    def close(self):
        """Releases the device; closing twice is harmless."""
        global _current
        if self._open:
            self._open = False
            _current = None
            _library().closeDevice()

    @property
    def closed(self):
        return not self._open

    def __enter__(self):
        return self

    def __exit__(self, *_exception):
        self.close()

    def _lib(self, function):
        if not self._open:
            raise QuillonError(INVALID_HANDLE, function)
        return _library()

    def _call(self, function, *arguments):
        _check(getattr(self._lib(function), function)(*arguments), function)

    def _get(self, function):
        return getattr(self._lib(function), function)()

    def _text(self, function):
        buffer = (ctypes.c_uint16 * _TEXT_UNITS)()
        self._call(function, buffer, _TEXT_UNITS)
        return bytes(buffer).decode("utf-16-le", "replace").split("\0", 1)[0]

    # --- identity ---------------------------------------------------------------------------
    manufacturer = property(lambda self: self._text("ReadManufacturer"))
    product = property(lambda self: self._text("ReadProductString"))
    serial_number = property(lambda self: self._text("ReadDeviceSN"))
    usb_version = property(lambda self: self._text("ReadUSBVersion"), doc='four hex digits, "0100"')
    firmware_version = property(lambda self: self._text("ReadFirmwareVersion"))

    # --- features (the getters answer 0 when the device cannot tell) ---------------------------
    anc = property(lambda self: self._get("GetANC"), lambda self, mode: self._call("SetANC", mode),
                   doc="noise cancellation mode, 0 to 2")
    eq = property(lambda self: self._get("GetEQProfile"), lambda self, profile: self._call("SetEQProfile", profile),
                  doc="equaliser profile, 0 to 15")
    sidetone = property(lambda self: self._get("GetSideTone"), lambda self, value: self._call("SetSideTone", value),
                        doc="side tone, 0 or 1")
    voice_prompt = property(lambda self: self._get("GetVoicePrompt"),
                            lambda self, value: self._call("SetVoicePrompt", value), doc="voice prompts, 0 or 1")

    def anc_status(self, on):
        """Switches the ANC status on or off (the device does not report it back)."""
        self._call("SetANCStatus", 1 if on else 0)

    def af_status(self, on):
        self._call("SetAFStatus", 1 if on else 0)

    def reset(self):
        self._call("ResetDevice")

    # --- firmware upgrade --------------------------------------------------------------------
    def upgrade(self, path, progress=None, interval=0.05):
        """Upgrades the firmware from an image file. UpgradeFirmware runs in a worker thread;
        meanwhile progress(percent, errors) is called whenever ReadUpdateStatus changes, and
        once more at the end. An exception from `progress` stops the calls (the upgrade itself
        cannot be stopped) and is raised once the upgrade has ended."""
        lib = self._lib("UpgradeFirmware")
        encoded = os.fsencode(path) if sys.platform != "win32" else os.fspath(path).encode("mbcs")
        outcome = {}
        worker = threading.Thread(target=lambda: outcome.update(code=lib.UpgradeFirmware(encoded)),
                                  name="quillon-upgrade", daemon=True)
        status = (ctypes.c_uint16 * 2)()
        shown = None
        failure = None

        def report():
            nonlocal shown, failure
            lib.ReadUpdateStatus(status)
            current = (status[0], status[1])
            if progress is None or failure is not None or current == shown:
                return
            shown = current
            try:
                progress(*current)
            except BaseException as error:  # raised once the upgrade has ended
                failure = error

        worker.start()
        while worker.is_alive():
            report()
            worker.join(interval)
        report()
        if failure is not None:
            raise failure
        _check(outcome["code"], "UpgradeFirmware")


def open(vendor_id=0, product_id=0):
    """Opens the headset (0: any vendor or product) and returns it as a Device."""
    return Device(vendor_id, product_id)
