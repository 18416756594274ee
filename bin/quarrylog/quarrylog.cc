// quarrylog: reads a binary log (file, pipe, FIFO, standard input, live log)
// or a text transcript, and prints it as a transcript, writes it as a
// binary log, or counts it.
#include "quarryapi/qas.h"
#include "quarryapi/qsl.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qut.h"
#include "zel_cli.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define LINE_MAX_BYTES	(300u * 1024u)	// an escaped record of the longest payload fits
// In bytes, while writer::buf counts words: w_records() flushes from 262144 words on.
#define WRITE_FLUSH	(1u << 20)

// main() replaces it with the last part of argv[0], if that holds a slash.
const char *prog = "quarrylog";
// Null until main() has called QUT_Init(); sighandler() tests for that.
struct QUT *qut;

// getopt's option string is built from this table, a colon marking an option with an argument. A
// new row also needs a case in main(), or the option goes to QUT_Arg().
const struct qopt_list qopts[] = {
	{"a", "[-a]", "Append to the -w file"},
	{"c", "[-c]", "Count records instead of printing them"},
	{"d", "[-d]", "Read the live log from its head and exit at its end"},
	{"D", "[-D]", "Daemonize"},
	{"g:", "[-g raw|qxid|request]", "Grouping (default raw: log order)"},
	{"h", "[-h]", "Usage help"},
	{"i:", "[-i <tag[,tag...]>]", "Only the records of these tags"},
	{"I:", "[-I <file|->]", "Read a text transcript"},
	{"L:", "[-L <limit>]", "Incomplete transaction limit"},
	{"n:", "[-n <dir>]", "quarryd working directory"},
	{"P:", "[-P <file>]", "PID file"},
	{"q:", "[-q <qxid[,qxid...]>]", "Only these transactions (grouped: their groups)"},
	{"r:", "[-r <filename|->]", "Binary file input"},
	{"t:", "[-t <seconds|off>]", "Live log timeout"},
	{"V", "[-V]", "Version"},
	{"w:", "[-w <filename|->]", "Write a binary log file (- standard output)"},
	{"x:", "[-x <tag[,tag...]>]", "Leave out the records of these tags"},
};
const struct qopt_spec qspec = {qopts, sizeof qopts / sizeof qopts[0]};

// Never returns, which is why main()'s case for -h needs no break.
[[noreturn]] void
usage(int status)
{
	fprintf(stderr, "Usage: %s%s\n", prog, QUT_Synopsis(&qspec).c_str());
	QUT_PrintOptions(&qspec);
	exit(status);
}

// The tag of a name, in any case, or of a number from 0 to QSL_TAG_MAX; -1
// for none.
int
tag_of(std::string_view name)
{
	unsigned v;

	for (unsigned t = 0; t <= QSL_TAG_MAX; t++) {
		const char *n = QSL_TagName(t);
		// name is not NUL-terminated, so the lengths are compared first; without that, a mere
		// prefix of a tag's name would match.
		if (n != nullptr && strlen(n) == name.size() &&
		    strncasecmp(n, name.data(), name.size()) == 0)
			return (int)t;
	}
	// The number must use up the whole item: "12x" stops at the x and is refused, as is "-1",
	// since an unsigned parse takes no sign. v is read only once the parse has succeeded.
	auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), v);
	if (ec != std::errc() || end != name.data() + name.size() || name.empty() ||
	    v > QSL_TAG_MAX)
		return -1;
	return (int)v;
}

// Calls item() on each comma-separated item of an option's argument.
template <class F>
void
each_item(const char *arg, F item)
{
	std::string_view rest(arg);
	size_t comma;

	// Runs at least once, so an empty argument yields one empty item and "a,,b" yields three, the
	// middle one empty. Both callers refuse an empty item.
	do {
		comma = rest.find(',');
		item(rest.substr(0, comma));
		// Without a comma the whole rest goes; npos + 1 would wrap to 0 and remove nothing.
		rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
	} while (comma != std::string_view::npos);
}

// -i and -x.
void
tag_list(int opt, const char *arg, bool *set)
{
	each_item(arg, [&](std::string_view item) {
		int t = tag_of(item);
		if (t < 0) {
			fprintf(stderr, "%s: -%c: unknown tag \"%s\" (a name such as ReqURL, "
			    "or a number from 0 to %u)\n", prog, opt,
			    QSL_Escape(item.substr(0, 64)).c_str(), QSL_TAG_MAX);
			exit(1);
		}
		// Marks add up over repeated options. tag_of() keeps t within QSL_TAG_MAX, so set needs
		// QSL_TAG_MAX + 1 elements.
		set[t] = true;
	});
}

// -q.
void
qxid_list(const char *arg, std::vector<uint32_t> *ids)
{
	each_item(arg, [&](std::string_view item) {
		uint32_t v;
		auto [end, ec] = std::from_chars(item.data(), item.data() + item.size(), v);
		if (ec != std::errc() || end != item.data() + item.size() || item.empty() ||
		    v > 0x3fffffffu) {
			fprintf(stderr, "%s: -q: expected transaction ids from 0 to %u, "
			    "separated by commas, not \"%s\"\n", prog, 0x3fffffffu,
			    QSL_Escape(item.substr(0, 64)).c_str());
			exit(1);
		}
		// Appended in the order given, duplicates included; main() sorts the list before
		// wanted_qxid() searches it.
		ids->push_back(v);
	});
}

// Binary output.
struct writer {
	int fd = -1;
	const char *path = nullptr;
	// Words not yet written, starting with the file header when w_open() decided that one is
	// needed.
	std::vector<uint32_t> buf;
};

// write() may take only part: with 12 bytes left and 5 taken, the next turn goes on at byte 5 with
// 7 left. A result of 0 counts as an error, since retrying it could loop forever. An empty buffer
// writes nothing.
void
w_flush(writer *w)
{
	const char *p = reinterpret_cast<const char *>(w->buf.data());
	size_t left = w->buf.size() * 4;
	ssize_t r;

	while (left > 0) {
		r = write(w->fd, p, left);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0) {
			fprintf(stderr, "%s: %s: write error: %s\n", prog, w->path,
			    strerror(errno));
			exit(1);
		}
		p += r;
		left -= (size_t)r;
	}
	w->buf.clear();
}

// Copies checked records; the bits a reader ignores and the padding after
// the payload are written 0, whatever the input carried there.
void
w_records(writer *w, const uint32_t *p, const uint32_t *end)
{
	// Kept as an index, because the insert may move the buffer and leave a pointer into it
	// dangling.
	size_t at = w->buf.size();
	uint32_t *q, *qend;
	unsigned len;

	w->buf.insert(w->buf.end(), p, end);
	qend = w->buf.data() + w->buf.size();
	for (q = w->buf.data() + at; q < qend; q = QSL_NEXT(q)) {
		// Clears bits 16 to 23 of the first word and the top two bits of the second, leaving a
		// 30-bit transaction id.
		q[0] &= 0xff00ffffu;
		q[1] &= 0x3fffffffu;
		len = QSL_LEN(q);
		// A payload of 5 bytes fills one word and one byte of the next, so 4 - 5 % 4 = 3 bytes are
		// cleared.
		if (len % 4 != 0)
			memset(reinterpret_cast<char *>(q + 2) + len, 0, 4 - len % 4);
	}
	// Stepping from record to record must land exactly on the end, so the caller has to pass whole
	// records.
	AZ(q != qend);
	if (w->buf.size() * 4 >= WRITE_FLUSH)
		w_flush(w);
}

void
w_open(writer *w, const char *path, bool append)
{
	static const unsigned char header[QSL_FILE_HEADER_LEN] = {
		'Q', 'S', 'L', 'F', QSL_FILE_VERSION, 0, 0, 0,
	};
	unsigned char hb[QSL_FILE_HEADER_LEN];
	struct stat st;

	if (strcmp(path, "-") == 0) {
		if (isatty(STDOUT_FILENO)) {
			fprintf(stderr, "%s: -w -: standard output is a terminal, "
			    "not for a binary log\n", prog);
			exit(1);
		}
		w->path = "(stdout)";
		w->fd = STDOUT_FILENO;
		append = false;
	} else {
		w->path = path;
		// Without -a, an existing file is emptied here, before any input record has been written.
		w->fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC |
		    (append ? O_APPEND : O_TRUNC), 0644);
	}
	if (w->fd < 0) {
		fprintf(stderr, "%s: Cannot open %s: %s\n", prog, path, strerror(errno));
		exit(1);
	}
	// A file that already has content is extended only if its header passes the check. It is read
	// through a second descriptor, since w->fd is write-only; fewer than 8 bytes count as no log
	// file.
	if (append && fstat(w->fd, &st) == 0 && st.st_size > 0) {
		int rfd = open(path, O_RDONLY | O_CLOEXEC);
		std::string fault = rfd >= 0 && pread(rfd, hb, sizeof hb, 0) == (ssize_t)sizeof hb ?
		    QSL_FileHeaderFault(hb) : "not a log file";
		if (rfd >= 0)
			close(rfd);
		if (!fault.empty()) {
			fprintf(stderr, "%s: %s: %s\n", prog, path, fault.c_str());
			exit(1);
		}
		// The file has its header already; a second one would land in the middle of the records.
		return;
	}
	// Also reached with -a when the file is new or empty. The header only goes into the buffer,
	// ahead of any record, and reaches the file with the first flush. Copying it as bytes keeps
	// the file the same on any byte order.
	uint32_t hw[2];
	memcpy(hw, header, sizeof hw);
	w->buf.assign(hw, hw + 2);
}

// -i, -x and -q: which records and groups go out.
struct filter {
	// False lets dispatch() skip the tests per record.
	bool on = false;
	// Indexed by tag; main() fills it from -i and -x once all options are read.
	bool tag_ok[QSL_TAG_MAX + 1] = {};
	std::vector<uint32_t> qxids;	// sorted; empty: every transaction
};

// What the records go to.
struct sink {
	// Null when the records are printed or only counted; otherwise main()'s writer.
	writer *w = nullptr;
	bool count = false;
	bool flush_each = false;	// a live log or a stream: out as it comes
	int grouping = QSL_g_raw;
	filter f;
	unsigned long long n_groups = 0, n_tx = 0, n_rec = 0, n_bytes = 0;
	std::string line;
};

void
print_record(sink *s, const uint32_t *p)
{
	s->line = QSL_FormatRecord(p);
	s->line += '\n';
	fwrite(s->line.data(), 1, s->line.size(), stdout);
}

void
print_tx(const struct QSL_transaction *tx)
{
	const char *tn = QSL_TypeName(tx->type);

	printf("# tx %u level %u type %s parent %u reason %s\n",
	    tx->qxid, tx->level, tn != nullptr ? tn : "?",
	    tx->qxid_parent, QSL_ReasonName(tx->reason).c_str());
}

// The list must be sorted, as this is a binary search.
bool
wanted_qxid(const filter *f, uint32_t qxid)
{
	return f->qxids.empty() ||
	    std::binary_search(f->qxids.begin(), f->qxids.end(), qxid);
}

bool
record_passes(const sink *s, const uint32_t *p)
{
	// In log order a record stands alone; grouped, -q takes whole groups.
	return s->f.tag_ok[QSL_TAG(p)] &&
	    (s->grouping != QSL_g_raw || wanted_qxid(&s->f, QSL_ID(p)));
}

// Grouped, a group goes out whole when -q names one of its transactions;
// in any case only when one of its records passes.
bool
group_passes(const sink *s, struct QSL_transaction *const trans[])
{
	struct QSL_transaction *tx;
	unsigned i;

	// The loop leaves tx null when no transaction matched. With -g request -q 7, a group of 6 and
	// 7 passes here and later goes out with the records of both; in raw order only the records of
	// 7 would.
	if (s->grouping != QSL_g_raw && !s->f.qxids.empty()) {
		for (i = 0; (tx = trans[i]) != nullptr; i++)
			if (wanted_qxid(&s->f, tx->qxid))
				break;
		if (tx == nullptr)
			return false;
	}
	for (i = 0; (tx = trans[i]) != nullptr; i++) {
		struct QSL_cursor c = *tx->c;	// a copy: the records are read again

		while (QSL_Next(&c))
			if (record_passes(s, c.rec))
				return true;
	}
	return false;
}

// A record taken: written to -w, or printed.
void
put_record(sink *s, const uint32_t *p)
{
	if (s->w != nullptr)
		w_records(s->w, p, QSL_NEXT(p));
	else
		print_record(s, p);
}

// dispatch() with filters; the group and transaction lines stay, so that
// the output keeps its grouping.
int
dispatch_filtered(sink *s, struct QSL_transaction *const trans[])
{
	// Group and transaction lines belong to grouped text output only; they would spoil counts and
	// binary logs.
	bool text = s->grouping != QSL_g_raw && !s->count && s->w == nullptr;
	struct QSL_transaction *tx;
	const uint32_t *p;

	if (!group_passes(s, trans))
		return 0;
	s->n_groups++;
	if (text)
		fputs("# group\n", stdout);
	for (unsigned i = 0; (tx = trans[i]) != nullptr; i++) {
		// Counted even if none of its records passes: the group as a whole was let through.
		s->n_tx++;
		if (text)
			print_tx(tx);
		// Moves the transaction's own cursor, which still stands at the start because
		// group_passes() read through a copy.
		while (QSL_Next(tx->c)) {
			p = tx->c->rec;
			if (!record_passes(s, p))
				continue;
			if (s->count) {
				s->n_rec++;
				// QSL_NEXT(p) - p is the record's length in words, header and padding included;
				// times 4 it is bytes.
				s->n_bytes += 4 * (uint64_t)(QSL_NEXT(p) - p);
			} else {
				put_record(s, p);
			}
		}
	}
	if (s->w != nullptr && s->flush_each)
		w_flush(s->w);
	return 0;
}

// The callback for both kinds of input: QUT_Main() and the grouping call it with sets of
// transactions, and read_transcript() calls it directly for each record in raw order. trans ends
// with a null pointer.
int
dispatch(struct QSL *qsl, struct QSL_transaction *const trans[], void *priv)
{
	sink *s = static_cast<sink *>(priv);
	struct QSL_transaction *tx;

	(void)qsl;
	AN(trans);
	if (s->f.on)
		return dispatch_filtered(s, trans);
	s->n_groups++;
	if (s->grouping != QSL_g_raw && !s->count && s->w == nullptr)
		fputs("# group\n", stdout);
	for (unsigned i = 0; (tx = trans[i]) != nullptr; i++) {
		s->n_tx++;
		// In log order the rest of the cursor's span is copied in one piece, without stepping
		// through the records here. The cursor itself does not move.
		if (s->w != nullptr && s->grouping == QSL_g_raw) {
			w_records(s->w, tx->c->next, tx->c->end);
			continue;
		}
		if (s->grouping != QSL_g_raw && !s->count && s->w == nullptr)
			print_tx(tx);
		if (s->count) {
			// On a copy, counted in locals: all of it stays in registers.
			struct QSL_cursor c = *tx->c;
			unsigned long long n_rec = 0, n_bytes = 0;
			while (QSL_Next(&c)) {
				n_rec++;
				n_bytes += 4 * (uint64_t)(c.next - c.rec);
			}
			*tx->c = c;
			// The copy's position has been stored back by now, so the caller sees the records as
			// read.
			s->n_rec += n_rec;
			s->n_bytes += n_bytes;
			continue;
		}
		while (QSL_Next(tx->c))
			put_record(s, tx->c->rec);
	}
	// For a live log or a stream, a reader of the output gets this group now and not when
	// WRITE_FLUSH is reached.
	if (s->w != nullptr && s->flush_each)
		w_flush(s->w);
	return 0;
}

// Lines of a transcript, each at most LINE_MAX_BYTES long.
struct line_reader {
	int fd;
	const char *name;
	std::vector<char> buf;
	// The unread bytes are buf[pos] up to, but not including, buf[len].
	size_t pos = 0, len = 0;
	bool eof = false;
	unsigned long lineno = 0;
};

// 1 a line, 0 the end, -1 a line too long.
int
next_line(line_reader *lr, std::string_view *line, writer *w)
{
	// The line handed out points into lr->buf and holds only until the next call, which may move
	// or overwrite those bytes.
	const char *nl;
	ssize_t r;

	for (;;) {
		nl = static_cast<const char *>(memchr(lr->buf.data() + lr->pos, '\n',
		    lr->len - lr->pos));
		if (nl != nullptr) {
			*line = std::string_view(lr->buf.data() + lr->pos,
			    (size_t)(nl - (lr->buf.data() + lr->pos)));
			lr->pos = (size_t)(nl - lr->buf.data()) + 1;
			lr->lineno++;
			return 1;
		}
		// A last line without a newline still counts as a line; the call after it finds pos equal
		// to len and reports the end.
		if (lr->eof) {
			if (lr->pos == lr->len)
				return 0;
			*line = std::string_view(lr->buf.data() + lr->pos, lr->len - lr->pos);
			lr->pos = lr->len;
			lr->lineno++;
			return 1;
		}
		// No newline within the limit. The test also keeps room for the read below: fewer than
		// LINE_MAX_BYTES remain in a buffer 64 kB larger, so the read size is never 0 and a result
		// of 0 can only mean the end.
		if (lr->len - lr->pos >= LINE_MAX_BYTES) {
			// Counted here too, so that the message names the line at fault.
			lr->lineno++;
			return -1;
		}
		// Moves the unfinished line to the front to make room; the two ranges may overlap, hence
		// no memcpy.
		memmove(lr->buf.data(), lr->buf.data() + lr->pos, lr->len - lr->pos);
		lr->len -= lr->pos;
		lr->pos = 0;
		// Whatever is parsed goes out before a read that may wait.
		if (w != nullptr && lr->len == 0)
			w_flush(w);
		else if (lr->len == 0)
			fflush(stdout);
		r = read(lr->fd, lr->buf.data() + lr->len, lr->buf.size() - lr->len);
		if (r < 0 && errno == EINTR)
			continue;
		if (r < 0) {
			fprintf(stderr, "%s: %s: read error: %s\n", prog, lr->name,
			    strerror(errno));
			exit(1);
		}
		// Only noted here: the next turn still hands out a last line without a newline.
		if (r == 0)
			lr->eof = true;
		lr->len += (size_t)r;
	}
}

// The parser's cause, with the word at fault where the cause names none.
std::string
line_fault(std::string_view line, const char *err)
{
	bool tag = strcmp(err, "unknown tag") == 0;
	size_t at;

	if (!tag && strcmp(err, "bad transaction id") != 0)
		return err;
	at = line.find_first_not_of(" \t");
	line.remove_prefix(at == std::string_view::npos ? line.size() : at);
	// The tag is the second word, so the id before it is dropped. For "  7 Foo c x" with an
	// unknown tag, the blanks go first, then "7 ", and the message quotes "Foo".
	if (tag) {
		at = line.find(' ');
		line.remove_prefix(at == std::string_view::npos ? line.size() : at + 1);
	}
	line = line.substr(0, line.find(' '));
	return std::string(err) + " \"" + QSL_Escape(line.substr(0, 64)) + "\"";
}

int
read_transcript(const char *path, sink *s)
{
	std::vector<uint32_t> words;
	// Stays null in raw order, where each line goes straight to dispatch().
	struct QSL_group *g = nullptr;
	std::string_view line;
	line_reader lr;
	const char *err;
	int rc;

	lr.name = strcmp(path, "-") == 0 ? "(stdin)" : path;
	lr.fd = strcmp(path, "-") == 0 ? 0 : open(path, O_RDONLY | O_CLOEXEC);
	if (lr.fd < 0) {
		fprintf(stderr, "%s: Cannot open %s: %s\n", prog, path, strerror(errno));
		return 1;
	}
	lr.buf.resize(LINE_MAX_BYTES + 64 * 1024);
	if (s->grouping != QSL_g_raw)
		g = QSL_GroupNew(s->grouping, qut->L_arg, dispatch, s, nullptr);
	while ((rc = next_line(&lr, &line, s->w)) != 0) {
		if (rc < 0) {
			fprintf(stderr, "%s: %s:%lu: line too long\n", prog, lr.name, lr.lineno);
			return 1;
		}
		// A transcript with CRLF line ends: a CR in a payload is
		// written \r, so a raw one at the end is the line end's.
		if (!line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		words.clear();
		// False with a null err is a line that holds no record and is no error; it is skipped.
		if (!QSL_ParseLine(line, words, &err)) {
			if (err == nullptr)
				continue;
			fprintf(stderr, "%s: %s:%lu: %s\n", prog, lr.name, lr.lineno,
			    line_fault(line, err).c_str());
			return 1;
		}
		if (g != nullptr) {
			(void)QSL_GroupFeed(g, words.data(), words.data() + words.size());
			continue;
		}
		// In raw order a line becomes a group of one transaction, so the totals of -c count a
		// group and a transaction per record line. The null in arr ends the walk in dispatch().
		struct QSL_cursor c;
		struct QSL_transaction t = {};
		struct QSL_transaction *arr[2] = {&t, nullptr};
		QSL_CursorInit(&c, words.data(), words.data() + words.size());
		t.c = &c;
		t.type = QSL_t_raw;
		(void)dispatch(nullptr, arr, s);
	}
	if (g != nullptr) {
		(void)QSL_GroupFlush(g);
		QSL_GroupDelete(&g);
	}
	if (lr.fd != 0)
		close(lr.fd);
	return 0;
}

// Installed only for binary input; while a text transcript is read, signals keep the actions they
// had.
void
sighandler(int sig)
{
	if (qut != nullptr)
		QUT_Signaled(qut, sig);
}

}  // namespace

int
main(int argc, char **argv)
{
	const char *in_text = nullptr, *out_bin = nullptr;
	bool append = false, source = false, include = false, exclude = false;
	// Collected apart and combined after the loop, so the order of -i and -x on the command line
	// does not matter.
	bool in_tags[QSL_TAG_MAX + 1] = {}, out_tags[QSL_TAG_MAX + 1] = {};
	writer w;
	sink s;
	int opt, rc = 0;

	if (argv[0] != nullptr && strrchr(argv[0], '/') != nullptr)
		prog = strrchr(argv[0], '/') + 1;
	qut = QUT_Init(prog, argc, argv, &qspec);
	qut->g_arg = QSL_g_raw;
	const std::string optstring = QUT_Optstring(&qspec);

	while ((opt = getopt(argc, argv, optstring.c_str())) != -1) {
		switch (opt) {
		case 'a':
			append = true;
			break;
		case 'c':
			s.count = true;
			break;
		case 'g':
			if (strcmp(optarg, "raw") == 0)
				s.grouping = QSL_g_raw;
			else if (strcmp(optarg, "qxid") == 0)
				s.grouping = QSL_g_qxid;
			else if (strcmp(optarg, "request") == 0)
				s.grouping = QSL_g_request;
			else {
				fprintf(stderr, "%s: -g: expected raw, qxid or request\n", prog);
				exit(1);
			}
			break;
		case 'h':
			usage(0);
		case 'i':
			include = true;
			tag_list(opt, optarg, in_tags);
			break;
		case 'I':
			in_text = optarg;
			break;
		case 'q':
			qxid_list(optarg, &s.f.qxids);
			break;
		case 'V':
			zel_version_exit("quarrylog", 0);
		case 'w':
			out_bin = optarg;
			break;
		case 'x':
			exclude = true;
			tag_list(opt, optarg, out_tags);
			break;
		// Only noted here, for the clash with -I; the option itself goes on to QUT_Arg() like -d,
		// -D, -L, -P and -t.
		case 'n':
		case 'r':
			source = true;
			/* FALLTHROUGH */
		default:
			if (!QUT_Arg(qut, opt, optarg))
				usage(1);
		}
	}
	if (optind < argc)
		usage(1);
	if (in_text != nullptr && source) {
		fprintf(stderr, "%s: -I cannot be used with -r or -n\n", prog);
		exit(1);
	}
	if (append && out_bin == nullptr) {
		fprintf(stderr, "%s: -a needs -w\n", prog);
		exit(1);
	}
	if (out_bin != nullptr && strcmp(out_bin, "-") == 0) {
		// -w - leaves standard output to the binary log alone. The totals of -c go there too and
		// would end up among the records.
		const char *other = append ? "-a" : s.count ? "-c" : qut->D_opt ? "-D" : nullptr;
		if (other != nullptr) {
			fprintf(stderr, "%s: %s cannot be used with -w -\n", prog, other);
			exit(1);
		}
	}
	// Without -i all tags start out allowed, and -x wins over -i: "-i ReqURL,ReqMethod -x ReqURL"
	// leaves only ReqMethod.
	for (unsigned t = 0; t <= QSL_TAG_MAX; t++)
		s.f.tag_ok[t] = (!include || in_tags[t]) && !out_tags[t];
	// wanted_qxid() relies on this order.
	std::sort(s.f.qxids.begin(), s.f.qxids.end());
	s.f.on = include || exclude || !s.f.qxids.empty();
	qut->g_arg = s.grouping;

	if (in_text != nullptr) {
		if (out_bin != nullptr) {
			w_open(&w, out_bin, append);
			s.w = &w;
		}
		rc = read_transcript(in_text, &s);
	} else {
		QUT_Signal(sighandler);
		qut->dispatch_f = dispatch;
		qut->dispatch_priv = &s;
		QUT_Setup(qut);
		// Must precede QUT_Main(), since dispatch() looks at s.w to choose between writing and
		// printing.
		if (out_bin != nullptr) {
			w_open(&w, out_bin, append);
			s.w = &w;
		}
		// A live log or a stream is printed as it comes.
		struct stat st;
		// No -r means the live log. A path that cannot be examined, or is no regular file, such as
		// a FIFO, is treated as a stream as well.
		if (qut->r_arg == nullptr || strcmp(qut->r_arg, "-") == 0 ||
		    stat(qut->r_arg, &st) != 0 || !S_ISREG(st.st_mode)) {
			// Has to come before the first output on stdout, as setvbuf() requires.
			setvbuf(stdout, nullptr, _IOLBF, 0);
			s.flush_each = true;
		}
		rc = QUT_Main(qut) != 0 ? 1 : 0;
	}
	if (s.w != nullptr) {
		// Writes what is below WRITE_FLUSH; if no record came at all, this is what writes the
		// header of a new file.
		w_flush(&w);
		// Some file systems report a failed write only on close, so the result counts towards the
		// exit status.
		if (close(w.fd) != 0) {
			fprintf(stderr, "%s: %s: write error: %s\n", prog, w.path, strerror(errno));
			rc = 1;
		}
	}
	if (s.count)
		printf("groups %llu transactions %llu records %llu bytes %llu\n",
		    s.n_groups, s.n_tx, s.n_rec, s.n_bytes);
	// print_record() and the printf calls ignore their results; a full disk or a closed pipe is
	// noticed here and turns into exit status 1.
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "%s: write error on standard output\n", prog);
		rc = 1;
	}
	QUT_Fini(&qut);
	return rc;
}
