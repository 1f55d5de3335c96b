# SPDX-License-Identifier: MIT
import logging
import os
import subprocess
import sys

import pytest

import quillon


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
def test_feature_round_trip_and_out_of_range_value(dev, name, values, too_big):
    for value in values:
        setattr(dev, name, value)
        assert getattr(dev, name) == value
    setattr(dev, name, values[0])
    for bad in (too_big, -1):
        with pytest.raises(quillon.QuillonError) as error:
            setattr(dev, name, bad)
        assert (error.value.code, error.value.message) == (12, "Invalid parameter")
    assert getattr(dev, name) == values[0]  # a refused value changes nothing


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


def test_log_lines_reach_logging(caplog):
    caplog.set_level(logging.DEBUG, logger="quillon")
    with quillon.open():
        pass
    with pytest.raises(quillon.QuillonError):
        quillon.open(0x1209, 0x0002)
    lines = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "quillon"]
    assert (logging.DEBUG, "CON:  Connect()") in lines
    assert (logging.DEBUG, "CON:  Requested Divovare HID Audio device is not found") in lines
    assert not any(text.endswith(("\r", "\n")) for _, text in lines)
    # Error lines reach both callbacks of the library; logging gets each once, as an error.
    errors = [text for level, text in lines if "ERROR(" in text]
    assert errors, "opening the headset logs its refused probe commands"
    assert all(level == logging.ERROR for level, text in lines if "ERROR(" in text)


def run_python(code, **environment):
    env = dict(os.environ, **environment)
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          cwd=os.path.dirname(os.path.dirname(quillon.__file__)))


def test_profile_without_a_headset_and_a_missing_library():
    result = run_python("import quillon\ntry:\n    quillon.open()\nexcept quillon.QuillonError as e:\n    print(e.code)",
                        QUILLON_SIM="empty")
    assert result.stdout.strip() == "3", result.stderr
    result = run_python("import quillon\nquillon.open()", QUILLON_LIBRARY="/nonexistent/libquillon.so")
    assert result.returncode != 0 and "cannot load the Quillon library" in result.stderr
