# SPDX-License-Identifier: MIT
import logging
import os
import pickle
import re
import signal
import sys
from pathlib import Path

import pytest

import quillon
from conftest import SOURCE, run_python, tool


@pytest.fixture
def dev():
    with quillon.open() as device:
        yield device


def test_identity_of_the_open_device_and_nothing_once_closed():
    with quillon.open() as dev:
        assert (dev.manufacturer, dev.product, dev.serial_number, dev.usb_version, dev.firmware_version) == (
            "Divovare", "Quillon Headset", "QH-000001", "0100", "1.2.3.4")
    assert dev.closed
    with pytest.raises(quillon.QuillonError) as error:
        dev.product
    assert (error.value.code, error.value.message) == (8, "Invalid handle")
    dev.close()  # twice is harmless


def test_vendor_and_product_ids_narrow_the_search():
    with quillon.open(vendor_id=0x1209, product_id=0x0001) as dev:
        assert dev.product == "Quillon Headset"
    with pytest.raises(quillon.QuillonError) as error:
        quillon.open(0x1209, 0x0002)
    assert (error.value.code, error.value.message) == (3, "Device not found")
    assert str(error.value) == "openDevice: error 3: Device not found"


def test_opening_again_closes_the_first_device():
    first = quillon.open()
    second = quillon.open()
    try:
        assert first.closed and not second.closed
        with pytest.raises(quillon.QuillonError):
            first.anc = 1
        assert second.product == "Quillon Headset"
        first.close()  # must not close the second one
        assert second.serial_number == "QH-000001"
    finally:
        second.close()


FEATURES = [  # property, accepted values, first value out of range
    ("anc", [1, 2, 0], 3),
    ("eq", [7, 15, 0], 16),
    ("sidetone", [1, 0], 2),
    ("voice_prompt", [1, 0], 2),
]


@pytest.mark.parametrize("name, values, too_big", FEATURES, ids=[f[0] for f in FEATURES])
def test_feature_round_trip_and_out_of_range_value(dev, name, values, too_big, monkeypatch):
    for value in values:
        setattr(dev, name, value)
        assert getattr(dev, name) == value
    setattr(dev, name, values[0])
    # Beyond the device's range: the device refuses it.
    with pytest.raises(quillon.QuillonError) as error:
        setattr(dev, name, too_big)
    assert (error.value.code, error.value.message) == (12, "Invalid parameter")
    # Beyond what the C argument holds: refused before any call, instead of passed on cut to
    # 32 bits (2**32 + 2 would have set 2).
    calls = []
    monkeypatch.setattr(quillon, "_invoke", lambda *a, **k: calls.append(a))
    for bad in (-1, 2**32, 2**32 + values[0] + 1):
        with pytest.raises(ValueError, match=f"{name} must be 0 to 4294967295"):
            setattr(dev, name, bad)
    with pytest.raises(TypeError):
        setattr(dev, name, "1")
    assert calls == []
    monkeypatch.undo()
    assert getattr(dev, name) == values[0]  # a refused value changes nothing


def test_out_of_range_ids_raise_before_anything_is_opened(monkeypatch):
    calls = []
    monkeypatch.setattr(quillon, "_invoke", lambda *a, **k: calls.append(a))
    for vendor, product in ((0x11209, 1), (0x1209, 0x10001), (-1, 0)):
        with pytest.raises(ValueError):
            quillon.open(vendor, product)
    assert calls == []  # 0x11209 would have opened 1209:0001


def test_status_switches_and_reset_leave_the_device_usable(dev):
    dev.anc_status(True)
    dev.anc_status(False)
    dev.af_status(True)
    dev.reset()
    assert dev.product == "Quillon Headset"


def test_upgrade_reports_progress_up_to_100_percent(dev, image):
    seen = []
    dev.upgrade(image, progress=lambda percent, errors: seen.append((percent, errors)))
    assert seen and seen[-1] == (100, 0)
    assert [p for p, _ in seen] == sorted(p for p, _ in seen)
    assert dev.product == "Quillon Headset"


def test_upgrade_errors_and_a_failing_progress_callback(dev, image, tmp_path):
    with pytest.raises(quillon.QuillonError) as error:
        dev.upgrade(tmp_path / "fw.bin")
    assert (error.value.code, error.value.function) == (32, "UpgradeFirmware")

    calls = []

    def progress(percent, errors):
        calls.append(percent)
        raise RuntimeError("display gone")

    with pytest.raises(RuntimeError, match="display gone"):
        dev.upgrade(image, progress=progress)
    assert len(calls) == 1  # not called again once it failed
    assert dev.firmware_version  # the upgrade ran to its end: the device answers


def quillon_records(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "quillon"]


def test_log_lines_reach_logging_and_only_failures_are_errors(caplog, tmp_path):
    caplog.set_level(logging.DEBUG, logger="quillon")
    with quillon.open():
        pass
    lines = quillon_records(caplog)
    assert (logging.DEBUG, "CON:  Connect()") in lines
    assert not any(text.endswith(("\r", "\n")) for _, text in lines)
    # Opening the headset probes commands that it refuses: expected, so debug lines, each once.
    refused = [text for _, text in lines if "ERROR(" in text]
    assert refused, "opening the headset logs its refused probe commands"
    assert [text for level, text in lines if level >= logging.WARNING] == []

    caplog.clear()
    with pytest.raises(quillon.QuillonError):
        quillon.open(0x1209, 0x0002)
    assert (logging.DEBUG, "CON:  Requested Divovare HID Audio device is not found") in quillon_records(caplog)


def test_the_error_lines_of_a_failed_call_are_errors(tmp_path):
    # An older chip family: its open logs an expected refusal (no string 41), the patch then fails.
    patch = tmp_path / "bad.ptc"
    patch.write_text("S3XX\n")
    code = (
        "import logging, quillon\n"
        "logging.basicConfig(level=logging.DEBUG, format='%(levelname)s %(message)s')\n"
        "device = quillon.open()\n"
        f"try:\n    device.upgrade({str(patch)!r})\nexcept quillon.QuillonError as error:\n    print(error)\n"
    )
    result = run_python(code, QUILLON_SIM="legacy")
    assert result.stdout == "UpgradeFirmware: error 30: Invalid patch file\n", result.stderr
    errors = [line for line in result.stderr.splitlines() if line.startswith("ERROR ")]
    assert errors == ["ERROR S37:  ERROR(00000000): ApplyPatch(invalid size part)"], result.stderr
    assert "DEBUG INFO: ERROR(0000001F): HidD_GetIndexedString" in result.stderr.splitlines()


def test_error_pickles_prints_and_is_built_as_documented():
    error = quillon.QuillonError(12, "Invalid parameter")
    assert (error.code, error.message, error.function, str(error)) == (12, "Invalid parameter", None,
                                                                        "error 12: Invalid parameter")
    looked_up = quillon.QuillonError(3, function="openDevice")
    assert str(looked_up) == "openDevice: error 3: Device not found"
    copy = pickle.loads(pickle.dumps(looked_up))
    assert type(copy) is quillon.QuillonError
    assert (copy.code, copy.message, copy.function, str(copy)) == (3, "Device not found", "openDevice", str(looked_up))
    assert "Device not found" in repr(copy)


def test_versions_and_typing_marker():
    cmake = (Path(__file__).resolve().parents[2] / "CMakeLists.txt")
    if cmake.is_file():
        expected = re.search(r"project\(Quillon VERSION ([0-9.]+)", cmake.read_text()).group(1)
        assert quillon.__version__ == expected
    assert quillon.library_version() == quillon.__version__
    assert re.fullmatch(r"\d+\.\d+\.\d+\.\d+", quillon.__version__)
    assert (Path(quillon.__file__).parent / "py.typed").is_file()
    for name in quillon.__all__:
        thing = getattr(quillon, name)
        if callable(thing):
            assert thing.__doc__, name
    for name in dir(quillon.Device):
        if not name.startswith("_"):
            assert getattr(quillon.Device, name).__doc__, name


def test_profile_without_a_headset_and_a_missing_library():
    result = run_python("import quillon\ntry:\n    quillon.open()\nexcept quillon.QuillonError as e:\n    print(e.code)",
                        QUILLON_SIM="empty")
    assert result.stdout.strip() == "3", result.stderr
    result = run_python("import quillon\nquillon.open()", QUILLON_LIBRARY="/nonexistent/libquillon.so")
    assert result.returncode == 1
    assert "cannot load the Quillon library, tried QUILLON_LIBRARY: /nonexistent/libquillon.so:" in result.stderr
    # Nothing set: the default names, and how to choose another file.
    result = run_python("import quillon\nquillon.open()", QUILLON_LIBRARY="", LD_LIBRARY_PATH="/nonexistent")
    if result.returncode != 0:  # (unless a Quillon is installed on this machine)
        assert "libquillon.so.1: " in result.stderr and "set QUILLON_LIBRARY" in result.stderr


# A host that never closes: the device is closed at exit, while the interpreter still runs, and
# the state folder keeps the upgrade (the library used to call the binding's log callback from
# its unload, after the interpreter had gone: status 139, nothing saved).
def test_a_host_that_never_closes_keeps_its_upgrade(image, tmp_path):
    state = tmp_path / "state"
    code = (
        "import atexit\n"
        "atexit.register(lambda: print('closed at exit:', device.closed))  # runs after the binding's own\n"
        "import logging, quillon\n"
        "logging.basicConfig(level=logging.DEBUG)\n"
        f"device = quillon.open()\ndevice.upgrade({str(image)!r})\n"
    )
    result = run_python(code, QUILLON_SIM_DIR=str(state))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "closed at exit: True\n"
    assert "Version: 0x30001\n" in tool("--sim-dir", state, "flash", "info")


# Ctrl-C during an upgrade: the upgrade runs to its end (the interpreter does not exit under it),
# then the KeyboardInterrupt is raised.
def test_ctrl_c_during_an_upgrade_waits_for_its_end(image, tmp_path):
    state = tmp_path / "state"
    code = (
        "import logging, os, signal, threading, time, quillon\n"
        "logging.basicConfig(level=logging.WARNING)\n"
        "class Interrupt(logging.Handler):\n"
        "    sent = False\n"
        "    def emit(self, record):  # on the upgrade's thread, at its first line\n"
        "        if threading.current_thread().name == 'quillon-upgrade' and not Interrupt.sent:\n"
        "            Interrupt.sent = True\n"
        "            os.kill(os.getpid(), signal.SIGINT)\n"
        "            time.sleep(0.5)  # the main thread gets it while the upgrade is under way\n"
        "quillon.logger.addHandler(Interrupt())\n"
        "quillon.logger.setLevel(logging.DEBUG)\n"
        "device = quillon.open()\n"
        f"try:\n    device.upgrade({str(image)!r})\nexcept KeyboardInterrupt:\n    print('interrupted')\n"
    )
    result = run_python(code, QUILLON_SIM_DIR=str(state))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout == "interrupted\n"
    assert "Version: 0x30001\n" in tool("--sim-dir", state, "flash", "info")
    # Uncaught, the interrupt ends the interpreter by the signal itself, which never unloads the
    # simulated library: the device closed at exit has saved the upgrade all the same.
    state = tmp_path / "state-uncaught"
    uncaught = code.replace("try:\n    ", "").split("except KeyboardInterrupt")[0]
    result = run_python(uncaught, QUILLON_SIM_DIR=str(state))
    assert result.returncode in (-signal.SIGINT, 128 + signal.SIGINT), (result.returncode, result.stderr[-2000:])
    assert "Version: 0x30001\n" in tool("--sim-dir", state, "flash", "info")
    assert "the firmware upgrade cannot be stopped halfway: waiting for it to end" in result.stderr
    assert "the interrupted firmware upgrade ended: error 0: OK" in result.stderr
