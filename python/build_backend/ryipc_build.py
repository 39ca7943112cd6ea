"""A PEP 517 build backend for the ryipc extension: configures the project's CMake build in a
temporary folder, builds only the `ryipc` target and packs the module into a wheel. It needs no
Python package beyond the standard library, so `pip install ./python` works without a network
(build isolation installs nothing, since nothing is required)."""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import zipfile

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(PYTHON_DIR)
NAME = "ryipc"


def _version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        match = re.search(r"project\(\s*ryframework\s+VERSION\s+([0-9.]+)", f.read())
    if not match:
        raise RuntimeError("no project version in CMakeLists.txt")
    return match.group(1)


def _tag():
    soabi = sysconfig.get_config_var("SOABI") or ""  # e.g. cpython-311-x86_64-linux-gnu
    match = re.match(r"cpython-(\d+)", soabi)
    python = "cp" + (match.group(1) if match else "%d%d" % sys.version_info[:2])
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    return "%s-%s-%s" % (python, python, platform)


def _metadata(version):
    return ("Metadata-Version: 2.1\nName: %s\nVersion: %s\n"
            "Summary: The ryframework shared-memory channel from Python\n"
            "Requires-Python: >=3.8\n" % (NAME, version))


def _build_module(work):
    args = ["cmake", "-S", SOURCE_DIR, "-B", work, "-DCMAKE_BUILD_TYPE=Release",
            "-DRY_BUILD_TESTS=OFF", "-DRY_BUILD_BENCH=OFF",
            "-DPython3_EXECUTABLE=" + sys.executable]
    try:  # pybind11 installed as a Python package, if it is; else CMake finds pybind11-dev
        import pybind11
        args.append("-Dpybind11_DIR=" + pybind11.get_cmake_dir())
    except ImportError:
        pass
    subprocess.check_call(args, stdout=sys.stderr)
    jobs = str(min(os.cpu_count() or 1, 6))
    built = subprocess.call(["cmake", "--build", work, "--target", NAME, "-j", jobs],
                            stdout=sys.stderr)
    if built != 0:
        raise RuntimeError("building the ryipc module failed; it needs Python's headers and "
                           "pybind11 (apt-get install python3-dev pybind11-dev)")
    folder = os.path.join(work, "python")
    for entry in os.listdir(folder):
        if entry.startswith(NAME + ".") and entry.endswith(".so"):
            return os.path.join(folder, entry)
    raise RuntimeError("the build made no ryipc module")


def _record_line(path, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return "%s,sha256=%s,%d" % (path, digest, len(data))


def get_requires_for_build_wheel(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = "%s-%s.dist-info" % (NAME, _version())
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata(_version()))
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    tag = _tag()
    work = tempfile.mkdtemp(prefix="ryipc-build-")
    try:
        module = _build_module(work)
        with open(module, "rb") as f:
            module_bytes = f.read()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    info = "%s-%s.dist-info" % (NAME, version)
    with open(os.path.join(PYTHON_DIR, "src", NAME + ".pyi"), "rb") as f:
        stubs = f.read()
    files = {
        os.path.basename(module): module_bytes,
        NAME + ".pyi": stubs,  # type stubs beside the module
        info + "/METADATA": _metadata(version).encode(),
        info + "/WHEEL": ("Wheel-Version: 1.0\nGenerator: ryipc_build\nRoot-Is-Purelib: false\n"
                          "Tag: %s\n" % tag).encode(),
    }
    record = [_record_line(path, data) for path, data in files.items()]
    record.append(info + "/RECORD,,")
    files[info + "/RECORD"] = ("\n".join(record) + "\n").encode()
    wheel_name = "%s-%s-%s.whl" % (NAME, version, tag)
    with zipfile.ZipFile(os.path.join(wheel_directory, wheel_name), "w",
                         zipfile.ZIP_DEFLATED) as wheel:
        for path, data in files.items():
            wheel.writestr(path, data)
    return wheel_name
