#!/usr/bin/env bash
# Installs every dependency (idempotently), builds Kestrin and installs the
# _kestrin module into python3's site-packages.
#
#   ./setup.sh          set up and build the module
#   ./setup.sh demo     ... then run the demo
#   ./setup.sh test     set up, install the test dependencies, build everything
#                       (tests, benchmarks), check the format and run every C++
#                       and Python test
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD_DIR="${KESTRIN_BUILD_DIR:-$ROOT/build}"
PYTHON="${PYTHON:-python3}"

APT_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config libgtest-dev
  libcereal-dev libeigen3-dev nlohmann-json3-dev libutf8proc-dev
  librocksdb-dev libspdlog-dev libfmt-dev prometheus-cpp-dev
  libcivetweb-dev zlib1g-dev libboost1.81-dev clang-format
  wordnet-base  # the demo's data
)
# The binding layer is pinned: its generated signature texts are part of the
# Python interface. scikit-learn is only the reference of the metric tests.
PYTHON_PACKAGES=("pybind11==2.13.6" "numpy" "pytest" "prometheus-client" "scikit-learn")
# Only the tests need these: the data-parallel training test runs over
# torch.distributed. Pinned to the CPU build; an unpinned torch pulls a CUDA
# build of several GB.
TEST_PYTHON_PACKAGES=("torch==2.13.0")

log() { printf '\033[1m[setup]\033[0m %s\n' "$*"; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_system_packages() {
  local missing=()
  for package in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing system packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

# Installs the given requirements unless each is there (at its pinned
# version, where it has one).
install_python_packages() {
  if "$PYTHON" - "$@" <<'PY'
import sys
from importlib import metadata
for requirement in sys.argv[1:]:
    name, _, version = requirement.partition("==")
    try:
        installed = metadata.version(name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    # A pin without a local label matches any (torch's CPU build is "+cpu").
    if version and installed.partition("+")[0] != version:
        sys.exit(1)
PY
  then
    return
  fi
  log "installing Python packages: $*"
  "$PYTHON" -m pip install -q "$@" ||
    "$PYTHON" -m pip install -q --break-system-packages "$@"
}

# Builds the given targets ("all" for everything) and installs the module.
build() {
  # Relative paths in ccache's keys, so that a new build directory of this
  # checkout builds from the cache.
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$ROOT")}"
  # Some Debian CMake package files predate the policies newer CMake enforces.
  export CMAKE_POLICY_VERSION_MINIMUM=3.5
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    log "configuring in $BUILD_DIR"
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DPython3_EXECUTABLE="$(command -v "$PYTHON")" \
      -Dpybind11_DIR="$("$PYTHON" -m pybind11 --cmakedir)"
  fi
  log "building $*"
  cmake --build "$BUILD_DIR" --target "$@"
  local site
  site="$("$PYTHON" -c 'import sysconfig; print(sysconfig.get_paths()["platlib"])')"
  if [ ! -w "$site" ]; then
    site="$("$PYTHON" -m site --user-site)"
    mkdir -p "$site"
  fi
  cmake --install "$BUILD_DIR" --component python --prefix "$site" >/dev/null
}

check_format() {
  log "format check"
  git -C "$ROOT" ls-files -z '*.h' '*.cc' |
    (cd "$ROOT" && xargs -0 clang-format --dry-run --Werror)
}

run_tests() {
  # Test programs run side by side; spinning idle OpenMP workers would only
  # steal their cores from each other.
  export OMP_WAIT_POLICY=PASSIVE
  log "C++ tests"
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j "$(nproc)"
  log "Python tests"
  KESTRIN_BUILD_DIR="$BUILD_DIR" "$PYTHON" -m pytest -q "$ROOT/tests/python"
}

case "${1:-}" in
  "" | demo | test) ;;
  *) echo "usage: $0 [demo|test]" >&2; exit 2 ;;
esac

install_system_packages
install_python_packages "${PYTHON_PACKAGES[@]}"

case "${1:-}" in
  "") build _kestrin ;;
  # The demo needs nothing but the module.
  demo)
    build _kestrin
    "$PYTHON" "$ROOT/examples/demo.py"
    ;;
  test)
    install_python_packages "${TEST_PYTHON_PACKAGES[@]}"
    build all
    check_format
    run_tests
    ;;
esac
