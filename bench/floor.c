/*
 * The floor for a check run: the least a process can do that looks at what
 * the tool's check looks at. It opens and reads each file given (f:PATH)
 * whole with read(2), looking for the UART's name with memmem; reads each
 * directory given (d:PATH) through with opendir and readdir, without a
 * look at the names (on a board, the device tree's directories hold
 * hundreds of entries, and any look at each would cost more than the
 * least); looks whether each path given is there (a:PATH) with access(2);
 * and writes one line with one write(2). bench/run.sh takes the list from
 * a trace of the tool's check on the same files (the boot files,
 * config.txt, the init system's, a board's device tree), so nothing the
 * tool does can cost less: the floor reads what the tool reads, without
 * its rules (first line only, commented table lines, config.txt's
 * sections, the device tree's nodes).
 *   floor KIND:PATH...
 */
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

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
