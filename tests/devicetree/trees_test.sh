#!/bin/bash
# Checks the trees that trees.sh built into OUT_DIR:
# - each tree is its blob: dtc reads the same tree from the directory
#   (-I fs) as from OUT_DIR/dtbs/NAME.dtb, once the name properties that
#   the kernel adds are left out, and each node's name is the kernel's;
# - each tree says what the board says (the table below, read from the
#   tree's files by tree_facts.py): the model, which node each serial alias
#   names, which UART's pin configuration holds GPIO 14 and 15 and whether
#   it is on, and which UART carries Bluetooth;
# - the index names every tree of the table, once, with its model;
# - dtb_tree.py's own cases (dtb_tree_test.py).
#   trees_test.sh OUT_DIR
# Prints one line per case and a total; exits with 1 when any case failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -ne 1 ]; then
	echo "usage: trees_test.sh OUT_DIR   (after trees.sh OUT_DIR)" >&2
	exit 2
fi
out=$1
if [ ! -f "$out/index" ] || [ ! -d "$out/trees" ]; then
	echo "trees_test.sh: no trees in $out: run trees.sh $out first" >&2
	exit 2
fi

# The model the firmware gives each board (its revision is in the index).
declare -A models=(
	[pi1-b]="Raspberry Pi Model B Rev 1"
	[pi1-b-rev2]="Raspberry Pi Model B Rev 2"
	[pi1-b-plus]="Raspberry Pi Model B Plus Rev 1.2"
	[pi1-a]="Raspberry Pi Model A Rev 2"
	[pi1-a-plus]="Raspberry Pi Model A Plus Rev 1.1"
	[pi0]="Raspberry Pi Zero Rev 1.3"
	[pi0w]="Raspberry Pi Zero W Rev 1.1"
	[cm1]="Raspberry Pi Compute Module Rev 1.0"
	[pi2-b]="Raspberry Pi 2 Model B Rev 1.1"
	[pi3-b]="Raspberry Pi 3 Model B Rev 1.2"
	[pi3-b-plus]="Raspberry Pi 3 Model B Plus Rev 1.3"
	[pi3-a-plus]="Raspberry Pi 3 Model A Plus Rev 1.0"
	[pi02w]="Raspberry Pi Zero 2 W Rev 1.0"
	[cm3]="Raspberry Pi Compute Module 3 Rev 1.0"
	[pi4-b]="Raspberry Pi 4 Model B Rev 1.4"
	[pi400]="Raspberry Pi 400 Rev 1.0"
	[cm4]="Raspberry Pi Compute Module 4 Rev 1.0"
	[pi5-b]="Raspberry Pi 5 Model B Rev 1.0"
)

# tree | its serial and console aliases | the UARTs whose pinctrl-0 holds
# GPIO 14/15, with their status | the UART with an enabled Bluetooth child.
# pl011 = /soc/serial@7e201000, mini = /soc/serial@7e215040 (the mini UART),
# rp1 = /axi/pcie@120000/rp1/serial@30000 (RP1's uart0), uart10 =
# /soc@107c000000/serial@7d001000 (the Pi 5's debug header).
cases=(
	# The PL011 boards: the PL011 on the pins under every kernel.
	"pi1-b                      | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-b-rpi                  | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-b-rev2                 | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-b-rev2-rpi             | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-b-plus                 | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-b-plus-rpi             | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-a                      | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-a-rpi                  | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-a-plus                 | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi1-a-plus-rpi             | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi0                        | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi0-rpi                    | serial0=pl011 serial1=mini | pl011:okay                | none"
	"cm1                        | serial0=pl011 serial1=mini | pl011:okay                | none"
	"cm1-rpi                    | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi2-b                      | serial0=pl011 serial1=mini | pl011:okay                | none"
	"pi2-b-rpi                  | serial0=pl011 serial1=mini | pl011:okay                | none"
	"cm3                        | serial0=pl011 serial1=mini | pl011:okay                | none"
	"cm3-rpi                    | serial0=pl011 serial1=mini | pl011:okay                | none"
	# The Bluetooth boards: the mini UART on the pins (serial1 upstream,
	# serial0 and off by default under the Raspberry Pi kernel); the overlays
	# give the pins the PL011.
	"pi0w                       | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi0w-rpi                   | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi0w-rpi-disable-bt        | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi0w-rpi-miniuart-bt       | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"pi3-b                      | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi3-b-rpi                  | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi3-b-rpi-disable-bt       | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi3-b-rpi-miniuart-bt      | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"pi3-b-plus                 | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi3-b-plus-rpi             | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi3-b-plus-rpi-disable-bt  | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi3-b-plus-rpi-miniuart-bt | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"pi3-a-plus                 | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi3-a-plus-rpi             | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi3-a-plus-rpi-disable-bt  | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi3-a-plus-rpi-miniuart-bt | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"pi02w                      | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi02w-rpi                  | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi02w-rpi-disable-bt       | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi02w-rpi-miniuart-bt      | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"pi4-b                      | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi4-b-rpi                  | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi4-b-rpi-disable-bt       | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi4-b-rpi-miniuart-bt      | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"pi400                      | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"pi400-rpi                  | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"pi400-rpi-disable-bt       | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"pi400-rpi-miniuart-bt      | serial0=pl011 serial1=mini | pl011:okay                | mini"
	"cm4                        | serial0=pl011 serial1=mini | mini:okay                 | pl011"
	"cm4-rpi                    | serial0=mini serial1=pl011 | mini:disabled             | pl011"
	"cm4-rpi-disable-bt         | serial0=pl011 serial1=mini | pl011:okay mini:disabled  | none"
	"cm4-rpi-miniuart-bt        | serial0=pl011 serial1=mini | pl011:okay                | mini"
	# The Pi 5: Debian's tree has only the debug header's UART; RP1's uart0
	# is on the pins, off unless config.txt turns it on.
	"pi5-b                      | serial10=uart10            | none                      | none"
	"pi5-b-rpi                  | serial0=rp1 serial10=uart10 console=uart10 | rp1:disabled | none"
)

passed=0 failed=0
result() { # CASE PROBLEM ("" when none)
	if [ -z "$2" ]; then
		echo "ok   $1"
		passed=$((passed + 1))
	else
		echo "FAIL $1: $2"
		failed=$((failed + 1))
	fi
}
trim() { sed 's/^[[:space:]]*//; s/[[:space:]]*$//' <<<"$1"; }
# The words of a list, sorted and with the short names made paths.
words() {
	tr ' ' '\n' <<<"$1" | sed -e '/^$/d' \
		-e 's|=pl011$|=/soc/serial@7e201000|; s|^pl011:|/soc/serial@7e201000:|; s|^pl011$|/soc/serial@7e201000|' \
		-e 's|=mini$|=/soc/serial@7e215040|; s|^mini:|/soc/serial@7e215040:|; s|^mini$|/soc/serial@7e215040|' \
		-e 's|=rp1$|=/axi/pcie@120000/rp1/serial@30000|; s|^rp1:|/axi/pcie@120000/rp1/serial@30000:|' \
		-e 's|=uart10$|=/soc@107c000000/serial@7d001000|' | LC_ALL=C sort | tr '\n' ' ' | sed 's/ $//'
}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# The index and the table name the same trees.
cut -f1 "$out/index" | LC_ALL=C sort >"$scratch/indexed"
for row in "${cases[@]}"; do trim "${row%%|*}"; done | LC_ALL=C sort >"$scratch/expected"
problem=""
if ! diff "$scratch/expected" "$scratch/indexed" >"$scratch/diff"; then
	problem="the index and this table differ: $(grep '^[<>]' "$scratch/diff" | tr '\n' ' ')"
elif [ -n "$(uniq -d "$scratch/indexed")" ]; then
	problem="trees named twice: $(uniq -d "$scratch/indexed" | tr '\n' ' ')"
fi
result "the index lists the ${#cases[@]} trees of the table, each once" "$problem"

for row in "${cases[@]}"; do
	IFS='|' read -r name aliases pins bluetooth <<<"$row"
	name=$(trim "$name")
	tree=$out/trees/$name dtb=$out/dtbs/$name.dtb
	board=${name%%-rpi*}
	model=${models[$board]-}
	if [ ! -d "$tree" ] || [ ! -f "$dtb" ]; then
		result "$name: built" "no $tree or $dtb"
		continue
	fi

	# The same tree through dtc from both sides, sorted (a directory has no
	# order). The blob's memory reservations are not part of the live tree;
	# the name properties come from the kernel, and are checked below.
	problem=""
	if ! dtc -q -s -I dtb -O dts -o "$scratch/blob.dts" "$dtb" 2>"$scratch/dtc.log"; then
		problem="dtc cannot read $name.dtb: $(head -n 2 "$scratch/dtc.log" | tr '\n' ' ')"
	elif ! dtc -q -s -I fs -O dts -o "$scratch/tree.dts" "$tree" 2>"$scratch/dtc.log"; then
		problem="dtc cannot read the tree: $(head -n 2 "$scratch/dtc.log" | tr '\n' ' ')"
	fi
	sed -i '/^\/memreserve\//d' "$scratch/blob.dts"
	sed -i '/^[[:space:]]*name = ".*";$/d' "$scratch/tree.dts"
	if [ -n "$problem" ]; then
		:
	elif grep -q '^[[:space:]]*name = ' "$scratch/blob.dts"; then
		problem="the blob has name properties of its own, which this check would not see"
	elif ! diff "$scratch/blob.dts" "$scratch/tree.dts" >"$scratch/diff"; then
		problem="dtc reads another tree: $(head -n 6 "$scratch/diff" | tr '\n' ' ')"
	fi
	result "$name: dtc -I fs reads the tree of $name.dtb" "$problem"

	python3 "$here/tree_facts.py" "$tree" >"$scratch/facts"
	fact() { sed -n "s/^$1: //p" "$scratch/facts"; }
	problem=""
	[ "$(fact names)" = ok ] || problem="name properties: $(fact names)"
	result "$name: each node's name property is the kernel's" "$problem"

	problem=""
	want="model: $model|aliases: $(words "$aliases")|pins: $(words "$pins")"
	want+="|bluetooth: $(words "$bluetooth")"
	got="model: $(fact model)|aliases: $(words "$(fact aliases)")|pins: $(words "$(fact pins)")"
	got+="|bluetooth: $(words "$(fact bluetooth)")"
	if grep -q '^error: ' "$scratch/facts"; then
		problem=$(sed -n 's/^error: //p' "$scratch/facts" | tr '\n' ';')
	elif [ "$want" != "$got" ]; then
		problem="it says $got, not $want"
	elif [ "$(awk -F'\t' -v n="$name" '$1 == n { print $2 }' "$out/index")" != "$model" ]; then
		problem="the index gives another model"
	fi
	result "$name: $(trim "$aliases"); on GPIO 14/15: $(trim "$pins"); Bluetooth: $(trim "$bluetooth")" "$problem"
done

# dtb_tree.py on blobs of its own cases.
status=0
python3 "$here/dtb_tree_test.py" >"$scratch/dtb_tree" || status=$?
cat "$scratch/dtb_tree"
passed=$((passed + $(grep -c '^ok ' "$scratch/dtb_tree" || true)))
failed=$((failed + $(grep -c '^FAIL ' "$scratch/dtb_tree" || true)))
if [ "$status" -ne 0 ] && ! grep -q '^FAIL ' "$scratch/dtb_tree"; then
	result "dtb_tree_test.py ran to its end" "status $status"
fi

echo "trees_test.sh: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
