"""Builds orvolimiter's extension with the project's CMake build (see pyproject.toml)."""

import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    """Configures the project with the extension switched on and tests off, builds only the module, and copies
    it with the shared library it loads into the package."""

    def build_extension(self, ext):
        build_dir = os.path.join(ROOT, "build", "python", f"cmake-py{sys.version_info[0]}{sys.version_info[1]}")
        jobs = os.environ.get("ORVO_JOBS", str(os.cpu_count() or 2))
        # pybind11's CMake files: from the pybind11 Python package where one is installed (an isolated build gets
        # it from pip), else CMake finds the system's (Debian's pybind11-dev).
        hints = []
        try:
            import pybind11

            hints.append(f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
        except ImportError:
            pass
        subprocess.run(
            ["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", "-DORVO_BUILD_PYTHON=ON",
             "-DORVO_BUILD_TESTS=OFF", "-DORVO_BUILD_LV2=OFF", f"-DPython_EXECUTABLE={sys.executable}",
             "-DORVO_WERROR=" + os.environ.get("ORVO_WERROR", "OFF")] + hints,
            check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", build_dir, "--target", "_orvolimiter", "-j", jobs], check=True)
        module_dir = os.path.join(build_dir, "Source", "Python")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        names = [n for n in os.listdir(module_dir) if n.startswith(("_orvolimiter.", "libOrvoLimiter.so."))]
        for name in names:
            shutil.copy2(os.path.join(module_dir, name), os.path.join(target, name))


setup(
    ext_modules=[CMakeExtension("orvolimiter._orvolimiter")],
    cmdclass={"build_ext": CMakeBuild},
    options={"build": {"build_base": os.path.join("build", "python", "setuptools")}},
)
