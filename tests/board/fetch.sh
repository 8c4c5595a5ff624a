#!/bin/bash
# Fetches the Debian packages of one emulated board's architecture into a
# directory of its own, with an apt configuration of its own: its own state,
# lists and cache, the architecture asked for, and this machine's sources and
# keyrings. Nothing of the machine's package setup changes (no architecture is
# added), and no package is installed: the boards' files are unpacked later
# with dpkg-deb -x.
#   fetch.sh ARCH DIR [--suite SUITE/COMPONENT]... [--prefer SUITE] [--only] PACKAGE...
# --suite adds a suite or component that the machine's sources lack
# (bookworm-backports/main, bookworm/non-free-firmware, trixie/main), from
# the URI of the machine's own Debian source, to this directory's apt
# configuration alone; --prefer takes each package from that suite where it
# has one (apt's default release), and from the others where it has not;
# --only leaves the machine's own sources out, so that every package comes
# from the suites given (a board of another release than the machine's).
# A PACKAGE of the form KERNEL:META (e.g. kernel:linux-image-arm64) fetches the
# kernel package that the metapackage META depends on; one of the form
# with-depends:NAME fetches NAME and every package it needs (Depends and
# Pre-Depends, no Recommends), as apt would install them on an empty system.
# Writes DIR/manifest,
# one "package version" line per package, sorted: the images are rebuilt
# when it changes.
set -euo pipefail
arch=$1 dir=$2
shift 2
suites=() prefer="" only=no
while [ $# -gt 0 ]; do
	case $1 in
	--suite) suites+=("$2"); shift 2 ;;
	--prefer) prefer=$2; shift 2 ;;
	--only) only=yes; shift ;;
	*) break ;;
	esac
done
mkdir -p "$dir"
dir=$(realpath "$dir")
apt_dir=$dir/apt debs=$dir/debs
mkdir -p "$apt_dir/lists/partial" "$apt_dir/archives/partial" "$debs"
touch "$apt_dir/status"
apt_options=(-o "APT::Architecture=$arch" -o "APT::Architectures=$arch"
	-o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::State::status=$apt_dir/status"
	-o "Dir::Cache=$apt_dir" -o "Dir::Cache::Archives=$apt_dir/archives"
	-o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache=" -o "Debug::NoLocking=true")
if [ ${#suites[@]} -gt 0 ]; then
	# The machine's own sources, and beside them, in this directory only, the
	# suites asked for, served by the mirror that serves the machine's release.
	release=$(. /etc/os-release && echo "$VERSION_CODENAME")
	uri=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 2>/dev/null |
		awk -v release="$release" '$2 == release && $3 == "main" { print $1; exit }')
	if [ -z "$uri" ]; then
		echo "fetch.sh: the machine has no Debian source for $release, from which to add ${suites[*]}" >&2
		exit 1
	fi
	keyring=/usr/share/keyrings/debian-archive-keyring.gpg
	parts=$apt_dir/sources.list.d
	rm -rf "$parts"
	mkdir -p "$parts"
	[ "$only" = yes ] ||
		find /etc/apt/sources.list.d -maxdepth 1 \( -name '*.list' -o -name '*.sources' \) -exec cp {} "$parts/" \;
	for suite in "${suites[@]}"; do
		echo "deb [signed-by=$keyring] $uri ${suite%%/*} ${suite#*/}"
	done >"$parts/uart-setup-extra.list"
	apt_options+=(-o "Dir::Etc::SourceParts=$parts")
	# The machine's sources.list too, unless the suites given are the only ones.
	[ "$only" = no ] || apt_options+=(-o "Dir::Etc::SourceList=/dev/null")
fi
[ -z "$prefer" ] || apt_options+=(-o "APT::Default-Release=$prefer")

# What it does is said as it goes, for run.sh --shell, whose user would
# otherwise wait at a blank terminal: the lists, the counts and sizes.
say() { echo "fetch.sh: ${dir##*/} ($arch): $*"; }
began=$SECONDS
say "the package lists (apt-get update)"
# Offline, a developer's run goes on with the lists and packages fetched
# before; CI's never does, nor does a first run.
if ! apt-get "${apt_options[@]}" update -qq --error-on=any >"$apt_dir/update.log" 2>&1; then
	cat "$apt_dir/update.log" >&2
	if [ "${CI-}" = true ] || [ ! -f "$dir/manifest" ]; then
		echo "fetch.sh: the package lists for $arch could not be fetched (is Debian's registry reachable?)" >&2
		exit 1
	fi
	echo "fetch.sh: the package lists for $arch could not be fetched; going on with those of the last run" >&2
fi

# The metapackage names the kernel of the day, whose name carries its ABI.
packages=() closure=()
for want in "$@"; do
	case $want in
	with-depends:*) closure+=("${want#with-depends:}") ;;
	kernel:*)
		meta=${want#kernel:}
		kernel=$(apt-cache "${apt_options[@]}" depends "$meta" 2>/dev/null |
			sed -n 's/^ *Depends: \(linux-image-[0-9].*\)$/\1/p' | head -n 1) || true
		if [ -z "$kernel" ]; then
			echo "fetch.sh: $meta names no kernel package for $arch" >&2
			exit 1
		fi
		packages+=("$kernel")
		;;
	*) packages+=("$want") ;;
	esac
done
# apt's simulated installation on the empty state above names every package
# it would unpack, each once.
if [ ${#closure[@]} -gt 0 ]; then
	if ! apt-get "${apt_options[@]}" install -s -qq --no-install-recommends "${closure[@]}" \
		>"$apt_dir/closure.log" 2>&1; then
		cat "$apt_dir/closure.log" >&2
		echo "fetch.sh: the packages that ${closure[*]} need cannot be installed together ($arch)" >&2
		exit 1
	fi
	for package in $(sed -n 's/^Inst \([^ ]*\) .*/\1/p' "$apt_dir/closure.log"); do
		case " ${packages[*]} " in
		*" $package "*) ;;
		*) packages+=("$package") ;;
		esac
	done
fi

# Each package is kept as DIR/debs/PACKAGE.deb, with its version beside it;
# only a version not there yet is downloaded. One apt-cache and one apt-get
# for them all: each call reads the lists anew.
declare -A versions=() sizes=()
while read -r field value; do
	case $field in
	Package:) name=$value ;;
	Version:) [ -n "${versions[$name]-}" ] || versions[$name]=$value ;;
	Size:) [ -n "${sizes[$name]-}" ] || sizes[$name]=$value ;;
	esac
done < <(apt-cache "${apt_options[@]}" show --no-all-versions "${packages[@]}" 2>/dev/null || true)
wanted=()
all_bytes=0 wanted_bytes=0
for package in "${packages[@]}"; do
	version=${versions[$package]-}
	if [ -z "$version" ]; then
		echo "fetch.sh: no package $package for $arch" >&2
		exit 1
	fi
	all_bytes=$((all_bytes + ${sizes[$package]:-0}))
	if [ ! -f "$debs/$package.deb" ] || [ "$(cat "$debs/$package.version" 2>/dev/null)" != "$version" ]; then
		wanted+=("$package=$version")
		wanted_bytes=$((wanted_bytes + ${sizes[$package]:-0}))
	fi
done
# Sizes in MB of 10^6 bytes, as apt gives them.
mb() { awk -v b="$1" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }
if [ ${#wanted[@]} -eq 0 ]; then
	say "${#packages[@]} packages ($(mb "$all_bytes")), all here already ($((SECONDS - began)) s)"
else
	say "${#packages[@]} packages ($(mb "$all_bytes")): downloading ${#wanted[@]} ($(mb "$wanted_bytes")) ..."
fi
rm -rf "$debs/partial"
mkdir -p "$debs/partial"
# apt's own download user cannot write here; the warning says so.
if [ ${#wanted[@]} -gt 0 ] && ! (cd "$debs/partial" && apt-get "${apt_options[@]}" download -qq "${wanted[@]}" \
	>"$apt_dir/download.log" 2>&1); then
	cat "$apt_dir/download.log" >&2
	echo "fetch.sh: ${wanted[*]} ($arch) could not be downloaded" >&2
	exit 1
fi
for want in "${wanted[@]}"; do
	package=${want%%=*}
	mv "$debs/partial/${package}_"*.deb "$debs/$package.deb"
	echo "${want#*=}" >"$debs/$package.version"
done
rmdir "$debs/partial"
[ ${#wanted[@]} -eq 0 ] || say "downloaded ${#wanted[@]} packages ($(mb "$wanted_bytes")) ($((SECONDS - began)) s)"

for package in "${packages[@]}"; do
	echo "$package $(cat "$debs/$package.version")"
done | LC_ALL=C sort >"$dir/manifest.new"
mv "$dir/manifest.new" "$dir/manifest"
