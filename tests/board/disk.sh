#!/bin/bash
# Makes an emulated board's SD card or disk, without mounting anything: an
# MBR with a FAT boot partition holding the kernel command line and an ext4
# root partition holding the board's root tree with the tool in it.
#   disk.sh PARTS TOOL CMDLINE DISK [MIB [OVERLAY]]
# PARTS is what image.sh built, TOOL the tool's binary for the board (or
# "none": a fleet's board, which gets it from the package, has none),
# CMDLINE the file that becomes cmdline.txt on the FAT partition (the SysV
# boards mount it at /boot, the others at /boot/firmware), beside the files
# of PARTS/firmware/ where there is one (a Pi board's config.txt). A board
# whose boot partition is laid out otherwise says so in PARTS/disk.conf
# (bash): cmdline_at, the paths on the FAT partition that get CMDLINE
# (Ubuntu's current/ and new/ sets), and the partitions' labels.
# The image is MIB MiB (32 if not given), a power of two as the Pi's SD card
# must be: the FAT partition from 1 MiB on (8 MiB), the root partition in
# the rest. OVERLAY, if given, is a directory whose files are copied over the
# root tree (a fleet's board gets the test's authorized ssh key so).
set -euo pipefail
parts=$1 tool=$2 cmdline=$3 disk=$4 mib=${5:-32} overlay=${6-}
boot_start=2048 boot_sectors=16384 total_sectors=$((mib * 2048))
root_start=$((boot_start + boot_sectors))
root_sectors=$((total_sectors - root_start))
cmdline_at=(cmdline.txt) boot_label=BOOT root_label=rootfs
# shellcheck source=/dev/null
[ ! -f "$parts/disk.conf" ] || . "$parts/disk.conf"

# The root tree with the tool in it, beside the disk: the parts stay as
# image.sh built them, for any number of disks at once.
rm -rf "$disk.tree" "$disk.boot" "$disk.root"
cp -a "$parts/root" "$disk.tree"
[ "$tool" = none ] || install -m 755 "$tool" "$disk.tree/usr/sbin/uart_setup"
[ -z "$overlay" ] || cp -a "$overlay/." "$disk.tree/"
rm -f "$disk"
truncate -s $((total_sectors * 512)) "$disk"
printf 'label: dos\nlabel-id: 0x75617274\nunit: sectors\n%d,%d,c\n%d,%d,83\n' \
	"$boot_start" "$boot_sectors" "$root_start" "$root_sectors" | sfdisk -q "$disk"

truncate -s $((boot_sectors * 512)) "$disk.boot"
# (Ubuntu's label is in lower case, which mkfs.vfat warns of.)
mkfs.vfat -F 16 -s 2 -n "$boot_label" -i 75617274 "$disk.boot" 2>&1 >/dev/null | { grep -v "lowercase labels" >&2 || true; }
# The rest of a Pi board's boot partition (its config.txt, what Debian's
# kernel hook copies there, Ubuntu's sets), as image.sh left it.
if [ -d "$parts/firmware" ]; then
	MTOOLS_SKIP_CHECK=1 mcopy -s -i "$disk.boot" "$parts/firmware"/* ::
fi
for at in "${cmdline_at[@]}"; do
	MTOOLS_SKIP_CHECK=1 mcopy -i "$disk.boot" "$cmdline" "::$at"
done
# No lazy initialisation: the kernel would write the inode tables and the
# journal in the background, among the writes of the tool.
mke2fs -q -t ext4 -E lazy_itable_init=0,lazy_journal_init=0,root_owner=0:0 -L "$root_label" \
	-d "$disk.tree" "$disk.root" $((root_sectors / 2))k >/dev/null
dd if="$disk.boot" of="$disk" bs=512 seek="$boot_start" conv=notrunc status=none
dd if="$disk.root" of="$disk" bs=512 seek="$root_start" conv=notrunc status=none
rm -rf "$disk.tree" "$disk.boot" "$disk.root"
