#!/usr/bin/env bash
# Installs every Debian package and npm package the build and the tests need, only what is
# missing or not at its locked version: a second run needs no network.
set -euo pipefail
source "$(dirname "$0")/npm-lock.sh"

# --no-windows leaves out the MinGW cross-compilers and Wine; --no-gui the desktop
# application's window toolkit, web view, display server and browsers. The main job (a Linux
# miner against the local test pool) needs neither.
want_windows=1
want_gui=1
for arg in "$@"; do
  case "$arg" in
    --no-windows) want_windows=0 ;;
    --no-gui) want_gui=0 ;;
    *) echo "setup.sh: unknown option: $arg" >&2; exit 2 ;;
  esac
done

packages=(
  build-essential cmake ninja-build pkg-config git python3 clang-format-19
  libsecp256k1-dev nlohmann-json3-dev libcli11-dev zlib1g-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev libgmp-dev libb2-dev
  # GPU: a real OpenCL runtime on the CPU for the kernels' tests, and clang's NVPTX back end
  # for the CUDA modules
  pocl-opencl-icd ocl-icd-libopencl1 opencl-headers clang-19 llvm-19 libclang-rt-19-dev
)
if [ "$want_gui" = 1 ]; then
  # The window toolkit and web view, a display server for their tests, the web view's
  # WebDriver and the browser the page's tests drive
  packages+=(libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver xvfb xauth chromium nodejs)
  # The window's WebDriver tests: their client, the display's window properties and pictures,
  # and loopback inside a network namespace of their own
  packages+=(python3-selenium x11-utils x11-apps netpbm iproute2)
fi
if [ "$want_windows" = 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 dpkg-dev
    autoconf automake libtool)
  packages+=(nodejs)  # npm, for the Windows window's web-view library
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ "$want_gui" = 1 ]; then
  # The page's browser tests drive Chromium with playwright-core, pinned by its lock file.
  npm_install_locked "$(dirname "$0")/../gui/web/test"
fi

# The web-view library of the Windows window (libwebview.dll), pinned by its lock file.
if [ "$want_windows" = 1 ]; then
  npm_install_locked "$(dirname "$0")/../gui/windows-lib"
fi
