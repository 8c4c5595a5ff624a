#!/bin/bash
# Builds what one emulated board boots, from Debian's packages of its
# architecture: the kernel, the initial RAM disk with the modules it loads,
# the device tree (the Pi's) and the tree of its root file system. Nothing of
# the boards runs on this machine: the packages are only unpacked.
#   image.sh BOARD DIR      BOARD: raspi0 (Pi Zero, armel, SysV init), virt
#                           (arm64, SysV init) or systemd (arm64 as today's
#                           Raspberry Pi OS: systemd, /boot/firmware)
# Writes DIR/BOARD/parts/; the parts are built again only when a package's
# version or a file of this directory that goes into them has changed.
# DIR/ARCH/ keeps the packages (fetch.sh), DIR/systemd-arm64/ the systemd
# board's.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
board=$1
mkdir -p "$2"
dir=$(realpath "$2")

init=sysv
case $board in
raspi0)
	arch=armel meta=linux-image-rpi dtb=bcm2835-rpi-zero.dtb control=ttyS1 disk=mmcblk0p
	modules=(crc32c_generic ext4 vfat nls_cp437 nls_ascii)
	;;
virt | systemd)
	arch=arm64 meta=linux-image-arm64 dtb="" control=hvc0 disk=vda
	modules=(virtio_pci virtio_blk virtio_console crc32c_generic ext4 vfat nls_cp437 nls_ascii)
	[ "$board" = systemd ] && init=systemd
	;;
*)
	echo "image.sh: no board $board (raspi0, virt or systemd)" >&2
	exit 2
	;;
esac
if [ "$init" = sysv ]; then
	# util-linux gives agetty alone, Debian's getty; dash is /bin/sh, because
	# busybox's shell made sysvinit's reboot do nothing.
	packages=(busybox-static dash sysvinit-core sysvinit-utils libc6 libselinux1 libpcre2-8-0 libgcc-s1 util-linux)
	fetched=$dir/$arch
	bash "$here/fetch.sh" "$arch" "$fetched" "kernel:$meta" "${packages[@]}"
else
	# Debian's systemd as its init, with udev, D-Bus (for logind, as on
	# Raspberry Pi OS), agetty and login, and busybox for the commands that
	# no package of these brings (ps, grep, ...). Its own directory: the
	# manifest of the virt board's packages stays the virt board's.
	fetched=$dir/systemd-$arch
	bash "$here/fetch.sh" "$arch" "$fetched" "kernel:$meta" with-depends:{systemd,systemd-sysv,udev,dbus,usr-is-merged} \
		with-depends:{util-linux,mount,login,passwd,bash,dash,coreutils,kmod,busybox-static}
	packages=($(sed -n 's/^\([^ ]*\) .*/\1/p' "$fetched/manifest" | grep -v '^linux-image-'))
fi

parts=$dir/$board/parts
stamp=$(cat "$fetched/manifest" "$0" "$here/applets.py" "$here"/guest/* | sha256sum | cut -d' ' -f1)
if [ "$(cat "$parts/stamp" 2>/dev/null)" = "$stamp" ]; then
	exit 0
fi
echo "image.sh: building the $board board's kernel, initial RAM disk and root tree"
rm -rf "$parts"
work=$parts/work
mkdir -p "$work"
debs=$fetched/debs

# --- The kernel, its modules and the device tree ---------------------------
kernel=$(sed -n 's/^\(linux-image-[^ ]*\) .*/\1/p' "$fetched/manifest")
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
if [ "$init" = sysv ]; then
	for package in "${packages[@]}"; do
		[ "$package" = util-linux ] && continue
		dpkg-deb -x "$debs/$package.deb" "$root"
	done
	dpkg-deb -x "$debs/util-linux.deb" "$work/util-linux"
	cp -a "$work/util-linux/sbin/agetty" "$root/sbin/agetty"
	ln -s agetty "$root/sbin/getty"
else
	for package in "${packages[@]}"; do
		dpkg-deb -x "$debs/$package.deb" "$root"
	done
fi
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
install -m 755 "$here/guest/sudo" "$root/usr/bin/sudo"
if [ "$init" = sysv ]; then
	install -m 755 "$here/guest/rcS" "$here/guest/rc" "$here/guest/board-control" "$root/etc/init.d/"
	# Debian's own table, as sysvinit-core installs it, with the serial getty
	# of a Raspberry Pi image and, before it, the harness's control shell.
	{
		cat "$root/usr/share/sysvinit/inittab"
		printf '\n# The test harness'"'"'s control channel.\nbc:2345:respawn:/etc/init.d/board-control %s\n' \
			"$control"
		cat "$here/guest/inittab.serial"
	} >"$root/etc/inittab"
	printf '/dev/%s2\t/\text4\tdefaults\t0\t1\n/dev/%s1\t/boot\tvfat\tdefaults\t0\t2\n' "$disk" "$disk" \
		>"$root/etc/fstab"
	echo 'root:x:0:0:root:/root:/bin/sh' >"$root/etc/passwd"
	echo 'root::19000:0:99999:7:::' >"$root/etc/shadow"
	chmod 600 "$root/etc/shadow"
	printf 'root:x:0:\ntty:x:5:\n' >"$root/etc/group"
	echo "$board" >"$root/etc/hostname"
else
	mkdir -p "$root"/{boot/firmware,var/log,usr/local/sbin}
	# Raspberry Pi OS's /boot: the FAT partition is mounted at /boot/firmware,
	# and /boot/cmdline.txt only says so.
	install -m 644 "$here/guest/boot-cmdline.txt" "$root/boot/cmdline.txt"
	printf '/dev/%s2\t/\text4\tdefaults\t0\t1\n/dev/%s1\t/boot/firmware\tvfat\tdefaults\t0\t2\n' \
		"$disk" "$disk" >"$root/etc/fstab"
	units=$root/etc/systemd/system
	# The harness's control shell, on the virtio console; the getty that
	# systemd would start there by itself is masked.
	install -m 755 "$here/guest/board-control" "$root/usr/local/sbin/board-control"
	install -m 644 "$here/guest/board-control.service" "$units/board-control.service"
	mkdir -p "$units/multi-user.target.wants" "$units/getty.target.wants"
	ln -s ../board-control.service "$units/multi-user.target.wants/board-control.service"
	ln -s /dev/null "$units/serial-getty@$control.service"
	# The gettys as systemd's package enables one on tty1, and the one on the
	# UART that a Raspberry Pi image with its serial console on enables.
	ln -s /lib/systemd/system/getty@.service "$units/getty.target.wants/getty@tty1.service"
	ln -s /lib/systemd/system/serial-getty@.service "$units/getty.target.wants/serial-getty@ttyAMA0.service"
	printf '%s\n' 'root:x:0:0:root:/root:/bin/bash' 'messagebus:x:100:101::/nonexistent:/usr/sbin/nologin' \
		'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin' >"$root/etc/passwd"
	printf '%s\n' 'root::19000:0:99999:7:::' 'messagebus:*:19000:0:99999:7:::' 'nobody:*:19000:0:99999:7:::' \
		>"$root/etc/shadow"
	chmod 600 "$root/etc/shadow"
	# Debian's groups, and those of systemd's and D-Bus's system users: udev's
	# rules and systemd-tmpfiles name them.
	{
		n=0
		for group in root daemon bin sys adm tty disk lp mail news uucp; do
			echo "$group:x:$n:"
			n=$((n + 1))
		done
		printf '%s\n' man:x:12: proxy:x:13: kmem:x:15: dialout:x:20: fax:x:21: voice:x:22: cdrom:x:24: \
			floppy:x:25: tape:x:26: sudo:x:27: audio:x:29: dip:x:30: www-data:x:33: backup:x:34: \
			operator:x:37: list:x:38: irc:x:39: src:x:40: shadow:x:42: utmp:x:43: video:x:44: sasl:x:45: \
			plugdev:x:46: staff:x:50: games:x:60: users:x:100: messagebus:x:101: systemd-journal:x:990: \
			input:x:991: kvm:x:992: render:x:993: sgx:x:994: nogroup:x:65534:
	} >"$root/etc/group"
	echo "$board" >"$root/etc/hostname"
	# A machine identity of its own ("uart setup board"), so that no boot
	# writes one; and /etc and /var newer than /usr, so that no boot runs the
	# services of an updated /usr (sysusers, ldconfig, the hardware database).
	echo 7561727420736574757020626f617264 >"$root/etc/machine-id"
	touch "$root/etc/.updated" "$root/var/.updated"
fi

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
