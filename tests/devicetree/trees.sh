#!/bin/bash
# Builds the live device trees of the Raspberry Pi boards, as each kernel
# shows them under /sys/firmware/devicetree/base, from the device-tree blobs
# that Debian's kernel packages ship (README.md says what each tree is).
#   trees.sh OUT_DIR
# Writes OUT_DIR/trees/NAME/ (what /sys/firmware/devicetree/base holds),
# OUT_DIR/dtbs/NAME.dtb (the blob each was made from, after its changes) and
# OUT_DIR/index (NAME, model, what it was made from and what was changed,
# separated by tabs). The packages are fetched into OUT_DIR/fetch/ by
# tests/board/fetch.sh and only unpacked, never installed. The trees are
# built again only when a package's version or a script that makes them has
# changed (OUT_DIR/stamp).
set -euo pipefail
# A failure in $(...) fails its caller too (a phandle that could not be found).
shopt -s inherit_errexit
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 1 ]; then
	echo "usage: trees.sh OUT_DIR" >&2
	exit 2
fi
mkdir -p "$1"
out=$(realpath "$1")
fetch=$out/fetch

# --- The kernel packages ---------------------------------------------------
# Each kernel once, the three at the same time: the package lists are most
# of a run that finds nothing new.
#   DIR ARCH [fetch.sh options]    into OUT_DIR/fetch/DIR
fetches=(
	"arm64 arm64"
	"armhf armhf"
	"arm64-backports arm64 --suite bookworm-backports/main --prefer bookworm-backports"
)
pids=()
for entry in "${fetches[@]}"; do
	read -r dir arch options <<<"$entry"
	mkdir -p "$fetch/$dir"
	meta=linux-image-$arch
	[ "$arch" = armhf ] && meta=linux-image-armmp
	# shellcheck disable=SC2086 # options are words
	bash "$here/../board/fetch.sh" "$arch" "$fetch/$dir" $options "kernel:$meta" 2>"$fetch/$dir.log" &
	pids+=($!)
done
failed=0
for i in "${!fetches[@]}"; do
	dir=${fetches[$i]%% *}
	status=0
	wait "${pids[$i]}" || status=$?
	# fetch.sh's warnings (offline, going on with the last lists) are shown too.
	if [ -s "$fetch/$dir.log" ]; then
		echo "trees.sh: fetching the kernel for $dir:" >&2
		cat "$fetch/$dir.log" >&2
	fi
	if [ "$status" -ne 0 ]; then
		echo "trees.sh: the kernel package for $dir could not be fetched (fetch.sh said why above)" >&2
		failed=1
	fi
done
[ "$failed" -eq 0 ] || exit 1

stamp=$(cat "$fetch/arm64/manifest" "$fetch/armhf/manifest" "$fetch/arm64-backports/manifest" \
	"$here/trees.sh" "$here/dtb_tree.py" | sha256sum | cut -d' ' -f1)
if [ "$(cat "$out/stamp" 2>/dev/null)" = "$stamp" ] && [ -f "$out/index" ]; then
	echo "trees.sh: the trees in $out are up to date"
	exit 0
fi
echo "trees.sh: building the device trees in $out"
rm -f "$out/stamp"
rm -rf "$out/trees" "$out/dtbs" "$out/index" "$out/debian"
mkdir -p "$out/trees" "$out/dtbs" "$out/debian"

# --- The blobs as Debian ships them ----------------------------------------
# Only the boards' blobs come out of each package (its modules are most of it).
#   unpack DIR SUBDIR DTB...   from OUT_DIR/fetch/DIR into OUT_DIR/debian/DIR/
declare -A source=() dir_of=()
unpack() {
	local dir=$1 sub=$2 kernel version patterns=() name
	shift 2
	kernel=$(sed -n 's/^\(linux-image-[^ ]*\) .*/\1/p' "$fetch/$dir/manifest")
	version=$(sed -n 's/^linux-image-[^ ]* //p' "$fetch/$dir/manifest")
	for name in "$@"; do
		patterns+=("./usr/lib/$kernel/$sub$name")
	done
	mkdir -p "$out/debian/$dir"
	if ! dpkg-deb --fsys-tarfile "$fetch/$dir/debs/$kernel.deb" |
		tar -x -C "$out/debian/$dir" --transform='s|.*/||' "${patterns[@]}"; then
		echo "trees.sh: $kernel ($version) lacks one of $*" >&2
		exit 1
	fi
	for name in "$@"; do
		source[$name]="Debian's $kernel $version, $sub$name"
		dir_of[$name]=$dir
	done
}
unpack arm64 broadcom/ bcm2837-rpi-3-b.dtb bcm2837-rpi-3-b-plus.dtb bcm2837-rpi-3-a-plus.dtb \
	bcm2837-rpi-zero-2-w.dtb bcm2837-rpi-cm3-io3.dtb bcm2711-rpi-4-b.dtb bcm2711-rpi-400.dtb bcm2711-rpi-cm4-io.dtb
unpack armhf "" bcm2835-rpi-b.dtb bcm2835-rpi-b-rev2.dtb bcm2835-rpi-b-plus.dtb bcm2835-rpi-a.dtb \
	bcm2835-rpi-a-plus.dtb bcm2835-rpi-zero.dtb bcm2835-rpi-zero-w.dtb bcm2835-rpi-cm1-io1.dtb bcm2836-rpi-2-b.dtb
unpack arm64-backports broadcom/ bcm2712-rpi-5-b.dtb

# --- Changing a blob -------------------------------------------------------
pl011=/soc/serial@7e201000 mini=/soc/serial@7e215040 gpio=/soc/gpio@7e200000

# new_phandle DTB: a phandle value that no node of DTB has.
new_phandle() {
	local dts highest=0 value
	dts=$(dtc -q -I dtb -O dts "$1")
	while read -r value; do
		if ((value > highest)); then highest=$((value)); fi
	done < <(sed -n 's/^[[:space:]]*\(linux,\)\{0,1\}phandle = <\(0x[0-9a-f]*\)>;$/\2/p' <<<"$dts")
	echo $((highest + 1))
}

# phandle_of DTB NODE: NODE's phandle, which it is given when it has none.
phandle_of() {
	local value
	if ! fdtget -p "$1" "$2" >/dev/null 2>&1; then
		echo "trees.sh: $1 has no node $2" >&2
		exit 1
	fi
	if ! value=$(fdtget -t u "$1" "$2" phandle 2>/dev/null); then
		value=$(new_phandle "$1")
		fdtput -t u "$1" "$2" phandle "$value"
	fi
	echo "$value"
}

# copy_node DTB FROM TO: a new node TO with FROM's properties (its phandle
# left out: two nodes cannot share one). fdtput cannot move a node.
copy_node() {
	local property bytes
	fdtput -c "$1" "$3"
	for property in $(fdtget -p "$1" "$2"); do
		[ "$property" = phandle ] && continue
		bytes=$(fdtget -t bx "$1" "$2" "$property")
		# shellcheck disable=SC2086 # one word per byte
		fdtput -t bx "$1" "$3" "$property" $bytes
	done
}

has_bluetooth() { fdtget -l "$1" "$pl011" 2>/dev/null | grep -qx bluetooth; }

# build_tree NAME BASE MODEL CHANGES: OUT_DIR/dtbs/NAME.dtb from BASE (a blob of
# OUT_DIR/debian/ or a tree's blob) with its model set, the changes
# (a function run on the blob, "-" for none), then its tree and index line.
#   describe: the index's third field, what was made from what
build_tree() {
	local name=$1 base=$2 model=$3 change=$4 describe=$5 dtb
	dtb=$out/dtbs/$name.dtb
	cp "$base" "$dtb"
	fdtput -t s "$dtb" / model "$model"
	[ "$change" = - ] || "$change" "$dtb"
	python3 "$here/dtb_tree.py" "$dtb" "$out/trees/$name"
	printf '%s\t%s\t%s\n' "$name" "$model" "$describe" >>"$out/index.new"
}

# As the Raspberry Pi kernel's own trees alias the UARTs: serial0 is the one
# on GPIO 14/15 (the mini UART where the PL011 serves Bluetooth). The
# firmware leaves the mini UART off unless config.txt has enable_uart=1.
rpi_bluetooth() {
	fdtput -t s "$1" /aliases serial0 "$mini"
	fdtput -t s "$1" /aliases serial1 "$pl011"
	fdtput -t s "$1" "$mini" status disabled
}
rpi_plain() {
	fdtput -t s "$1" /aliases serial0 "$pl011"
	fdtput -t s "$1" /aliases serial1 "$mini"
}
# The PL011 on GPIO 14/15 and serial0 again, as both overlays leave it.
pl011_on_pins() {
	local handle
	handle=$(phandle_of "$1" "$gpio/uart0_gpio14")
	fdtput -t s "$1" "$pl011" pinctrl-names default
	fdtput -t u "$1" "$pl011" pinctrl-0 "$handle"
	fdtput -t s "$1" "$pl011" status okay
	fdtput -t s "$1" /aliases serial0 "$pl011"
	fdtput -t s "$1" /aliases serial1 "$mini"
}
# dtoverlay=disable-bt: Bluetooth off, the mini UART off.
disable_bt() {
	pl011_on_pins "$1"
	fdtput -t s "$1" "$mini" status disabled
	fdtput -t s "$1" "$pl011/bluetooth" status disabled
}
# dtoverlay=miniuart-bt: Bluetooth on the mini UART, which moves to the
# Bluetooth chip's pins, GPIO 32/33. The Raspberry Pi tree has a Bluetooth
# node under each UART and enables one; so does this.
miniuart_bt() {
	local handle
	pl011_on_pins "$1"
	handle=$(phandle_of "$1" "$gpio/uart1_gpio32")
	fdtput -t s "$1" "$mini" pinctrl-names default
	fdtput -t u "$1" "$mini" pinctrl-0 "$handle"
	fdtput -t s "$1" "$mini" status okay
	copy_node "$1" "$pl011/bluetooth" "$mini/bluetooth"
	fdtput -t s "$1" "$mini/bluetooth" status okay
	fdtput -t s "$1" "$pl011/bluetooth" status disabled
}

# The Pi 5's pins' UART is RP1's uart0, behind the PCIe bus; Debian's tree
# has no RP1. The nodes that lead from the UART to its pins, as the
# Raspberry Pi tree has them, off as the firmware leaves it without
# dtparam=uart0.
rp1=/axi/pcie@120000/rp1 uart10=/soc@107c000000/serial@7d001000
rpi_pi5() {
	local group=$rp1/gpio@d0000/rp1_uart0_14_15 handle
	handle=$(new_phandle "$1")
	fdtput -p -c "$1" "$group/pin_txd" "$group/pin_rxd" "$rp1/serial@30000"
	fdtput -t s "$1" /axi compatible simple-bus
	fdtput -t u "$1" /axi "#address-cells" 2
	fdtput -t u "$1" /axi "#size-cells" 2
	fdtput "$1" /axi ranges
	fdtput -t s "$1" /axi/pcie@120000 compatible brcm,bcm2712-pcie
	fdtput -t x "$1" /axi/pcie@120000 reg 10 120000 0 9310
	fdtput -t u "$1" /axi/pcie@120000 "#address-cells" 3
	fdtput -t u "$1" /axi/pcie@120000 "#size-cells" 2
	fdtput -t s "$1" "$rp1" compatible simple-bus
	fdtput -t u "$1" "$rp1" "#address-cells" 2
	fdtput -t u "$1" "$rp1" "#size-cells" 2
	fdtput -t s "$1" "$rp1/gpio@d0000" compatible raspberrypi,rp1-gpio
	fdtput -t x "$1" "$rp1/gpio@d0000" reg c0 400d0000 0 c000
	fdtput "$1" "$rp1/gpio@d0000" gpio-controller
	fdtput -t u "$1" "$rp1/gpio@d0000" "#gpio-cells" 2
	fdtput -t u "$1" "$group" phandle "$handle"
	fdtput -t s "$1" "$group/pin_txd" function uart0
	fdtput -t s "$1" "$group/pin_txd" pins gpio14
	fdtput "$1" "$group/pin_txd" bias-disable
	fdtput -t s "$1" "$group/pin_rxd" function uart0
	fdtput -t s "$1" "$group/pin_rxd" pins gpio15
	fdtput "$1" "$group/pin_rxd" bias-pull-up
	fdtput -t s "$1" "$rp1/serial@30000" compatible arm,pl011-axi
	fdtput -t x "$1" "$rp1/serial@30000" reg c0 40030000 0 100
	fdtput -t s "$1" "$rp1/serial@30000" pinctrl-names default
	fdtput -t u "$1" "$rp1/serial@30000" pinctrl-0 "$handle"
	fdtput -t s "$1" "$rp1/serial@30000" status disabled
	fdtput -t s "$1" /aliases serial0 "$rp1/serial@30000"
	fdtput -t s "$1" /aliases serial10 "$uart10"
	fdtput -t s "$1" /aliases console "$uart10"
}

# --- The boards -----------------------------------------------------------
# NAME, Debian's blob, the model that the firmware writes for the board
# revision (the code given), as on a real board.
boards=(
	"pi1-b|bcm2835-rpi-b.dtb|0002|Raspberry Pi Model B Rev 1"
	"pi1-b-rev2|bcm2835-rpi-b-rev2.dtb|000e|Raspberry Pi Model B Rev 2"
	"pi1-b-plus|bcm2835-rpi-b-plus.dtb|0010|Raspberry Pi Model B Plus Rev 1.2"
	"pi1-a|bcm2835-rpi-a.dtb|0008|Raspberry Pi Model A Rev 2"
	"pi1-a-plus|bcm2835-rpi-a-plus.dtb|0012|Raspberry Pi Model A Plus Rev 1.1"
	"pi0|bcm2835-rpi-zero.dtb|900093|Raspberry Pi Zero Rev 1.3"
	"pi0w|bcm2835-rpi-zero-w.dtb|9000c1|Raspberry Pi Zero W Rev 1.1"
	"cm1|bcm2835-rpi-cm1-io1.dtb|0011|Raspberry Pi Compute Module Rev 1.0"
	"pi2-b|bcm2836-rpi-2-b.dtb|a01041|Raspberry Pi 2 Model B Rev 1.1"
	"pi3-b|bcm2837-rpi-3-b.dtb|a02082|Raspberry Pi 3 Model B Rev 1.2"
	"pi3-b-plus|bcm2837-rpi-3-b-plus.dtb|a020d3|Raspberry Pi 3 Model B Plus Rev 1.3"
	"pi3-a-plus|bcm2837-rpi-3-a-plus.dtb|9020e0|Raspberry Pi 3 Model A Plus Rev 1.0"
	"pi02w|bcm2837-rpi-zero-2-w.dtb|902120|Raspberry Pi Zero 2 W Rev 1.0"
	"cm3|bcm2837-rpi-cm3-io3.dtb|a020a0|Raspberry Pi Compute Module 3 Rev 1.0"
	"pi4-b|bcm2711-rpi-4-b.dtb|c03114|Raspberry Pi 4 Model B Rev 1.4"
	"pi400|bcm2711-rpi-400.dtb|c03130|Raspberry Pi 400 Rev 1.0"
	"cm4|bcm2711-rpi-cm4-io.dtb|b03140|Raspberry Pi Compute Module 4 Rev 1.0"
	"pi5-b|bcm2712-rpi-5-b.dtb|d04170|Raspberry Pi 5 Model B Rev 1.0"
)
rm -f "$out/index.new"
for board in "${boards[@]}"; do
	IFS='|' read -r name blob revision model <<<"$board"
	debian=$out/debian/${dir_of[$blob]}/$blob
	from="${source[$blob]}; model set (revision $revision)"
	build_tree "$name" "$debian" "$model" - "$from"
	rpi="aliases serial0 = mini UART, serial1 = PL011; mini UART disabled (no enable_uart)"
	overlay="PL011 on uart0_gpio14 (GPIO 14/15), enabled; aliases serial0 = PL011, serial1 = mini UART"
	if [ "$name" = pi5-b ]; then
		build_tree "$name-rpi" "$debian" "$model" rpi_pi5 "$from; RP1 added\
 (/axi/pcie@120000/rp1: gpio@d0000 with the pin group rp1_uart0_14_15, serial@30000 on it, disabled);\
 aliases serial0 = RP1 uart0, serial10 and console = uart10"
	elif has_bluetooth "$debian"; then
		build_tree "$name-rpi" "$debian" "$model" rpi_bluetooth "$from; $rpi"
		build_tree "$name-rpi-disable-bt" "$out/dtbs/$name-rpi.dtb" "$model" disable_bt \
			"$from; $rpi; then as dtoverlay=disable-bt: $overlay; its bluetooth disabled; mini UART disabled"
		build_tree "$name-rpi-miniuart-bt" "$out/dtbs/$name-rpi.dtb" "$model" miniuart_bt \
			"$from; $rpi; then as dtoverlay=miniuart-bt: $overlay; its bluetooth disabled;\
 mini UART on uart1_gpio32 (GPIO 32/33), enabled, with a copy of the bluetooth node"
	else
		build_tree "$name-rpi" "$debian" "$model" rpi_plain "$from; aliases serial0 = PL011, serial1 = mini UART"
	fi
done
mv "$out/index.new" "$out/index"
echo "$stamp" >"$out/stamp"
echo "trees.sh: $(wc -l <"$out/index") trees in $out/trees"
