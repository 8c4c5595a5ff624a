/*
 * The floor for a check run: the least a process can do that opens and reads
 * both boot files and prints one line for each. It reads each file whole with
 * read(2), looks for the UART's name with memmem, and writes its two lines
 * with one write(2). It is the same job as "uart_setup c" on ordinary files,
 * without the rules (first line only, commented table lines), so nothing the
 * tool does can cost less.
 *
 * Built with -DFLOOR_LAYOUT, it is the floor of the other layouts: it takes
 * the command line's path and the second subject's from its arguments, and
 * reads a second subject that is a directory (systemd's getty.target.wants)
 * with opendir and readdir, looking for the name in each entry's name.
 *   floor-layout CMDLINE_PATH TABLE_OR_DIRECTORY
 *
 * Built with -DFLOOR_FILES, it is the floor of a board's check: it opens
 * and reads each file given (f:PATH), reads each directory given (d:PATH),
 * and looks whether each path given is there (a:PATH), as the tool's check
 * does on a board (its device tree's properties among them; bench/run.sh
 * takes the list from a trace of the tool), looking for the name in what it
 * reads, and writes one line.
 *   floor-files KIND:PATH...
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#if defined(FLOOR_LAYOUT) || defined(FLOOR_FILES)
#include <dirent.h>
#endif

#if !defined(FLOOR_LAYOUT) && !defined(FLOOR_FILES)
static const char *const cmdline_lines[] = {
	"/boot/cmdline.txt: error\n", "/boot/cmdline.txt: free\n", "/boot/cmdline.txt: claimed\n"};
static const char *const inittab_lines[] = {
	"/etc/inittab: error\n", "/etc/inittab: free\n", "/etc/inittab: claimed\n"};
#endif

static char buf[65536];

/* -1 when the file cannot be read, 1 when it names the UART, 0 otherwise. */
static int claims(const char *path)
{
	int fd = open(path, O_RDONLY);
	ssize_t n;
	int found = 0;

	if (fd < 0)
		return -1;
	while ((n = read(fd, buf, sizeof buf)) > 0)
		if (memmem(buf, (size_t)n, "ttyAMA0", 7) != NULL)
			found = 1;
	close(fd);
	return n < 0 ? -1 : found;
}

#ifdef FLOOR_FILES
int main(int argc, char **argv)
{
	int found = 0;

	for (int i = 1; i < argc; i++) {
		const char *path = argv[i] + 2;
		DIR *dir;

		switch (argv[i][0]) {
		case 'f':
			found |= claims(path) > 0;
			break;
		case 'd':
			dir = opendir(path);
			if (dir == NULL)
				break;
			while (readdir(dir) != NULL)
				;
			closedir(dir);
			break;
		case 'a':
			(void)access(path, F_OK);
			break;
		default:
			return 2;
		}
	}
	return write(1, found ? "claimed\n" : "free\n", found ? 8 : 5) > 0 ? 0 : 2;
}
#elif defined(FLOOR_LAYOUT)
/* The same for a directory: -1 when it cannot be read, 1 when an entry's name
 * names the UART. */
static int dir_claims(const char *path)
{
	DIR *dir = opendir(path);
	struct dirent *entry;
	int found = 0;

	if (dir == NULL)
		return -1;
	while ((entry = readdir(dir)) != NULL)
		if (strstr(entry->d_name, "ttyAMA0") != NULL)
			found = 1;
	closedir(dir);
	return found;
}

static const char *const verdicts[] = {": error\n", ": free\n", ": claimed\n"};

/* Appends "PATH: VERDICT\n", as long as it fits. */
static size_t append_verdict(char *out, size_t size, size_t len, const char *path, int verdict)
{
	size_t n = strlen(path), m = strlen(verdicts[verdict + 1]);

	if (len + n + m > size)
		return len;
	memcpy(out + len, path, n);
	memcpy(out + len + n, verdicts[verdict + 1], m);
	return len + n + m;
}

int main(int argc, char **argv)
{
	char out[512];
	size_t len = 0;
	int fd;

	if (argc != 3)
		return 2;
	len = append_verdict(out, sizeof out, len, argv[1], claims(argv[1]));
	fd = open(argv[2], O_RDONLY | O_DIRECTORY);
	if (fd >= 0) {
		close(fd);
		len = append_verdict(out, sizeof out, len, argv[2], dir_claims(argv[2]));
	} else {
		len = append_verdict(out, sizeof out, len, argv[2], claims(argv[2]));
	}
	return write(1, out, len) == (ssize_t)len ? 0 : 2;
}
#else
static size_t append(char *out, size_t len, const char *line)
{
	size_t n = strlen(line);

	memcpy(out + len, line, n);
	return len + n;
}

int main(void)
{
	char out[128];
	size_t len = 0;

	len = append(out, len, cmdline_lines[claims("/boot/cmdline.txt") + 1]);
	len = append(out, len, inittab_lines[claims("/etc/inittab") + 1]);
	return write(1, out, len) == (ssize_t)len ? 0 : 2;
}
#endif
