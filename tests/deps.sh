#!/bin/bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Installs nothing that is already there.
set -euo pipefail

# The build and the tests; the format check and the static analysers; clang
# and its sanitizer and libFuzzer runtimes for the fuzz targets, with
# llvm-symbolizer (package llvm) so that their reports name source lines.
packages=(g++ cmake make libgtest-dev util-linux mount strace
	clang-format clang-tidy cppcheck clang libclang-rt-14-dev llvm)

missing=()
for pkg in "${packages[@]}"; do
	if ! dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
		missing+=("$pkg")
	fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "== installing: ${missing[*]}"
if [ "$(id -u)" = 0 ]; then
	as_root=()
elif command -v sudo >/dev/null 2>&1; then
	as_root=(sudo)
else
	echo "missing packages: ${missing[*]}; install them as root" >&2
	exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
