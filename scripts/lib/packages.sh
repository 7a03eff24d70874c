# The Debian packages the project needs, one array per purpose. Every script and suite takes its packages from
# here (common.sh sources this file), so a fresh machine gets the same set whichever script runs first.
# Add a purpose as a new array ORVO_<PURPOSE>_PACKAGES and pass it to ensure_packages where it is needed.

# Every build: compilers, CMake and Ninja, and the libraries the library, orvolimit, the tests and the LV2
# plugin are built against.
ORVO_BASE_PACKAGES=(cmake ninja-build g++ make pkg-config libgtest-dev libbenchmark-dev libsndfile1-dev
    libcli11-dev lv2-dev libebur128-dev libcairo2-dev libfontconfig-dev)

# orvolimit's tests: other tools that write, tag and measure the files it reads and writes.
ORVO_HOST_TEST_PACKAGES=(ffmpeg sndfile-programs flac sox)

# The format check.
ORVO_FORMAT_PACKAGES=(clang-format-14)

# The Windows DLL: MinGW-w64, wine to run the tests, GoogleTest's sources to build it for Windows, clang and
# lld-link to link a host against OrvoLimiter.lib as Microsoft's linker does.
ORVO_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 mingw-w64-tools wine wine64 googletest clang lld-14)

# The LV2 plugin in real hosts.
ORVO_LV2_PACKAGES=(lv2-dev lilv-utils sordi ffmpeg pipewire-bin libspa-0.2-modules gstreamer1.0-tools
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)

# The LV2 plugin under running audio servers (PipeWire, WirePlumber, JACK clients through pw-jack).
ORVO_SERVERS_PACKAGES=(lv2-dev pipewire pipewire-bin wireplumber libspa-0.2-modules dbus-daemon pipewire-jack jalv)

# The WebAssembly build and the npm package: emscripten, Node (npm only where Node does not bring it), the acorn
# parser emscripten's optimiser needs, and Chromium for the browser tests.
ORVO_WEB_PACKAGES=(emscripten nodejs node-acorn chromium)
ORVO_WEB_NPM_PACKAGES=(npm)

# Fuzzing: clang with libFuzzer and the sanitizer runtimes.
ORVO_FUZZ_PACKAGES=(clang libclang-rt-14-dev)

# Benchmarks: Google Benchmark, and for scripts/bench the timing tools and the ratio script's interpreter.
ORVO_BENCH_PACKAGES=(libbenchmark-dev libsndfile1-dev)
ORVO_BENCH_TIMING_PACKAGES=(python3 hyperfine time sndfile-programs parallel ffmpeg sox)

# The Python package: its build from Debian's packages without a network, a virtual environment to install it
# into, its tests, and Dask for the batch runner.
ORVO_PYTHON_PACKAGES=(python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel python3-build
    python3-numpy python3-pybind11 pybind11-dev python3-pytest python3-distributed)

# The documentation's commands: the tools its examples pipe into, and ip to bring up the loopback of the
# network namespace they run in (the others come from the arrays above).
ORVO_DOCS_PACKAGES=(jq iproute2)

# The Debian package: building it with CPack, and checking its contents.
ORVO_DEB_PACKAGES=(dpkg-dev lintian)

# The cross targets: clang, the cross compilers, qemu-user to run their tests, GoogleTest's sources to build it
# for each target.
ORVO_TARGETS_PACKAGES=(clang qemu-user googletest g++-i686-linux-gnu g++-aarch64-linux-gnu g++-s390x-linux-gnu
    g++-powerpc64le-linux-gnu g++-riscv64-linux-gnu)
