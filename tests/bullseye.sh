#!/bin/bash
# Builds the tool and its unit tests on Debian 11 (bullseye), the oldest
# system of the boards, with its own compiler (g++ 10), CMake (3.18) and
# GoogleTest, and runs the unit tests there (ctest -L unit): in a chroot of a
# bullseye root that debootstrap makes from Debian's packages. The root is
# kept in DIR/root and made again only when what it is made of changes: the
# packages asked for, the mirror, or the suite's release on the mirror (its
# InRelease's date). The mirror is the one of this machine's own Debian
# release, or UART_SETUP_DEBIAN_MIRROR. Needs root.
#   bullseye.sh DIR [JOBS]
# The chroot runs in private mount and PID namespaces: the tree is bound
# read-only at /src, the device trees (UART_SETUP_TREES) read-only at
# /trees, the build directory DIR/build at /build (kept between runs, like
# build/); /proc, /tmp, and a terminal of its own in /dev (the kernel's
# devices) are the chroot's own, and all of it goes with the namespaces. Like every
# build of the project, it must be free of warnings.
# The last line gives the counts: "bullseye: N passed, N failed, N skipped".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(dirname "$here")
dir=$1
jobs=${2:-$(nproc)}
suite=bullseye
packages=g++,cmake,make,libgtest-dev
trees=${UART_SETUP_TREES:-$src/build-devicetree/trees}

say() { printf 'bullseye.sh: %s\n' "$*" >&2; }
if [ "$(id -u)" != 0 ]; then
	say "needs root: debootstrap makes a root of its own, and the build runs in a chroot"
	exit 1
fi
if [ ! -d "$trees" ]; then
	say "no device trees in $trees (bash tests/devicetree/trees.sh build-devicetree): the unit tests need them"
	exit 1
fi
mkdir -p "$dir"
dir=$(realpath "$dir")
root=$dir/root
# The mirror that serves this machine's own Debian release (as for the
# boards' packages, tests/board/fetch.sh), or UART_SETUP_DEBIAN_MIRROR.
mirror=${UART_SETUP_DEBIAN_MIRROR-}
if [ -z "$mirror" ]; then
	codename=$(. /etc/os-release && echo "${VERSION_CODENAME-}")
	mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
		awk -v release="$codename" '$2 == release && $3 == "main" { print $1; exit }')
	mirror=${mirror%/}
fi
if [ -z "$mirror" ]; then
	say "no Debian mirror among this machine's sources: set UART_SETUP_DEBIAN_MIRROR"
	exit 1
fi

# The suite's release on the mirror: a new one (a point release) makes the
# root again. Offline, a developer's run goes on with the root it has; CI's
# never does, nor does a first run.
release=""
# (wget: debootstrap's own client.)
if ! release=$(wget -q -T 60 -O - "$mirror/dists/$suite/InRelease" | sed -n 's/^Date: //p' | head -n 1) ||
	[ -z "$release" ]; then
	if [ "${CI-}" = true ] || [ ! -f "$dir/root.made" ]; then
		say "the release of $suite could not be read from $mirror (is Debian's registry reachable?)"
		exit 1
	fi
	release=$(sed -n 's/^release=//p' "$dir/root.made")
	say "the release of $suite could not be read from $mirror; going on with the root made before"
fi
recipe="suite=$suite
mirror=$mirror
variant=minbase
packages=$packages
release=$release"

# Nothing may be mounted in the directory that is about to be removed.
mounted_below() { findmnt -rn -o TARGET | grep -qE "^$1(/|$)"; }
if [ ! -f "$dir/root.made" ] || [ "$(cat "$dir/root.made")" != "$recipe" ]; then
	say "making the $suite root in $root ($packages)"
	began=$SECONDS
	for stale in "$root" "$root.new"; do
		if mounted_below "$stale"; then
			say "something is mounted in $stale: not removing it"
			exit 1
		fi
	done
	rm -rf "$root.new" "$dir/root.made"
	mkdir -p "$dir/debs"
	# debootstrap mounts /proc and /sys in the new root while it installs:
	# in a namespace of its own, those go with it, whatever it leaves.
	if ! unshare --mount --propagation private --pid --fork debootstrap --variant=minbase \
		--include="$packages" --cache-dir="$dir/debs" "$suite" "$root.new" "$mirror" >"$dir/debootstrap.log" 2>&1; then
		tail -n 30 "$dir/debootstrap.log" >&2
		say "debootstrap failed (the whole log: $dir/debootstrap.log)"
		exit 1
	fi
	rm -rf "$root"
	mv "$root.new" "$root"
	# A build of another root's is no build of this one.
	rm -rf "$dir/build"
	printf '%s\n' "$recipe" >"$dir/root.made"
	say "made in $((SECONDS - began)) s"
fi
mkdir -p "$dir/build" "$root/src" "$root/trees" "$root/build"

# In the chroot, with an environment of its own: the versions it builds
# with, the build, the unit tests.
# shellcheck disable=SC2016
in_chroot='
	set -eo pipefail
	jobs=$1
	dpkg-query -W -f "\${Package} \${Version}\n" g++-10 cmake libgtest-dev
	cmake -S /src -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
	cmake --build /build -j "$jobs" 2>&1 | tee /build/build.log
	cd /build
	ctest -L unit --output-on-failure --no-tests=error -j "$jobs" 2>&1 | tee /build/ctest.log
'
# Inside the namespaces: the mounts, then the chroot.
# shellcheck disable=SC2016
inner='
	set -e
	root=$1 src=$2 trees=$3 build=$4
	shift 4
	# The root a mount of its own, as a system root is: a test that makes
	# its mounts private starts from it.
	mount --bind "$root" "$root"
	for pair in "$src:src" "$trees:trees"; do
		mount --bind "${pair%:*}" "$root/${pair##*:}"
		mount -o remount,bind,ro "$root/${pair##*:}"
	done
	mount --bind "$build" "$root/build"
	mount -t proc proc "$root/proc"
	mount -t tmpfs -o mode=1777 tmp "$root/tmp"
	# The devices of the kernel, where the loop mount of a test finds the
	# device it is given; a terminal and shared memory of the chroot alone.
	mount -t devtmpfs devtmpfs "$root/dev"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=0620 devpts "$root/dev/pts"
	mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
	mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
	exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
		TMPDIR=/tmp UART_SETUP_TREES=/trees ${UART_SETUP_REQUIRE_E2E:+UART_SETUP_REQUIRE_E2E=$UART_SETUP_REQUIRE_E2E} /bin/bash -c "$@"
'
rm -f "$dir/build/build.log" "$dir/build/ctest.log"
status=0
unshare --mount --propagation private --pid --fork bash -c "$inner" bash "$root" "$src" "$(realpath "$trees")" \
	"$dir/build" "$in_chroot" bash "$jobs" || status=$?

if [ ! -f "$dir/build/ctest.log" ]; then
	say "the build on $suite failed (above)"
	exit 1
fi
log=$dir/build/ctest.log
if grep -q 'warning:' "$dir/build/build.log" 2>/dev/null; then
	say "the build on $suite gave warnings (above)"
	status=1
fi
# ctest 3.18 writes no JUnit report: the counts from its summary, and the
# tests it skipped from its list of those that did not run.
summary=$(sed -n 's/^[0-9]*% tests passed, \([0-9]*\) tests\{0,1\} failed out of \([0-9]*\)$/\1 \2/p' "$log" 2>/dev/null |
	tail -n 1)
if [ -z "$summary" ]; then
	say "no test summary from ctest on $suite"
	exit 1
fi
failed=${summary% *} total=${summary#* }
skipped=$(grep -c ' (Skipped)$' "$log" || true)
echo "bullseye: $((total - failed - skipped)) passed, $failed failed, $skipped skipped"
if [ "$skipped" != 0 ] && { [ "${UART_SETUP_REQUIRE_E2E-}" = 1 ] || [ "${CI-}" = true ]; }; then
	say "$skipped test(s) skipped, and this run requires every test"
	status=1
fi
exit "$status"
