# SPDX-License-Identifier: MIT
"""The binding's build backend: a wheel (and an sdist) of the pure-Python package quillon/,
with the release's version written into quillon/_version.py. It needs nothing beyond Python's
own modules, so `pip install --no-build-isolation --no-index ./python` works offline.

The version is that of project() in ../CMakeLists.txt (a source tree), else of
quillon/_version.py (an sdist).
"""

import base64
import hashlib
import io
import os
import re
import tarfile
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]  # python/
NAME = "quillon"
SUMMARY = "Control of a Divovare USB audio headset over HID, through the Quillon library (ctypes)"


def _version():
    cmake = ROOT.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"project\(Quillon VERSION ([0-9.]+)", cmake.read_text(encoding="utf-8"))
        if found:
            return found.group(1)
    written = ROOT / NAME / "_version.py"
    if written.is_file():
        found = re.search(r'version = "([^"]+)"', written.read_text(encoding="utf-8"))
        if found:
            return found.group(1)
    raise RuntimeError("no version: neither ../CMakeLists.txt nor quillon/_version.py holds one")


def _package_files():
    """The package's files (relative names, sorted), _version.py and caches left out."""
    files = []
    for path in sorted((ROOT / NAME).rglob("*")):
        relative = path.relative_to(ROOT).as_posix()
        if path.is_file() and "__pycache__" not in relative and path.suffix != ".pyc" and path.name != "_version.py":
            files.append(relative)
    return files


def _metadata(version):
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {version}\nSummary: {SUMMARY}\n"
            "Author: The Quillon developers\nLicense: MIT\nRequires-Python: >=3.8\n"
            "Classifier: License :: OSI Approved :: MIT License\nClassifier: Typing :: Typed\n")


def _version_file(version):
    return f'# SPDX-License-Identifier: MIT\n# Written by the package build.\nversion = "{version}"\n'


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode("ascii")
    return f"{name},sha256={digest},{len(data)}"


def _wheel(directory, contents):
    """Writes a py3-none-any wheel of `contents` (name -> bytes) and returns its file name."""
    version = _version()
    dist_info = f"{NAME}-{version}.dist-info"
    contents = dict(contents)
    contents[f"{dist_info}/METADATA"] = _metadata(version).encode()
    contents[f"{dist_info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: quillon_build\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    contents[f"{dist_info}/top_level.txt"] = f"{NAME}\n".encode()
    record = [_record_line(name, data) for name, data in contents.items()]
    record.append(f"{dist_info}/RECORD,,")
    contents[f"{dist_info}/RECORD"] = ("\n".join(record) + "\n").encode()
    filename = f"{NAME}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(os.path.join(directory, filename), "w", zipfile.ZIP_DEFLATED) as wheel:
        for name, data in contents.items():
            entry = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            entry.external_attr = 0o644 << 16
            wheel.writestr(entry, data, zipfile.ZIP_DEFLATED)
    return filename


# --- the hooks of a build backend -----------------------------------------------------------------
def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def get_requires_for_build_editable(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    dist_info = f"{NAME}-{_version()}.dist-info"
    os.makedirs(os.path.join(metadata_directory, dist_info), exist_ok=True)
    with open(os.path.join(metadata_directory, dist_info, "METADATA"), "w", encoding="utf-8") as out:
        out.write(_metadata(_version()))
    return dist_info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    contents = {name: (ROOT / name).read_bytes() for name in _package_files()}
    contents[f"{NAME}/_version.py"] = _version_file(_version()).encode()
    return _wheel(wheel_directory, contents)


def build_editable(wheel_directory, config_settings=None, metadata_directory=None):
    # The source folder on the path; its version comes from the tree as it stands.
    return _wheel(wheel_directory, {f"_{NAME}_editable.pth": (str(ROOT) + "\n").encode()})


def build_sdist(sdist_directory, config_settings=None):
    version = _version()
    base = f"{NAME}-{version}"
    filename = f"{base}.tar.gz"
    names = ["pyproject.toml", "build_backend/quillon_build.py"] + _package_files()
    with tarfile.open(os.path.join(sdist_directory, filename), "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        def add(name, data):
            entry = tarfile.TarInfo(f"{base}/{name}")
            entry.size = len(data)
            entry.mode = 0o644
            sdist.addfile(entry, io.BytesIO(data))
        for name in names:
            add(name, (ROOT / name).read_bytes())
        add(f"{NAME}/_version.py", _version_file(version).encode())
        add("PKG-INFO", _metadata(version).encode())
    return filename
