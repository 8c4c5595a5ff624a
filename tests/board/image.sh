#!/bin/bash
# Builds what one emulated board boots, from Debian's packages of its
# architecture: the kernel, the initial RAM disk with the modules it loads,
# the device tree (the Pi's) and the tree of its root file system. Nothing of
# the boards runs on this machine: the packages are only unpacked.
#   image.sh BOARD DIR      BOARD: raspi0 (Pi Zero, armel) or virt (arm64)
# Writes DIR/BOARD/parts/; the parts are built again only when a package's
# version or a file of this directory that goes into them has changed.
# DIR/ARCH/ keeps the packages (fetch.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
board=$1
mkdir -p "$2"
dir=$(realpath "$2")

case $board in
raspi0)
	arch=armel meta=linux-image-rpi dtb=bcm2835-rpi-zero.dtb control=ttyS1 disk=mmcblk0p
	modules=(crc32c_generic ext4 vfat nls_cp437 nls_ascii)
	;;
virt)
	arch=arm64 meta=linux-image-arm64 dtb="" control=hvc0 disk=vda
	modules=(virtio_pci virtio_blk virtio_console crc32c_generic ext4 vfat nls_cp437 nls_ascii)
	;;
*)
	echo "image.sh: no board $board (raspi0 or virt)" >&2
	exit 2
	;;
esac
# util-linux gives agetty alone, Debian's getty; dash is /bin/sh, because
# busybox's shell made sysvinit's reboot do nothing.
packages=(busybox-static dash sysvinit-core sysvinit-utils libc6 libselinux1 libpcre2-8-0 libgcc-s1 util-linux)

bash "$here/fetch.sh" "$arch" "$dir/$arch" "kernel:$meta" "${packages[@]}"

parts=$dir/$board/parts
stamp=$(cat "$dir/$arch/manifest" "$0" "$here/applets.py" "$here"/guest/* | sha256sum | cut -d' ' -f1)
if [ "$(cat "$parts/stamp" 2>/dev/null)" = "$stamp" ]; then
	exit 0
fi
echo "image.sh: building the $board board's kernel, initial RAM disk and root tree"
rm -rf "$parts"
work=$parts/work
mkdir -p "$work"
debs=$dir/$arch/debs

# --- The kernel, its modules and the device tree ---------------------------
kernel=$(sed -n 's/^\(linux-image-[^ ]*\) .*/\1/p' "$dir/$arch/manifest")
version=${kernel#linux-image-}
dpkg-deb -x "$debs/$kernel.deb" "$work/kernel"
depmod -b "$work/kernel" "$version"
cp "$work/kernel/boot/vmlinuz-$version" "$parts/vmlinuz"
if [ -n "$dtb" ]; then
	cp "$work/kernel/usr/lib/linux-image-$version/$dtb" "$parts/board.dtb"
	# qemu 7.2's BCM2835 has no ASB block: the power-domain driver dies
	# reading it unless the watchdog node's registers end at its own.
	fdtput -t x "$parts/board.dtb" /soc/watchdog@7e100000 reg 7e100000 114
	fdtput -t s "$parts/board.dtb" /soc/watchdog@7e100000 reg-names pm
	# The mini UART carries the harness's control channel.
	fdtput -t s "$parts/board.dtb" /soc/serial@7e215040 status okay
fi

# --- The root file system --------------------------------------------------
root=$parts/root
mkdir -p "$root"
for package in "${packages[@]}"; do
	[ "$package" = util-linux ] && continue
	dpkg-deb -x "$debs/$package.deb" "$root"
done
dpkg-deb -x "$debs/util-linux.deb" "$work/util-linux"
cp -a "$work/util-linux/sbin/agetty" "$root/sbin/agetty"
ln -s agetty "$root/sbin/getty"
rm -rf "$root"/usr/share/{doc,man,info,locale,lintian} "$root"/usr/lib/*/gconv "$root/usr/include"
ln -sfn dash "$root/bin/sh"
# busybox gives the rest of the commands, never in place of a real one.
for applet in $(python3 "$here/applets.py" "$root/bin/busybox"); do
	[ -e "$root/bin/$applet" ] || [ -e "$root/sbin/$applet" ] || [ -e "$root/usr/bin/$applet" ] ||
		[ -e "$root/usr/sbin/$applet" ] || ln -s busybox "$root/bin/$applet"
done
mkdir -p "$root"/{proc,sys,dev,run,tmp,boot,root,var,etc/init.d,usr/bin,usr/sbin}
chmod 1777 "$root/tmp"
ln -sfn /run "$root/var/run"
install -m 755 "$here/guest/rcS" "$here/guest/rc" "$here/guest/board-control" "$root/etc/init.d/"
install -m 755 "$here/guest/sudo" "$root/usr/bin/sudo"
# Debian's own table, as sysvinit-core installs it, with the serial getty of
# a Raspberry Pi image and, before it, the harness's control shell.
{
	cat "$root/usr/share/sysvinit/inittab"
	printf '\n# The test harness'"'"'s control channel.\nbc:2345:respawn:/etc/init.d/board-control %s\n' "$control"
	cat "$here/guest/inittab.serial"
} >"$root/etc/inittab"
printf '/dev/%s2\t/\text4\tdefaults\t0\t1\n/dev/%s1\t/boot\tvfat\tdefaults\t0\t2\n' "$disk" "$disk" \
	>"$root/etc/fstab"
echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
echo 'root::19000:0:99999:7:::' >"$root/etc/shadow"
chmod 600 "$root/etc/shadow"
printf 'root:x:0:\ntty:x:5:\n' >"$root/etc/group"
echo "$board" >"$root/etc/hostname"

# --- The initial RAM disk --------------------------------------------------
initrd=$work/initrd
mkdir -p "$initrd/bin" "$initrd/lib/modules"
cp "$root/bin/busybox" "$initrd/bin/"
install -m 755 "$here/guest/init" "$initrd/init"
: >"$initrd/modules.list"
for module in "${modules[@]}"; do
	# modprobe names each module with those it needs first, or "builtin".
	modprobe -C /dev/null -d "$work/kernel" -S "$version" --show-depends "$module" |
		sed -n 's/^insmod \([^ ]*\).*/\1/p' | while read -r file; do
		grep -qx "${file##*/}" "$initrd/modules.list" && continue
		cp "$file" "$initrd/lib/modules/"
		echo "${file##*/}" >>"$initrd/modules.list"
	done
done
(cd "$initrd" && find . | LC_ALL=C sort | cpio -o -H newc --quiet -R 0:0 | gzip -9n) >"$parts/initrd.gz"

rm -rf "$work"
echo "$stamp" >"$parts/stamp"
