#!/bin/bash
# Builds what one emulated board boots, from Debian's packages of its
# architecture: the kernel, the initial RAM disk with the modules it loads,
# the device tree (the Pi's) and the tree of its root file system. Nothing of
# the boards runs on this machine: the packages are only unpacked.
#   image.sh BOARD DIR      BOARD: raspi0 (Pi Zero, armel, SysV init), virt
#                           (arm64, SysV init), systemd (arm64 as today's
#                           Raspberry Pi OS: systemd, /boot/firmware), pi3
#                           (a Pi 3 as Debian's own image: systemd and
#                           raspi-firmware), pi4 (a Pi 4 as Raspberry Pi
#                           OS, run by qemu 10 from bookworm-backports) or
#                           ubuntu (the same Pi 4 with its boot partition as
#                           Ubuntu 25.10 lays it out: os_prefix=current/); the
#                           Pis are Debian 13's (trixie), the others 12's
#   image.sh BOARD DIR ssh  the virt or systemd board of a fleet: the same
#                           board with a network card, an ssh server started
#                           at boot (with a host key made here) and the
#                           Python that Ansible's modules run with
# Writes DIR/BOARD/parts/ (DIR/BOARD-ssh/parts/); the parts are built again
# only when a package's version or a file of this directory that goes into
# them has changed. DIR/ARCH/ keeps the packages (fetch.sh), DIR/systemd-arm64/
# the systemd board's, DIR/ssh-arm64/ and DIR/ssh-systemd-arm64/ those of the
# fleet's boards, DIR/pi-trixie-arm64/ the Pi boards' and DIR/qemu-amd64/
# qemu 10.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
board=$1
mkdir -p "$2"
dir=$(realpath "$2")
ssh=${3-}
case $ssh:$board in
:* | ssh:virt | ssh:systemd) ;;
*)
	echo "image.sh: no board $board${ssh:+ with $ssh} (an ssh board is virt or systemd)" >&2
	exit 2
	;;
esac
# The fleet's boards: their packages and parts beside those of the plain
# boards, which stay as they are.
#   seed FROM TO     gives TO the package lists and packages that FROM has
#                    fetched already (each package with its version, checked),
#                    so that only what is new is downloaded
seed() {
	[ -d "$1/debs" ] || return 0
	mkdir -p "$2/debs" "$2/apt/lists"
	if [ -z "$(ls -A "$2/apt/lists" 2>/dev/null)" ]; then
		find "$1/apt/lists" -maxdepth 1 -type f ! -name lock -exec cp -p {} "$2/apt/lists/" \;
	fi
	local deb name
	for deb in "$1"/debs/*.deb; do
		name=$(basename "$deb" .deb)
		[ -e "$2/debs/$name.deb" ] && continue
		[ "$(dpkg-deb -f "$deb" Version 2>/dev/null)" = "$(cat "$1/debs/$name.version" 2>/dev/null)" ] || continue
		cp "$deb" "$2/debs/$name.deb.new"
		cp "$1/debs/$name.version" "$2/debs/$name.version"
		mv "$2/debs/$name.deb.new" "$2/debs/$name.deb"
	done
}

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
	# The fleet's boards are reached through qemu's virtio network card.
	[ -n "$ssh" ] && modules+=(virtio_net)
	;;
pi3 | pi4 | ubuntu)
	# The control shell is on the PL011, Bluetooth's UART (ttyAMA2 on the
	# Pi 3, ttyAMA1 under the Raspberry Pi kernel's aliases on the Pi 4), so
	# that the pins' mini UART stays the board's own. The watchdog driver is the Pi's
	# way to reboot.
	arch=arm64 meta=linux-image-arm64 init=systemd
	modules=(bcm2835_wdt crc32c_generic ext4 vfat nls_cp437 nls_ascii)
	# One SD host each, so that the card is mmcblk0 whatever the probe order:
	# the Pi 3's card is on the sdhost controller, qemu 10 puts the Pi 4's on
	# the Arasan SDHCI.
	if [ "$board" = pi3 ]; then
		dtb=bcm2837-rpi-3-b.dtb disk=mmcblk0p control=ttyAMA2
		modules+=(bcm2835)
	else
		dtb=bcm2711-rpi-4-b.dtb disk=mmcblk0p control=ttyAMA1
		modules+=(sdhci-iproc)
	fi
	;;
*)
	echo "image.sh: no board $board (raspi0, virt, systemd, pi3, pi4 or ubuntu)" >&2
	exit 2
	;;
esac
if [ "$init" = sysv ]; then
	# util-linux gives agetty alone, Debian's getty; dash is /bin/sh, because
	# busybox's shell made sysvinit's reboot do nothing.
	packages=(busybox-static dash sysvinit-core sysvinit-utils libc6 libselinux1 libpcre2-8-0 libgcc-s1 util-linux)
	if [ -z "$ssh" ]; then
		fetched=$dir/$arch
		bash "$here/fetch.sh" "$arch" "$fetched" "kernel:$meta" "${packages[@]}"
	else
		# Debian's ssh server and Python, with all they need, unpacked over
		# the board's own packages, and ldconfig (libc-bin), without which
		# dpkg installs nothing (the fleet's install task).
		fetched=$dir/ssh-$arch
		seed "$dir/$arch" "$fetched"
		bash "$here/fetch.sh" "$arch" "$fetched" "kernel:$meta" "${packages[@]}" \
			with-depends:openssh-server with-depends:python3 libc-bin
		mapfile -t extras < <(sed -n 's/^\([^ ]*\) .*/\1/p' "$fetched/manifest" | grep -v '^linux-image-' |
			grep -vxF -f <(printf '%s\n' "${packages[@]}"))
	fi
elif [ "$board" = pi3 ] || [ "$board" = pi4 ] || [ "$board" = ubuntu ]; then
	# Debian 13's (trixie) packages alone, as today's images have them (the
	# machine's own Debian 12 sources left out): the kernel, systemd 257 and
	# what the systemd board has, dpkg and libc-bin's ldconfig, which dpkg
	# wants (raspi-firmware's hook asks dpkg the architecture, and the
	# tool's package installs through it), and Debian's
	# raspi-firmware (in the non-free-firmware component) for the Pi 3 as
	# Debian's image. The Pi boards share the directory, so run.sh builds
	# them one after the other.
	fetched=$dir/pi-trixie-$arch
	bash "$here/fetch.sh" "$arch" "$fetched" --suite trixie/main --suite trixie/non-free-firmware --prefer trixie \
		--only "kernel:$meta" with-depends:{systemd,systemd-sysv,udev,dbus,usr-is-merged} \
		with-depends:{util-linux,mount,login,passwd,bash,dash,coreutils,kmod,busybox-static,dpkg} libc-bin raspi-firmware
	mapfile -t packages < <(sed -n 's/^\([^ ]*\) .*/\1/p' "$fetched/manifest" | grep -v -e '^linux-image-' -e '^raspi-firmware$')
	[ "$board" = pi3 ] && packages+=(raspi-firmware)
	if [ "$board" != pi3 ]; then
		# qemu 10, whose raspi4b this machine's qemu 7.2 lacks: unpacked
		# under DIR, never installed, its libraries this machine's own.
		bash "$here/fetch.sh" amd64 "$dir/qemu-amd64" --suite bookworm-backports/main \
			--prefer bookworm-backports qemu-system-arm
	fi
elif [ -z "$ssh" ]; then
	# Debian's systemd as its init, with udev, D-Bus (for logind, as on
	# Raspberry Pi OS), agetty and login, and busybox for the commands that
	# no package of these brings (ps, grep, ...). Its own directory: the
	# manifest of the virt board's packages stays the virt board's.
	fetched=$dir/systemd-$arch
	bash "$here/fetch.sh" "$arch" "$fetched" "kernel:$meta" with-depends:{systemd,systemd-sysv,udev,dbus,usr-is-merged} \
		with-depends:{util-linux,mount,login,passwd,bash,dash,coreutils,kmod,busybox-static}
	mapfile -t packages < <(sed -n 's/^\([^ ]*\) .*/\1/p' "$fetched/manifest" | grep -v '^linux-image-')
else
	fetched=$dir/ssh-systemd-$arch
	seed "$dir/systemd-$arch" "$fetched"
	bash "$here/fetch.sh" "$arch" "$fetched" "kernel:$meta" with-depends:{systemd,systemd-sysv,udev,dbus,usr-is-merged} \
		with-depends:{util-linux,mount,login,passwd,bash,dash,coreutils,kmod,busybox-static} \
		with-depends:openssh-server with-depends:python3 libc-bin
	mapfile -t packages < <(sed -n 's/^\([^ ]*\) .*/\1/p' "$fetched/manifest" | grep -v '^linux-image-')
fi

parts=$dir/$board${ssh:+-ssh}/parts
qemu_manifest=/dev/null
[ "$board" = pi4 ] || [ "$board" = ubuntu ] && qemu_manifest=$dir/qemu-amd64/manifest
stamp=$(cat "$fetched/manifest" "$qemu_manifest" "$0" "$here/applets.py" "$here"/guest/* "$here"/fixtures/config-* |
	sha256sum | cut -d' ' -f1)
if [ "$(cat "$parts/stamp" 2>/dev/null)" = "$stamp" ]; then
	echo "image.sh: the $board${ssh:+ ssh} board's kernel, initial RAM disk and root tree are up to date"
	exit 0
fi
echo "image.sh: building the $board${ssh:+ ssh} board's kernel, initial RAM disk and root tree"
began=$SECONDS
rm -rf "$parts"
work=$parts/work
mkdir -p "$work"
debs=$fetched/debs

# --- The kernel, its modules and the device tree ---------------------------
#   mini_uart_clock DTB
# The mini UART's clock as enable_uart=1 makes it on a real Pi (the core
# clock held at 250 MHz), given to the kernel's driver as a fixed frequency
# in place of qemu's clock (1125 MHz on the Pi 4). qemu's mini UART has no
# divisor latch: the high byte of the divisor the driver writes for a speed
# lands in its interrupt enable register. At 250 MHz the usual speeds
# (115200, 57600, 38400) give a high byte of 1, the receive interrupt alone,
# so that a reader opened after the speed is set gets what comes in; at
# qemu's clock 115200 set the transmit interrupt for good (the board hung)
# and 57600 neither (nothing was received until the board wrote).
mini_uart_clock() {
	fdtput -d "$1" /soc/serial@7e215040 clocks
	fdtput -t u "$1" /soc/serial@7e215040 clock-frequency 250000000
}

kernel=$(sed -n 's/^\(linux-image-[^ ]*\) .*/\1/p' "$fetched/manifest")
version=${kernel#linux-image-}
dpkg-deb -x "$debs/$kernel.deb" "$work/kernel"
# A kernel of Debian 13 has its modules in /usr/lib: this machine's depmod
# and modprobe look in /lib.
[ -e "$work/kernel/lib" ] || ln -s usr/lib "$work/kernel/lib"
depmod -b "$work/kernel" "$version"
echo "image.sh: $board: the kernel $version unpacked"
cp "$work/kernel/boot/vmlinuz-$version" "$parts/vmlinuz"
case $board in
raspi0)
	cp "$work/kernel/usr/lib/linux-image-$version/$dtb" "$parts/board.dtb"
	# qemu 7.2's BCM2835 has no ASB block: the power-domain driver dies
	# reading it unless the watchdog node's registers end at its own.
	fdtput -t x "$parts/board.dtb" /soc/watchdog@7e100000 reg 7e100000 114
	fdtput -t s "$parts/board.dtb" /soc/watchdog@7e100000 reg-names pm
	# The mini UART carries the harness's control channel.
	fdtput -t s "$parts/board.dtb" /soc/serial@7e215040 status okay
	;;
pi3)
	# Debian's tree, the PL011 free of Bluetooth for the control shell and
	# aliased serial2, so ttyAMA2: on a real Pi 3 there is no /dev/ttyAMA0
	# (Bluetooth has the PL011), and Debian's hook writes console=ttyAMA0
	# where there is one. The mini UART keeps Debian's serial1 (ttyS1). The
	# firmware step sets its status before each boot, from config.txt.
	cp "$work/kernel/usr/lib/linux-image-$version/broadcom/$dtb" "$parts/board.dtb"
	fdtput -r "$parts/board.dtb" /soc/serial@7e201000/bluetooth
	fdtput -d "$parts/board.dtb" /aliases serial0
	fdtput -t s "$parts/board.dtb" /aliases serial2 /soc/serial@7e201000
	mini_uart_clock "$parts/board.dtb"
	;;
pi4 | ubuntu)
	tree=$parts/board.dtb
	cp "$work/kernel/usr/lib/linux-image-$version/broadcom/$dtb" "$tree"
	# qemu does not model the HDMI block, where the kernel would die.
	for node in clock@7ef00000 interrupt-controller@7ef00100 hdmi@7ef00700 i2c@7ef04500 hdmi@7ef05700 \
		i2c@7ef09500; do
		fdtput -t s "$tree" "/soc/$node" status disabled
	done
	# The aliases of the Raspberry Pi kernel's tree: serial0 is the UART on
	# the pins, the mini UART (ttyS0), serial1 the PL011 of Bluetooth.
	fdtput -t s "$tree" /aliases serial0 /soc/serial@7e215040
	fdtput -t s "$tree" /aliases serial1 /soc/serial@7e201000
	# The PL011 free of Bluetooth, for the control shell.
	fdtput -r "$tree" /soc/serial@7e201000/bluetooth
	# The SD card's host: the Wi-Fi chip's power sequence needs the
	# firmware's GPIO expander, which qemu does not model.
	fdtput -d "$tree" /soc/mmc@7e300000 mmc-pwrseq
	mini_uart_clock "$tree"
	mkdir -p "$parts/qemu"
	dpkg-deb -x "$dir/qemu-amd64/debs/qemu-system-arm.deb" "$work/qemu"
	cp -a "$work/qemu/usr/bin/qemu-system-aarch64" "$parts/qemu/"
	if ldd "$parts/qemu/qemu-system-aarch64" | grep -q 'not found'; then
		ldd "$parts/qemu/qemu-system-aarch64" >&2
		echo "image.sh: qemu 10 needs libraries that this machine lacks" >&2
		exit 1
	fi
	;;
esac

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
	if [ -n "$ssh" ]; then
		for package in "${extras[@]}"; do
			dpkg-deb -x "$debs/$package.deb" "$root"
		done
	fi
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
	# and /boot/cmdline.txt only says so. Debian's and Ubuntu's Pi images
	# have no pointer.
	[ "$board" = pi3 ] || [ "$board" = ubuntu ] ||
		install -m 644 "$here/guest/boot-cmdline.txt" "$root/boot/cmdline.txt"
	if [ "$board" = pi4 ]; then
		# Raspberry Pi OS names its partitions by the disk's signature
		# (disk.sh's label-id).
		printf 'PARTUUID=75617274-02\t/\text4\tdefaults,noatime\t0\t1\nPARTUUID=75617274-01\t/boot/firmware\tvfat\tdefaults\t0\t2\n' \
			>"$root/etc/fstab"
	elif [ "$board" = ubuntu ]; then
		# Ubuntu names them by their labels (disk.conf below).
		printf 'LABEL=writable\t/\text4\tdefaults\t0\t1\nLABEL=system-boot\t/boot/firmware\tvfat\tdefaults\t0\t1\n' \
			>"$root/etc/fstab"
	else
		printf '/dev/%s2\t/\text4\tdefaults\t0\t1\n/dev/%s1\t/boot/firmware\tvfat\tdefaults\t0\t2\n' \
			"$disk" "$disk" >"$root/etc/fstab"
	fi
	units=$root/etc/systemd/system
	install -m 755 "$here/guest/board-control" "$root/usr/local/sbin/board-control"
	mkdir -p "$units/multi-user.target.wants" "$units/getty.target.wants"
	if [ "$control" = hvc0 ]; then
		# The harness's control shell, on the virtio console; the getty that
		# systemd would start there by itself is masked.
		install -m 644 "$here/guest/board-control.service" "$units/board-control.service"
		ln -s ../board-control.service "$units/multi-user.target.wants/board-control.service"
		ln -s /dev/null "$units/serial-getty@$control.service"
		# run.sh --shell's second way in: a login on a second virtio console.
		mkdir -p "$root/etc/udev/rules.d"
		install -m 644 "$here/guest/60-board-login.rules" "$root/etc/udev/rules.d/60-board-login.rules"
	else
		# On the PL011 of a Pi, whose getty, should a console word name it,
		# is masked.
		install -m 644 "$here/guest/board-control@.service" "$units/board-control@.service"
		ln -s ../board-control@.service "$units/multi-user.target.wants/board-control@$control.service"
		ln -s /dev/null "$units/serial-getty@$control.service"
	fi
	# The gettys as systemd's package enables one on tty1, and on the
	# systemd board (Debian 12, as Raspberry Pi OS Bookworm's raspi-config
	# left it) the one on the UART. The Pis' images (Debian 13) enable none:
	# systemd 257's generator starts the getty of each serial console= word
	# (ttyS1 on Debian's image, ttyS0 on Raspberry Pi OS and Ubuntu, once the
	# firmware has named serial0).
	ln -s /lib/systemd/system/getty@.service "$units/getty.target.wants/getty@tty1.service"
	[ "$board" = systemd ] &&
		ln -s /lib/systemd/system/serial-getty@.service "$units/getty.target.wants/serial-getty@ttyAMA0.service"
	if [ "$fetched" = "$dir/pi-trixie-$arch" ]; then
		# systemd 257 builds the dynamic linker's cache at the first boot
		# where there is none; no board here needs one (nothing is installed
		# in another library directory), and a boot that writes it would
		# only be slower.
		ln -s /dev/null "$units/ldconfig.service"
	fi
	if [ "$board" = pi4 ]; then
		# Raspberry Pi OS's /dev/serial0 and /dev/serial1, the ttys of the
		# device tree's aliases.
		mkdir -p "$root/etc/udev/rules.d"
		install -m 644 "$here/guest/99-serial-aliases.rules" "$root/etc/udev/rules.d/99-serial-aliases.rules"
		mkdir -p "$root/usr/local/lib/udev"
		install -m 755 "$here/guest/serial-alias" "$root/usr/local/lib/udev/serial-alias"
	fi
	if [ "$init" = systemd ] && [ "$arch" = arm64 ] && [ -x "$root/usr/bin/dpkg" ]; then
		# dpkg's database, empty: the packages here are unpacked, not
		# installed. Enough for dpkg -i of the tool's package, which depends
		# on nothing.
		mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers,alternatives}
		: >"$root/var/lib/dpkg/status"
		: >"$root/var/lib/dpkg/available"
	fi
	if [ "$board" = pi3 ]; then
		# raspi-firmware's kernel hook regenerates /boot/firmware from what
		# a kernel package leaves in /boot: here stand-ins of the kernel and
		# its initial RAM disk (qemu boots the real ones, which would not fit
		# the FAT partition) and the board's device tree. The firmware's own
		# blobs, which qemu does not run, are left out.
		rm -rf "$root/usr/lib/raspi-firmware" "$root/lib/firmware"
		for file in "vmlinuz-$version" "initrd.img-$version"; do
			echo "A stand-in: the test harness hands qemu the real $file." >"$root/boot/$file"
		done
		mkdir -p "$root/usr/lib/linux-image-$version/broadcom"
		cp "$parts/board.dtb" "$root/usr/lib/linux-image-$version/broadcom/$dtb"
		# What the hook writes on the FAT partition (disk.sh copies it there
		# beside cmdline.txt): its config.txt for this kernel (the scenario
		# runs the hook on the board and checks it writes the same bytes), and
		# its copies.
		mkdir -p "$parts/firmware"
		cp "$root/boot/vmlinuz-$version" "$root/boot/initrd.img-$version" "$parts/board.dtb" "$parts/firmware/"
		mv "$parts/firmware/board.dtb" "$parts/firmware/$dtb"
		sed "s/@VERSION@/$version/g" "$here/fixtures/config-pi3.txt" >"$parts/firmware/config.txt"
	fi
	if [ "$board" = pi4 ]; then
		mkdir -p "$parts/firmware"
		cp "$here/fixtures/config-pi4.txt" "$parts/firmware/config.txt"
	fi
	if [ "$board" = ubuntu ]; then
		# Ubuntu 25.10's boot partition: config.txt at its root, the boot
		# assets in current/ (the running set) and new/ (an update's trial,
		# not yet booted), each with its state; disk.sh puts the command line
		# in both, as an update copies current/cmdline.txt to new/. The
		# kernel and its initial RAM disk are stand-ins (qemu boots the real
		# ones, which would not fit), but there, as the firmware looks for
		# them before it takes a prefix.
		mkdir -p "$parts/firmware/current" "$parts/firmware/new"
		cp "$here/fixtures/config-ubuntu.txt" "$parts/firmware/config.txt"
		for set in current new; do
			for file in vmlinuz initrd.img; do
				echo "A stand-in: the test harness hands qemu the real $file." >"$parts/firmware/$set/$file"
			done
			cp "$parts/board.dtb" "$parts/firmware/$set/$dtb"
		done
		echo good >"$parts/firmware/current/state"
		echo unknown >"$parts/firmware/new/state"
		printf '%s\n' 'cmdline_at=(current/cmdline.txt new/cmdline.txt)' 'boot_label=system-boot' \
			'root_label=writable' >"$parts/disk.conf"
	fi
	printf '%s\n' 'root:x:0:0:root:/root:/bin/bash' 'messagebus:x:100:101::/nonexistent:/usr/sbin/nologin' \
		'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin' >"$root/etc/passwd"
	printf '%s\n' 'root::19000:0:99999:7:::' 'messagebus:*:19000:0:99999:7:::' 'nobody:*:19000:0:99999:7:::' \
		>"$root/etc/shadow"
	chmod 600 "$root/etc/shadow"
	# login's PAM stack as Debian's pam-auth-update writes it (no package's
	# maintainer script runs here), so that root logs in on the UART with no
	# password (run.sh --shell systemd).
	printf '%s\n' 'auth [success=1 default=ignore] pam_unix.so nullok' 'auth requisite pam_deny.so' \
		'auth required pam_permit.so' >"$root/etc/pam.d/common-auth"
	printf '%s\n' 'account [success=1 new_authtok_reqd=done default=ignore] pam_unix.so' \
		'account requisite pam_deny.so' 'account required pam_permit.so' >"$root/etc/pam.d/common-account"
	printf '%s\n' 'password [success=1 default=ignore] pam_unix.so obscure yescrypt' \
		'password requisite pam_deny.so' 'password required pam_permit.so' >"$root/etc/pam.d/common-password"
	for session in common-session common-session-noninteractive; do
		printf '%s\n' 'session [default=1] pam_permit.so' 'session requisite pam_deny.so' \
			'session required pam_permit.so' 'session required pam_unix.so' >"$root/etc/pam.d/$session"
	done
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

# --- A fleet's board: its network, its ssh server, its host key -------------
if [ -n "$ssh" ]; then
	# The network card has the address that qemu's user networking gives
	# (10.0.2.15), and no route beyond its own network; ssh lets root in
	# with a key alone: the test's, put on the disk by disk.sh.
	mkdir -p "$root/usr/local/sbin" "$root/etc/ssh/sshd_config.d"
	install -m 755 "$here/guest/board-network" "$root/usr/local/sbin/board-network"
	install -m 644 "$root/usr/share/openssh/sshd_config" "$root/etc/ssh/sshd_config"
	install -m 644 "$here/guest/sshd-board.conf" "$root/etc/ssh/sshd_config.d/board.conf"
	rm -f "$root"/etc/ssh/ssh_host_*
	ssh-keygen -q -t ed25519 -N '' -C "$board board" -f "$root/etc/ssh/ssh_host_ed25519_key"
	# sshd's unprivileged process, as the package's maintainer script adds it.
	echo 'sshd:x:105:65534::/run/sshd:/usr/sbin/nologin' >>"$root/etc/passwd"
	echo 'sshd:*:19000:0:99999:7:::' >>"$root/etc/shadow"
	mkdir -p "$root/root"
	chmod 700 "$root/root"
	# dpkg's database, empty: the packages here are unpacked, not installed,
	# so it records none. That is enough for the fleet's install task, whose
	# package depends on nothing.
	mkdir -p "$root"/var/lib/dpkg/{info,updates,triggers}
	: >"$root/var/lib/dpkg/status"
	if [ "$init" = sysv ]; then
		# Run by the runlevel script, as Debian's rc runs /etc/rcN.d/S*.
		install -m 755 "$here/guest/ssh-board" "$root/etc/init.d/ssh-board"
		mkdir -p "$root/etc/rc2.d"
		ln -s ../init.d/ssh-board "$root/etc/rc2.d/S01ssh-board"
	else
		units=$root/etc/systemd/system
		install -m 644 "$here/guest/board-network.service" "$units/board-network.service"
		ln -s ../board-network.service "$units/multi-user.target.wants/board-network.service"
		ln -s /lib/systemd/system/ssh.service "$units/multi-user.target.wants/ssh.service"
		# The kernel's name for the card (eth0) stays: no renaming by udev.
		mkdir -p "$root/etc/systemd/network"
		ln -s /dev/null "$root/etc/systemd/network/99-default.link"
	fi
fi

echo "image.sh: $board: the root tree made ($(du -sm "$root" | cut -f1) MB)"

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

echo "image.sh: $board: the initial RAM disk made ($(wc -l <"$initrd/modules.list") modules)"

rm -rf "$work"
echo "$stamp" >"$parts/stamp"
echo "image.sh: $board: built in $((SECONDS - began)) s"
