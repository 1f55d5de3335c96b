# SPDX-License-Identifier: MIT
"""The Quillon headset library for Python, through ctypes (no compile step).

    import quillon
    with quillon.open() as dev:          # vendor_id=, product_id= narrow the search
        print(dev.product, dev.firmware_version)
        dev.anc = 2
        dev.upgrade("fw.sfs", progress=lambda percent, errors: print(percent, "%"))

The library file is QUILLON_LIBRARY when set (the simulated libquillon_sim.so, for instance),
else libquillon.so.1 / Quillon.dll from the system's search path.

Its log lines go to the logger "quillon": warnings as WARNING, the rest as DEBUG. The lines the
library marks as errors are held while a call runs: they become ERROR records when the call
fails and DEBUG records when it succeeds (opening the headset, for one, probes commands that the
device is expected to refuse).

At interpreter exit the open device is closed and the log callbacks are removed, so that the
library never calls into an interpreter that has shut down.
"""

from __future__ import annotations

import atexit
import ctypes
import logging
import operator
import os
import re
import sys
import threading
from pathlib import Path
from typing import Callable, List, Optional, Union

__all__ = ["Device", "QuillonError", "open", "load_library", "library_version", "__version__"]


def _binding_version() -> str:
    try:
        from quillon._version import version  # written by the package build and by cmake --install

        return version
    except ImportError:
        pass
    # A source tree: the version of project() in the tree's CMakeLists.txt.
    try:
        text = (Path(__file__).resolve().parents[2] / "CMakeLists.txt").read_text(encoding="utf-8")
    except OSError:
        return "0+unknown"
    found = re.search(r"project\(Quillon VERSION ([0-9.]+)", text)
    return found.group(1) if found else "0+unknown"


__version__: str = _binding_version()
"""The binding's version, that of the Quillon release it belongs to ("1.0.60.63")."""

logger = logging.getLogger("quillon")
logger.addHandler(logging.NullHandler())

INVALID_HANDLE = 8  # the code a closed Device answers with

_U16 = 0xFFFF
_U32 = 0xFFFFFFFF


class QuillonError(Exception):
    """A call of the library failed.

    `code` is the library's result code, `message` its text from the library's catalogue
    ("Invalid parameter" for 12) and `function` the export that answered it, when known.
    The exception pickles, and prints as "SetANC: error 12: Invalid parameter".
    """

    def __init__(self, code: int, message: Optional[str] = None, function: Optional[str] = None) -> None:
        if message is None:
            message = _result_message(code)
        super().__init__(code, message, function)
        self.code: int = code
        self.message: str = message
        self.function: Optional[str] = function

    def __str__(self) -> str:
        prefix = f"{self.function}: " if self.function else ""
        return f"{prefix}error {self.code}: {self.message}"


_LogCallback = ctypes.CFUNCTYPE(None, ctypes.c_size_t, ctypes.c_char_p)
_loaded: Optional[ctypes.CDLL] = None
_load_lock = threading.Lock()
_log_callbacks = None  # kept alive as long as the library may call them
_calls = threading.local()  # .pending: the error lines of the call this thread is in


def _line(raw: bytes) -> str:
    return raw.decode("utf-8", "replace").rstrip("\r\n")


def _on_trace(_context: int, raw: bytes) -> None:
    line = _line(raw)
    if "ERROR(" in line:
        return  # the error callback has it
    logger.log(logging.WARNING if line.startswith("WARN: ") else logging.DEBUG, "%s", line)


def _on_error(_context: int, raw: bytes) -> None:
    pending = getattr(_calls, "pending", None)
    if pending is None:
        logger.error("%s", _line(raw))  # not within a call of the binding: nothing to judge it by
    else:
        pending.append(_line(raw))


def _invoke(function: str, *arguments, failed: Callable[[int], bool] = lambda code: code != 0) -> int:
    """Calls an export; the error lines it logs become ERROR records only if it failed."""
    outer = getattr(_calls, "pending", None)
    _calls.pending = []
    try:
        result = getattr(_library(), function)(*arguments)
    finally:
        lines, _calls.pending = _calls.pending, outer
    level = logging.ERROR if failed(result) else logging.DEBUG
    for line in lines:
        logger.log(level, "%s", line)
    return result


def _default_names() -> List[str]:
    if sys.platform == "win32":
        return ["Quillon.dll"]
    return ["libquillon.so.1", "libquillon.so"]


def _declare(lib: ctypes.CDLL) -> None:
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
        "QuillonGetVersion": (ctypes.c_char_p, []),
        "QuillonSetLogCallbacks": (None, [_LogCallback, ctypes.c_size_t, _LogCallback, ctypes.c_size_t]),
        "QuillonSetLogMask": (u32, [u32]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load_library(path: Union[str, os.PathLike, None] = None) -> ctypes.CDLL:
    """Loads the library once per process and routes its log to `logging`.

    The file is `path` when given, else the one QUILLON_LIBRARY names, else libquillon.so.1
    (Quillon.dll) from the system's search path. Returns the ctypes handle; raises OSError
    naming what it tried when nothing loads.
    """
    global _loaded, _log_callbacks
    with _load_lock:
        if _loaded is not None:
            return _loaded
        chosen = os.fspath(path) if path is not None else os.environ.get("QUILLON_LIBRARY") or None
        candidates = [chosen] if chosen else _default_names()
        errors = []
        for name in candidates:
            try:
                lib = ctypes.CDLL(name)
                break
            except OSError as error:
                errors.append(f"{name}: {error}")
        else:
            if path is not None:
                how = "the path given to load_library"
            elif chosen:
                how = "QUILLON_LIBRARY"
            else:
                how = "the default names (set QUILLON_LIBRARY to the library's file to load another)"
            raise OSError(f"cannot load the Quillon library, tried {how}: " + "; ".join(errors))
        _declare(lib)
        _log_callbacks = (_LogCallback(_on_trace), _LogCallback(_on_error))
        lib.QuillonSetLogCallbacks(_log_callbacks[0], 0, _log_callbacks[1], 0)
        _loaded = lib
        atexit.register(_at_exit)
        return lib


def _library() -> ctypes.CDLL:
    return _loaded if _loaded is not None else load_library()


def _result_message(code: int) -> str:
    try:
        return _library().QuillonResultMessage(code).decode("utf-8", "replace")
    except OSError:
        return "Unknown result code"


def library_version() -> str:
    """The version text of the loaded library ("1.0.60.63"); loads it if needed."""
    return _library().QuillonGetVersion().decode("ascii", "replace")


def _check(code: int, function: str) -> None:
    if code != 0:
        raise QuillonError(code, None, function)


def _unsigned(value: int, limit: int, what: str) -> int:
    """The value as an int within 0..limit, else ValueError before anything reaches the library
    (ctypes would pass it on cut to the C type's width)."""
    number = operator.index(value)  # TypeError for what is no integer
    if not 0 <= number <= limit:
        raise ValueError(f"{what} must be 0 to {limit}, not {number}")
    return number


_TEXT_UNITS = 128
_current: Optional["Device"] = None  # the one open Device of the process: the library keeps at most one


def _at_exit() -> None:
    # Runs while the interpreter still works, after its non-daemon threads (an upgrade) ended:
    # the device is closed as a host that calls close() would, then the library may call us no more.
    lib = _loaded
    if lib is None:
        return
    if _current is not None:
        _current.close()
    lib.QuillonSetLogCallbacks(_LogCallback(), 0, _LogCallback(), 0)


class Device:
    """The open headset (see open()).

    Opening another Device closes this one (the library holds one at a time); calls on a closed
    Device raise QuillonError with code 8 ("Invalid handle"). A Device is a context manager that
    closes it at the end of the block; one left open is closed at interpreter exit.
    """

    def __init__(self, vendor_id: int = 0, product_id: int = 0) -> None:
        global _current
        vendor = _unsigned(vendor_id, _U16, "vendor_id")
        product = _unsigned(product_id, _U16, "product_id")
        previous, _current = _current, None
        if previous is not None:
            previous._open = False
        self._open = False
        code = _invoke("openDevice", vendor, product)
        if code != 0:
            _invoke("closeDevice")  # a device found before the failure would stay open, out of reach
            raise QuillonError(code, None, "openDevice")
        self._open = True
        _current = self

    def close(self) -> None:
        """Releases the device; closing twice is harmless."""
        global _current
        if self._open:
            self._open = False
            _current = None
            _invoke("closeDevice")

    @property
    def closed(self) -> bool:
        """True once the device is closed (by close(), or by opening another one)."""
        return not self._open

    def __enter__(self) -> "Device":
        return self

    def __exit__(self, *_exception) -> None:
        self.close()

    def _require_open(self, function: str) -> None:
        if not self._open:
            raise QuillonError(INVALID_HANDLE, None, function)

    def _call(self, function: str, *arguments) -> None:
        self._require_open(function)
        _check(_invoke(function, *arguments), function)

    def _get(self, function: str) -> int:
        self._require_open(function)
        return _invoke(function, failed=lambda _value: False)

    def _text(self, function: str) -> str:
        self._require_open(function)
        buffer = (ctypes.c_uint16 * _TEXT_UNITS)()
        _check(_invoke(function, buffer, _TEXT_UNITS), function)
        return bytes(buffer).decode("utf-16-le", "replace").split("\0", 1)[0]

    # --- identity ---------------------------------------------------------------------------
    @property
    def manufacturer(self) -> str:
        """The USB manufacturer string ("Divovare")."""
        return self._text("ReadManufacturer")

    @property
    def product(self) -> str:
        """The USB product string."""
        return self._text("ReadProductString")

    @property
    def serial_number(self) -> str:
        """The USB serial-number string."""
        return self._text("ReadDeviceSN")

    @property
    def usb_version(self) -> str:
        """The USB release number as four hexadecimal digits ("0100")."""
        return self._text("ReadUSBVersion")

    @property
    def firmware_version(self) -> str:
        """The firmware's version text."""
        return self._text("ReadFirmwareVersion")

    # --- features (the getters answer 0 when the device cannot tell) ---------------------------
    @property
    def anc(self) -> int:
        """Noise cancellation mode, 0 to 2 on the headset (a value it refuses raises QuillonError 12)."""
        return self._get("GetANC")

    @anc.setter
    def anc(self, mode: int) -> None:
        self._call("SetANC", _unsigned(mode, _U32, "anc"))

    @property
    def eq(self) -> int:
        """Equaliser profile, 0 to 15 on the headset."""
        return self._get("GetEQProfile")

    @eq.setter
    def eq(self, profile: int) -> None:
        self._call("SetEQProfile", _unsigned(profile, _U32, "eq"))

    @property
    def sidetone(self) -> int:
        """Side tone, 0 (off) or 1 (on)."""
        return self._get("GetSideTone")

    @sidetone.setter
    def sidetone(self, value: int) -> None:
        self._call("SetSideTone", _unsigned(value, _U32, "sidetone"))

    @property
    def voice_prompt(self) -> int:
        """Voice prompts, 0 (off) or 1 (on)."""
        return self._get("GetVoicePrompt")

    @voice_prompt.setter
    def voice_prompt(self, value: int) -> None:
        self._call("SetVoicePrompt", _unsigned(value, _U32, "voice_prompt"))

    def anc_status(self, on: bool) -> None:
        """Switches the ANC status on or off (the device does not report it back)."""
        self._call("SetANCStatus", 1 if on else 0)

    def af_status(self, on: bool) -> None:
        """Switches the AF status on or off (the device does not report it back)."""
        self._call("SetAFStatus", 1 if on else 0)

    def reset(self) -> None:
        """Resets the device."""
        self._call("ResetDevice")

    # --- firmware upgrade --------------------------------------------------------------------
    def upgrade(self, path: Union[str, os.PathLike], progress: Optional[Callable[[int, int], None]] = None,
                interval: float = 0.05) -> None:
        """Upgrades the firmware from an image file and returns when the upgrade has ended.

        UpgradeFirmware runs in a worker thread; meanwhile progress(percent, errors) is called
        whenever ReadUpdateStatus changes, and once more at the end. An exception from
        `progress` stops the calls and is raised once the upgrade has ended.

        An upgrade cannot be stopped halfway (a device cut off mid-write may not start again):
        Ctrl-C (KeyboardInterrupt) while it runs is held until it has ended, with a warning on
        the logger, and raised then; the interpreter does not exit under a running upgrade.
        """
        self._require_open("UpgradeFirmware")
        encoded = os.fsencode(path) if sys.platform != "win32" else os.fspath(path).encode("mbcs")
        outcome = {}
        ended = threading.Event()

        def run() -> None:
            try:
                outcome["code"] = _invoke("UpgradeFirmware", encoded)
            finally:
                ended.set()

        # Not a daemon: an interpreter that exits waits for it instead of cutting it off. Its end
        # is awaited on an Event, not with join(): a join that KeyboardInterrupt cuts short can
        # mark the thread as stopped while it still runs.
        worker = threading.Thread(target=run, name="quillon-upgrade")
        lib = _library()
        status = (ctypes.c_uint16 * 2)()
        shown = None
        failure: Optional[BaseException] = None
        interrupted: Optional[BaseException] = None

        def report() -> None:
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
        while not ended.is_set():
            try:
                report()
                ended.wait(interval)
            except KeyboardInterrupt as error:
                if interrupted is None:
                    logger.warning("the firmware upgrade cannot be stopped halfway: waiting for it to end")
                interrupted = error
        worker.join()
        report()
        if interrupted is not None:
            code = outcome.get("code", -1)
            logger.warning("the interrupted firmware upgrade ended: error %d: %s", code, _result_message(code))
            raise interrupted
        if failure is not None:
            raise failure
        _check(outcome["code"], "UpgradeFirmware")


def open(vendor_id: int = 0, product_id: int = 0) -> Device:
    """Opens the headset (0: any vendor or product; each 0 to 0xFFFF) and returns it as a Device."""
    return Device(vendor_id, product_id)
