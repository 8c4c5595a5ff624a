// The repairs: the kernel command line, the init table, systemd's getty
// units, config.txt and Debian's files from which its kernel hook writes
// the command line. Every file goes through the one replace procedure
// (replace.cpp); a repair is its edit and one call. The copies, the table's
// move and the disabling of units are fixed command lines run through the
// shell, so that they behave as the same commands typed by the board's
// administrator.
#include "repair.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <span>
#include <string_view>

#include "check.h"
#include "config_txt.h"
#include "consoles.h"
#include "replace.h"
#include "stream.h"
#include "text.h"

int debug_mode = 1;

namespace {

// Writes the pieces of the line that goes on at the reader's place, up to
// and including its newline.
[[nodiscard]] bool copy_line_rest(piece_reader &in, std::FILE *out)
{
	for (std::string_view piece = in.next(); !piece.empty(); piece = in.next()) {
		if (!write_all(out, piece))
			return false;
		if (piece.back() == '\n')
			return true;
	}
	return !in.failed();
}

// Judges the line whose first pieces the judge has been fed, reading ahead
// no further than its verdict, and puts the reader back where it was.
// False when a read or a seek failed.
[[nodiscard]] bool judge_ahead(piece_reader &in, table_judge &judge, bool &active)
{
	long back = in.tell();
	active = false;
	for (std::string_view piece = in.next(); !active && !piece.empty(); piece = in.next()) {
		active = judge_feed(judge, piece);
		if (piece.back() == '\n')
			break;
	}
	return !in.failed() && in.seek(back);
}

// Calls act(unit) on each claiming unit of the system's .wants directories,
// in byte order of the names, read afresh each time, since act may remove
// links. False when a directory could not be read, or act returned false.
template <typename F> [[nodiscard]] bool each_claiming_unit(const char *path, const uart_names &names, F act)
{
	char unit[UNIT_NAME_SIZE] = "";
	char after[UNIT_NAME_SIZE] = "";
	for (;;) {
		bool found = false;
		if (!next_claiming_unit(path, names, after, unit, found))
			return false;
		if (!found)
			return true;
		if (!act(unit) || !join(after, {unit}))
			return false;
	}
}

// Reads the first line of a command line's file into line: false when it
// is empty, cannot be read, or does not fit, since editing only its start
// would cut the kernel command line short; too_long tells the last.
[[nodiscard]] bool read_first_line(piece_reader &in, std::span<char, LINE_BUFFER_SIZE> line, std::size_t &len,
				   bool &too_long)
{
	too_long = false;
	std::string_view piece = in.next();
	len = piece.size();
	if (piece.empty())
		return false;
	std::memcpy(line.data(), piece.data(), len);
	// A full piece without a newline may be the start of a longer line; the
	// next byte tells whether the line really ends there.
	if (len == piece_reader::PIECE_SIZE && piece.back() != '\n') {
		int next = in.peek();
		too_long = next != EOF && next != '\n';
	}
	return !too_long && !in.failed();
}

// The repair's own lines, while debugging: the command line's old ones, and
// a line by name when another process stood in the way.
repair_outcome outcome_of(const replace_result &result, diagnostics says, const char *path)
{
	repair_outcome outcome = {};
	switch (result.end) {
	case replace_end::done:
		outcome.end = repair_end::done;
		break;
	case replace_end::refused:
		outcome.end = repair_end::refused;
		break;
	case replace_end::changed:
		outcome.end = repair_end::changed;
		break;
	case replace_end::held:
		outcome.end = repair_end::held;
		break;
	case replace_end::failed:
		outcome.end = repair_end::failed;
		break;
	case replace_end::stopped:
		outcome.end = repair_end::stopped;
		break;
	}
	outcome.step = step_text(result.step);
	outcome.reason = result.reason;
	outcome.error = result.error;
	outcome.status = result.status;
	outcome.signal = result.signal;
	(void)join(outcome.about, {result.about});
	if (!debug_mode)
		return outcome;
	if (says == diagnostics::command_line && result.end == replace_end::failed) {
		if (result.step == replace_step::probe)
			std::fputs("Could not open cmd for writing\n", stderr);
		else if (result.step == replace_step::create || result.step == replace_step::rights ||
			 result.step == replace_step::write || result.step == replace_step::place)
			std::fputs("Writing failedn\n", stderr);
	}
	if (says != diagnostics::none && (outcome.end == repair_end::changed || outcome.end == repair_end::held)) {
		say_not_replaced(path, outcome.end);
		outcome.explained = true;
	}
	return outcome;
}

// The edit of a file whose first line is a command line: its look refuses a
// line the edit could not keep whole.
class first_line_editor final : public replace_editor {
      public:
	first_line_editor(const char *path, const uart_names &names, bool keep_rest)
	    : path_(path), names_(names), keep_rest_(keep_rest)
	{
	}
	bool look(std::FILE *in, bool &refused) override
	{
		char line[LINE_BUFFER_SIZE];
		std::size_t len = 0;
		bool too_long = false;
		piece_reader reader(in);
		if (read_first_line(reader, line, len, too_long))
			return true;
		refused = !reader.failed() && (len == 0 || too_long);
		refusal = too_long ? "its first line is too long to edit" : "it is empty";
		if (too_long && debug_mode) {
			std::fprintf(stderr, "The first line of %s is too long: not changed\n", path_);
			explained = true;
		}
		return false;
	}
	bool write(std::FILE *in, std::FILE *out, bool &refused) override
	{
		bool written = copy_first_line_freed(in, out, names_, keep_rest_, refused);
		if (refused)
			refusal = "its first line is empty, or too long to edit";
		return written;
	}
	bool explained = false;

      private:
	const char *path_;
	const uart_names &names_;
	bool keep_rest_;
};

repair_outcome replace_first_line(const char *path, const run_context &context, diagnostics says, bool keep_rest)
{
	first_line_editor edit(path, context.names, keep_rest);
	const replacement how = {path, says, false, false};
	replace_result result = replace_file(how, edit, system_files());
	repair_outcome outcome = outcome_of(result, says, path);
	if (outcome.end == repair_end::refused)
		outcome.explained = edit.explained;
	return outcome;
}

class table_editor final : public replace_editor {
      public:
	explicit table_editor(const uart_names &names) : names_(names) {}
	bool write(std::FILE *in, std::FILE *out, bool & /*refused*/) override { return copy_table(in, out, names_); }

      private:
	const uart_names &names_;
};

class config_editor final : public replace_editor {
      public:
	explicit config_editor(const uart_port &port) : port_(port) {}
	// Where no config.txt stands, the repair makes one.
	bool look(std::FILE * /*in*/, bool & /*refused*/) override { return true; }
	bool write(std::FILE *in, std::FILE *out, bool & /*refused*/) override
	{
		return copy_config_turned_on(in, out, port_);
	}

      private:
	const uart_port &port_;
};

class consoles_editor final : public replace_editor {
      public:
	explicit consoles_editor(const uart_names &names) : names_(names) {}
	bool write(std::FILE *in, std::FILE *out, bool &refused) override
	{
		bool written = copy_consoles_freed(in, out, names_, refused);
		if (refused)
			refusal = "CONSOLES is set in a way the tool cannot follow";
		return written;
	}

      private:
	const uart_names &names_;
};

// A failure of the units' repair, for the line that says why.
repair_outcome units_failed(const char *about, const char *step, int error, const char *reason = nullptr)
{
	repair_outcome outcome = {};
	outcome.end = repair_end::failed;
	outcome.step = step;
	outcome.error = error;
	outcome.reason = reason;
	outcome.status = -1;
	(void)join(outcome.about, {about});
	return outcome;
}

// Puts a .wants directory's entries on the disk: systemctl removed links.
bool sync_wants(const char *wants, void *failed_at)
{
	if (system_files().sync_dir(wants) == 0)
		return true;
	(void)join(*static_cast<char(*)[SUBJECT_PATH_SIZE * 2]>(failed_at), {wants});
	return false;
}

} // namespace

void say_not_replaced(const char *path, repair_end end)
{
	if (end == repair_end::held)
		std::fprintf(stderr, "%s is open for writing by another process: not changed\n", path);
	else
		std::fprintf(stderr, "%s changed during the repair: not changed\n", path);
}

bool copy_table(std::FILE *in, std::FILE *out, const uart_names &names)
{
	piece_reader reader(in);
	char kept[LINE_BUFFER_SIZE];
	for (std::string_view piece = reader.next(); !piece.empty(); piece = reader.next()) {
		bool whole = piece.back() == '\n';
		table_judge judge;
		judge_start(judge, names);
		bool active = judge_feed(judge, piece);
		// The line's '#' must come before its first piece: a line that goes
		// on past the buffer undecided is judged ahead first, the piece kept
		// aside meanwhile.
		if (!whole && !active && !judge_line_inactive(judge)) {
			std::memcpy(kept, piece.data(), piece.size());
			piece = std::string_view(kept, piece.size());
			if (!judge_ahead(reader, judge, active))
				return false;
		}
		if (active && std::fputc('#', out) == EOF)
			return false;
		if (!write_all(out, piece))
			return false;
		if (!whole && !copy_line_rest(reader, out))
			return false;
	}
	return !reader.failed();
}

bool copy_config_turned_on(std::FILE *in, std::FILE *out, const uart_port &port)
{
	int last = '\n';
	if (in != nullptr) {
		char block[LINE_BUFFER_SIZE];
		std::size_t len;
		while ((len = std::fread(block, 1, sizeof block, in)) > 0) {
			if (!write_all(out, std::string_view(block, len)))
				return false;
			last = static_cast<unsigned char>(block[len - 1]);
		}
		if (std::ferror(in))
			return false;
	}
	if (last != '\n' && std::fputc('\n', out) == EOF)
		return false;
	return write_all(out, "[all]\n") && write_all(out, turn_on_line(port));
}

bool copy_consoles_freed(std::FILE *in, std::FILE *out, const uart_names &names, bool &refused)
{
	char text[CONSOLES_FILE_SIZE];
	std::size_t len = std::fread(text, 1, sizeof text, in);
	if (std::ferror(in))
		return false;
	if (len == sizeof text || std::fgetc(in) != EOF) {
		refused = true;
		return false;
	}
	std::string_view file(text, len);
	consoles_setting setting = read_consoles(file);
	if (setting.unjudged != nullptr) {
		refused = true;
		return false;
	}
	// The freed list is never longer than the value.
	char freed[CONSOLES_FILE_SIZE];
	std::size_t freed_len = consoles_freed(setting.assigned ? setting.value : "auto", names, freed);
	if (freed_len == 0) {
		refused = true;
		return false;
	}
	std::string_view list(freed, freed_len);
	if (setting.assigned)
		return write_all(out, slice(file, 0, setting.at)) && write_all(out, "\"") && write_all(out, list) &&
		       write_all(out, "\"") && write_all(out, slice(file, setting.end));
	// None sets it: the default, "auto", freed in a line of its own.
	return write_all(out, file) && (file.empty() || file.back() == '\n' || write_all(out, "\n")) &&
	       write_all(out, "CONSOLES=\"") && write_all(out, list) && write_all(out, "\"\n");
}

bool copy_first_line_freed(std::FILE *in, std::FILE *out, const uart_names &names, bool keep_rest, bool &refused)
{
	char line[LINE_BUFFER_SIZE];
	std::size_t len = 0;
	bool too_long = false;
	piece_reader reader(in);
	if (!read_first_line(reader, line, len, too_long)) {
		refused = !reader.failed() && (len == 0 || too_long);
		return false;
	}
	std::size_t freed = free_first_line(std::span(line, len), names);
	if (!write_all(out, std::string_view(line, freed)))
		return false;
	return !keep_rest || reader.copy_rest(out);
}

repair_outcome fix_cmdline(const char *path, const run_context &context)
{
	return replace_first_line(path, context, diagnostics::command_line, false);
}

repair_outcome fix_extra_cmdline(const char *path, const run_context &context)
{
	return replace_first_line(path, context, diagnostics::named, true);
}

repair_outcome fix_inittab(const char *path, const run_context &context)
{
	table_editor edit(context.names);
	const replacement how = {path, diagnostics::none, true, false};
	return outcome_of(replace_file(how, edit, system_files()), how.says, path);
}

repair_outcome fix_config(const char *path, const run_context &context)
{
	config_editor edit(context.port);
	const replacement how = {path, diagnostics::named, false, true};
	return outcome_of(replace_file(how, edit, system_files()), how.says, path);
}

repair_outcome fix_consoles(const char *path, const run_context &context)
{
	consoles_editor edit(context.names);
	const replacement how = {path, diagnostics::named, false, false};
	return outcome_of(replace_file(how, edit, system_files()), how.says, path);
}

repair_outcome fix_gettys(const char *path, const run_context &context)
{
	// A unit's name goes into a command line as it is: one that the shell
	// would read as more than a word stops the repair before anything runs.
	char odd[UNIT_NAME_SIZE] = "";
	auto plain = [&odd](const char *unit) {
		if (is_plain_unit_name(unit))
			return true;
		(void)join(odd, {unit});
		return false;
	};
	if (!each_claiming_unit(path, context.names, plain))
		return odd[0] != '\0'
			       ? units_failed(odd, "naming it in a command line", 0, "a character the shell would read")
			       : units_failed(path, "reading the units", errno);
	repair_outcome failed = {};
	auto disable = [&failed](const char *unit) {
		char line[COMMAND_SIZE];
		if (!join(line, {"systemctl disable ", unit, "\n"}))
			return false;
		file_ops &ops = system_files();
		if (int sig = ops.noted_signal()) {
			failed = units_failed(unit, "disabling it with systemctl", 0);
			failed.end = repair_end::stopped;
			failed.signal = sig;
			return false;
		}
		command_result result = ops.run(line);
		if (result.ok && result.signal == 0)
			return true;
		failed = units_failed(unit, "disabling it with systemctl", 0);
		failed.status = result.status;
		failed.signal = result.signal;
		return false;
	};
	if (!each_claiming_unit(path, context.names, disable))
		return failed.step != nullptr ? failed : units_failed(path, "reading the units", errno);
	// systemctl removed the links; their removal must be on the disk too.
	char failed_dir[SUBJECT_PATH_SIZE * 2] = "";
	if (!each_wants_dir(path, sync_wants, &failed_dir))
		return units_failed(failed_dir[0] != '\0' ? failed_dir : path, "putting it on the disk", errno);
	repair_outcome done = {};
	done.end = repair_end::done;
	if (int sig = system_files().noted_signal())
		done.signal = sig;
	return done;
}
