#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need, if
# any are missing. Usage: scripts/deps.sh [build|test]
set -euo pipefail

build_packages=(cmake make g++ pkg-config libncurses-dev libtelnet-dev libpng-dev zlib1g-dev
                libssh-dev console-data liblua5.4-dev)
test_packages=(clang clang-format libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
               libvterm-dev libtsm-dev lrzsz python3 python3-xmodem tmux socat ansilove picocom
               inetutils-telnetd man-db tzdata expect telnet openssh-server openssh-client
               ncurses-term)

wanted=("${build_packages[@]}")
if [ "${1:-build}" = test ]; then wanted+=("${test_packages[@]}"); fi

missing=()
for package in "${wanted[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
$sudo apt-get update
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "${missing[@]}"
