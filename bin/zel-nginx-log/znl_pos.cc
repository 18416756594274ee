// The state file: where reading of the access log goes on after a
// restart. Its text:
//
//	zel-nginx-log position 1
//	access DEV INO OFFSET		the current log, then one rotated away
//	live DEV INO SIZE		the live log those lines went to
#include "znl_io.h"

#include "znl.h"

#include "quarryapi/qas.h"
#include "quarryapi/qsl.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

#define POS_MAGIC	"zel-nginx-log position 1"
#define POS_FILES_MAX	2
#define POS_TEXT_MAX	4096
#define COUNT_MAX	(256u << 20)	// a live log grown past this since is not read

// Three decimal numbers and nothing else.
bool
three(std::string_view s, uint64_t v[3])
{
	for (int i = 0; i < 3; i++) {
		if (s.empty() || s[0] != ' ')
			return false;
		s.remove_prefix(1);
		size_t n = 0;
		uint64_t x = 0;
		while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
			uint64_t d = (uint64_t)(s[n] - '0');
			if (x > (UINT64_MAX - d) / 10)
				return false;
			x = x * 10 + d;
			n++;
		}
		if (n == 0)
			return false;
		v[i] = x;
		s.remove_prefix(n);
	}
	return s.empty();
}

}  // namespace

std::string
znl_pos_format(const znl_pos &p)
{
	char buf[96];
	std::string s = POS_MAGIC "\n";

	for (const znl_pos_file &f : p.files) {
		snprintf(buf, sizeof buf, "access %llu %llu %llu\n", (unsigned long long)f.dev,
		    (unsigned long long)f.ino, (unsigned long long)f.off);
		s += buf;
	}
	snprintf(buf, sizeof buf, "live %llu %llu %llu\n", (unsigned long long)p.live_dev,
	    (unsigned long long)p.live_ino, (unsigned long long)p.live_size);
	return s + buf;
}

bool
znl_pos_parse(std::string_view text, znl_pos *p, std::string *err)
{
	bool live = false;
	unsigned n = 0;
	uint64_t v[3];

	AN(p);
	*p = znl_pos();
	while (!text.empty()) {
		size_t nl = text.find('\n');
		if (nl == std::string_view::npos) {
			*err = "line " + std::to_string(n + 1) + ": no line feed at its end";
			return false;
		}
		std::string_view line = text.substr(0, nl);
		text.remove_prefix(nl + 1);
		n++;
		if (n == 1) {
			if (line != POS_MAGIC) {
				*err = "line 1: not \"" POS_MAGIC "\"";
				return false;
			}
			continue;
		}
		if (!live && line.substr(0, 6) == "access" && three(line.substr(6), v) &&
		    p->files.size() < POS_FILES_MAX) {
			p->files.push_back({v[0], v[1], v[2]});
			continue;
		}
		if (!live && line.substr(0, 4) == "live" && three(line.substr(4), v) &&
		    v[2] >= QSL_FILE_HEADER_LEN) {
			p->live_dev = v[0];
			p->live_ino = v[1];
			p->live_size = v[2];
			live = true;
			continue;
		}
		*err = "line " + std::to_string(n) + ": not \"access DEV INODE OFFSET\" (at most " +
		    std::to_string(POS_FILES_MAX) + ") before one \"live DEV INODE SIZE\"";
		return false;
	}
	if (n == 0 || !live) {
		*err = n == 0 ? "empty" : "no \"live\" line at its end";
		return false;
	}
	return true;
}

bool
znl_pos_save(const std::string &path, const znl_pos &p, std::string *err)
{
	// Whole or not at all: a torn one is refused at the next start.
	return znl_write_file(path, znl_pos_format(p), 0640, err);
}

int
znl_pos_load(const std::string &path, znl_pos *p, std::string *err)
{
	char buf[POS_TEXT_MAX];
	struct stat st;
	std::string why;
	ssize_t r;
	int fd;

	switch (znl_open_file(path, true, &fd, &st, &why)) {
	case open_ok:
		break;
	case open_missing:
		return 0;
	case open_not_file:
	case open_error:
		*err = path + ": " + why;
		return -1;
	}
	r = read(fd, buf, sizeof buf);
	close(fd);
	if (r < 0 || r == (ssize_t)sizeof buf) {
		*err = path + ": " + (r < 0 ? strerror(errno) : "longer than a state file");
		return -1;
	}
	if (!znl_pos_parse(std::string_view(buf, (size_t)r), p, &why)) {
		*err = path + ": " + why;
		return -1;
	}
	return 1;
}

long long
znl_live_count_after(const std::string &path, uint64_t dev, uint64_t ino, uint64_t size)
{
	static const char begin[] = "req ";
	std::vector<uint32_t> buf;
	std::set<uint32_t> reqs;	// begun in the span, not ended yet
	struct stat st;
	std::string why;
	long long n = 0;
	size_t i, words;
	ssize_t r;
	int fd;

	if (znl_open_file(path, true, &fd, &st, &why) != open_ok)
		return -1;
	if ((uint64_t)st.st_dev != dev || (uint64_t)st.st_ino != ino ||
	    (uint64_t)st.st_size < size || size % 4 != 0 ||
	    (uint64_t)st.st_size - size > COUNT_MAX) {
		close(fd);
		return -1;
	}
	buf.resize(((uint64_t)st.st_size - size + 3) / 4);
	r = pread(fd, buf.data(), (uint64_t)st.st_size - size, (off_t)size);
	close(fd);
	if (r < 0)
		return -1;
	// Whole requests only, up to their End: the last may be cut.
	words = (size_t)r / 4;
	for (i = 0; i + 2 <= words && i + (QSL_LEN(&buf[i]) + 11u) / 4 <= words;
	    i += (QSL_LEN(&buf[i]) + 11u) / 4) {
		const uint32_t *p = &buf[i];
		if (QSL_TAG(p) == SLT_Begin && QSL_LEN(p) >= sizeof begin - 1 &&
		    memcmp(QSL_CDATA(p), begin, sizeof begin - 1) == 0)
			reqs.insert(QSL_ID(p));
		else if (QSL_TAG(p) == SLT_End && reqs.erase(QSL_ID(p)) > 0)
			n++;
	}
	return n;
}
