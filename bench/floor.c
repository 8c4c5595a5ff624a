/*
 * The floor for a check run: the least a process can do that opens and reads
 * both boot files and prints one line for each. It reads each file whole with
 * read(2), looks for the UART's name with memmem, and writes its two lines
 * with one write(2). It is the same job as "uart_setup c" on ordinary files,
 * without the rules (first line only, commented table lines), so nothing the
 * tool does can cost less.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

static const char *const cmdline_lines[] = {
	"/boot/cmdline.txt: error\n", "/boot/cmdline.txt: free\n", "/boot/cmdline.txt: claimed\n"};
static const char *const inittab_lines[] = {
	"/etc/inittab: error\n", "/etc/inittab: free\n", "/etc/inittab: claimed\n"};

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
