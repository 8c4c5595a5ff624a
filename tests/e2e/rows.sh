# shellcheck shell=bash
# The helpers that the end-to-end scripts' rows share, sourced after
# harness.sh (and after fixing.sh, whose expect_file after uses): the forms
# of a row's files before and after a run, what the units' directories hold,
# a line of a run's trace, a wait for a file, the usage screen under another
# name, and a lock held from outside the run.
#   put PATH FORM           a file of a row: @missing, @dir, @nofile (its
#                           directory alone), @dangling (a link to a missing
#                           file beside it), or printf %b bytes
#   after PATH WANT ORIGINAL   the file after the run (below)
#   units_now               the entries of every .wants directory of the units
#   wants_now               the names in getty.target.wants
#   trace_at REGEX [AFTER]  the number of the first line of T_DIR/trace that
#                           matches, after line AFTER
#   wait_for FILE WHY       waits (at most 30 s) for FILE to stand
#   usage_as NAME           T_DIR/usage: the usage screen of a tool called NAME
#   hold_flock PATH, let_go an flock held on PATH from outside, until let go

put() {
	case $2 in
	@missing) ;;
	@dir) t_dir "$1" ;;
	@nofile) t_dir "$(dirname "$1")" ;;
	@dangling) t_link "$1" "/${1%/*}/missing.txt" ;;
	*) t_file "$1" "$2" ;;
	esac
}

# A file after the run, against what the row put there (ORIGINAL, in put's
# forms): @keep, as it was, and no backup; or as expect_file expects it
# (BYTES, or @gone for nothing there), with the original as PATH.org, or
# with no backup where there was no file.
#   after PATH BYTES|@keep|@gone ORIGINAL
after() {
	local path=$1 want=$2 original=$3
	if [ "$want" = @keep ]; then
		case $original in
		@missing | @nofile) t_gone "$path" ;;
		@dir) [ -d "$T_DIR/$path" ] || t_fail "the directory at /$path is gone" ;;
		@dangling) [ -L "$T_DIR/$path" ] || t_fail "the link at /$path is gone" ;;
		*) t_has "$path" "$original" ;;
		esac
		t_gone "$path.org"
		return
	fi
	expect_file "$path" "$want" "$original"
	if [ "$original" = @missing ]; then t_gone "$path.org"; else t_has "$path.org" "$original"; fi
}

# The links and files in every .wants directory of the units, as
# DIR/NAME, in byte order, ','-separated.
units_now() {
	(cd "$T_DIR/etc/systemd/system" 2>/dev/null && LC_ALL=C find . -path './*.wants/*' -printf '%P\n' | LC_ALL=C sort) |
		paste -sd ,
}

# The names in getty.target.wants, in byte order, ','-separated; @missing
# when there is none, @file when a file stands there.
wants_now() {
	local dir=$T_DIR/etc/systemd/system/getty.target.wants
	if [ ! -e "$dir" ] && [ ! -L "$dir" ]; then
		echo @missing
	elif [ ! -d "$dir" ]; then
		echo @file
	else
		(cd "$dir" && LC_ALL=C ls -A) | paste -sd ,
	fi
}

trace_at() { awk -v from="${2:-0}" -v re="$1" 'NR > from && $0 ~ re { print NR; exit }' "$T_DIR/trace"; }

# False, failing the case, if the file never stands.
wait_for() {
	local i
	for ((i = 0; i < 3000; i++)); do
		[ -e "$1" ] && return 0
		sleep 0.01
	done
	t_fail "$2 (no $1 after 30 s)"
	return 1
}

# The usage screen names the program as it was called, '%' and all.
usage_as() {
	local usage
	usage=$(<"$T_HERE/fixtures/usage.txt")
	printf '%s\n' "${usage//uart_setup/$1}" >"$T_DIR/usage"
}

# Another process holds an flock on PATH (flock(1), as another run or user
# would) from when hold_flock returns until let_go; the case fails if the
# lock is never taken.
hold_flock() {
	mkdir -p "$T_DIR/hold"
	flock -x "$1" sh -c ': >"$1/held"; while [ ! -e "$1/go" ]; do sleep 0.01; done' sh "$T_DIR/hold" &
	T_HOLDER=$!
	wait_for "$T_DIR/hold/held" "the lock on $1 was never taken"
}

let_go() {
	: >"$T_DIR/hold/go"
	wait "$T_HOLDER"
}
