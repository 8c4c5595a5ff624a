// A directory of a test's own under $TMPDIR (or /tmp), removed with all it
// holds when the test is done.
#ifndef UART_SETUP_TEMP_DIR_H
#define UART_SETUP_TEMP_DIR_H

#include <cstdlib>
#include <string>

struct temp_dir {
	std::string path;
	explicit temp_dir(const char *name)
	{
		const char *tmp = std::getenv("TMPDIR");
		std::string pattern =
			std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
		if (mkdtemp(pattern.data()) != nullptr)
			path = pattern;
	}
	~temp_dir()
	{
		if (!path.empty())
			std::system(("rm -rf '" + path + "'").c_str());
	}
	temp_dir(const temp_dir &) = delete;
	temp_dir &operator=(const temp_dir &) = delete;
};

#endif
