// Whether a fetch stored its object, read from the file nginx's cache wrote
// for the key: its header holds the format version, the validity, the date,
// the Vary names and the variant, followed by a line with the key's text.
//
// The response headers cannot tell it (proxy_cache_min_uses, proxy_no_cache
// and a failed write all look cacheable); they are only a fallback for a
// file in a format we do not know.
#include "znl.h"
#include "znl_io.h"

#include "quarryapi/qas.h"

#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The file was written between the request's start and its log line. The
// kernel's file times are coarse and nginx's clock is read once per event,
// so both ends get this much room.
#define MTIME_SLACK	0.05
// nginx's $msec is its cached clock, which lags the file's time by tens of
// milliseconds under load (56.7 ms seen): a stored object must not count as
// a later request's store on that account.
#define MTIME_LAG	1.0

#define KEY_PREFIX	"\nKEY: "
#define KEY_PREFIX_LEN	6u

uint64_t
get_u64(const unsigned char *p)
{
	uint64_t v;

	memcpy(&v, p, sizeof v);
	return v;
}

unsigned
get_u16(const unsigned char *p)
{
	uint16_t v;

	memcpy(&v, p, sizeof v);
	return v;
}

// Fetched once: a fetch per digest costs more than the digest of a key.
const EVP_MD *
md5_md(void)
{
	static const EVP_MD *md = EVP_MD_fetch(nullptr, "MD5", nullptr);

	AN(md);
	return md;
}

void
md5(const void *p, size_t len, unsigned char out[16])
{
	unsigned int n = 0;

	AN(EVP_Digest(p, len, out, &n, md5_md(), nullptr));
	QAS_assert(n == 16);
}

std::string
hex(const unsigned char md[16])
{
	static const char digits[] = "0123456789abcdef";
	std::string s(32, '0');

	for (int i = 0; i < 16; i++) {
		s[2 * i] = digits[md[i] >> 4];
		s[2 * i + 1] = digits[md[i] & 15];
	}
	return s;
}

bool
ieq(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); i++)
		if (tolower((unsigned char)a[i]) != tolower((unsigned char)b[i]))
			return false;
	return true;
}

enum look_e { look_no, look_yes, look_unknown, look_other_variant };

// One candidate file. With look_other_variant, variant holds the md5 of
// the file this request's variant is filed under.
look_e
look(const std::string &path, const znl_req &r, const unsigned char key_md5[16],
    znl_verdict *v, unsigned char variant[16], struct stat *st)
{
	std::vector<unsigned char> buf(ZNL_CACHE_HDR_LEN + KEY_PREFIX_LEN + r.key.size() + 1);
	znl_cache_hdr h;
	ssize_t n;
	int fd;

	std::string why;

	switch (znl_open_file(path, true, &fd, st, &why)) {
	case open_ok:
		break;
	case open_missing:
		return look_no;
	case open_not_file:
		// Another user's FIFO, device or link; a directory is no harm.
		if (why.find("(a directory)") == std::string::npos)
			v->not_file = path + ": " + why;
		return look_no;
	case open_error:
		v->why = path + ": " + why;
		return look_no;
	}
	n = pread(fd, buf.data(), buf.size(), 0);
	if (n < 0)
		v->why = path + ": " + strerror(errno);
	close(fd);
	if (n < 0)
		return look_no;
	switch (znl_cache_header(buf.data(), (size_t)n, &h)) {
	case hdr_ok:
		break;
	case hdr_version:
		v->version = h.version;
		return look_unknown;
	case hdr_short:
	case hdr_bad:
		return look_no;
	}
	if (h.key != r.key)
		return look_no;
	if (!h.vary.empty()) {
		znl_cache_variant(key_md5, h.vary, r.headers, variant);
		if (memcmp(variant, h.variant, 16) != 0)
			return look_other_variant;
	}
	double mt = (double)st->st_mtim.tv_sec + st->st_mtim.tv_nsec / 1e9;
	if (mt < r.start - MTIME_SLACK || mt > r.time + MTIME_LAG)
		return look_no;
	// The end of the validity; the caller makes it a TTL.
	v->ttl = (double)h.valid_sec + h.valid_msec / 1000.0;
	v->date = h.date;
	return look_yes;
}

// The next item of a list whose items are separated by spaces and commas,
// from *at on; empty at the list's end.
std::string_view
next_item(std::string_view list, size_t *at)
{
	size_t i = *at, s;

	while (i < list.size() && (list[i] == ' ' || list[i] == ','))
		i++;
	s = i;
	while (i < list.size() && list[i] != ' ' && list[i] != ',')
		i++;
	*at = i;
	return list.substr(s, i - s);
}

}  // namespace

bool
znl_cache_path_parse(std::string_view arg, znl_cache_path *cp, std::string *err)
{
	size_t colon;

	AN(cp);
	cp->levels.clear();
	while ((colon = arg.rfind(':')) != std::string_view::npos) {
		std::string_view l = arg.substr(colon + 1);
		if (l != "1" && l != "2")
			break;
		cp->levels.insert(cp->levels.begin(), (unsigned)(l[0] - '0'));
		arg = arg.substr(0, colon);
	}
	if (cp->levels.size() > 3) {
		*err = "more than 3 levels";
		return false;
	}
	// A ':' left is a level mistyped.
	if (arg.empty() || arg.find(':') != std::string_view::npos) {
		*err = "expected DIR or DIR:LEVELS, each level 1 or 2, at most 3 of them";
		return false;
	}
	while (arg.size() > 1 && arg.back() == '/')
		arg.remove_suffix(1);
	cp->dir = arg;
	return true;
}

std::string
znl_cache_file(const znl_cache_path &cp, const unsigned char md[16])
{
	std::string name = hex(md), path = cp.dir;
	size_t end = name.size();

	// levels=1:2 files ...c29b under c/29/: the digits come from the end.
	for (unsigned l : cp.levels) {
		path += '/';
		path.append(name, end - l, l);
		end -= l;
	}
	path += '/';
	path += name;
	return path;
}

znl_hdr_e
znl_cache_header(const unsigned char *buf, size_t len, znl_cache_hdr *h)
{
	const unsigned char *k, *nl;
	unsigned vary_len, header_start, body_start;

	AN(h);
	if (len < 8)
		return hdr_short;
	h->version = get_u64(buf);
	if (h->version != ZNL_CACHE_VERSION)
		return hdr_version;
	if (len < ZNL_CACHE_HDR_LEN + KEY_PREFIX_LEN + 1)
		return hdr_short;
	h->valid_sec = (int64_t)get_u64(buf + 8);
	h->date = (int64_t)get_u64(buf + 40);
	h->valid_msec = get_u16(buf + 52);
	header_start = get_u16(buf + 54);
	body_start = get_u16(buf + 56);
	vary_len = buf[187];
	if (h->valid_msec > 999 || vary_len > ZNL_CACHE_VARY_MAX ||
	    body_start < header_start)
		return hdr_bad;
	h->vary = std::string_view(reinterpret_cast<const char *>(buf + 188), vary_len);
	memcpy(h->variant, buf + 316, 16);
	if (memcmp(buf + ZNL_CACHE_HDR_LEN, KEY_PREFIX, KEY_PREFIX_LEN) != 0)
		return hdr_bad;
	k = buf + ZNL_CACHE_HDR_LEN + KEY_PREFIX_LEN;
	nl = static_cast<const unsigned char *>(memchr(k, '\n', (size_t)(buf + len - k)));
	if (nl == nullptr)
		return len >= header_start ? hdr_bad : hdr_short;
	// The response header follows the key line.
	if ((size_t)(nl + 1 - buf) != header_start)
		return hdr_bad;
	h->key = std::string_view(reinterpret_cast<const char *>(k), (size_t)(nl - k));
	return hdr_ok;
}

void
znl_cache_variant(const unsigned char key_md5[16], std::string_view vary,
    const std::vector<std::string_view> &headers, unsigned char out[16])
{
	EVP_MD_CTX *ctx = EVP_MD_CTX_new();
	std::string_view item;
	std::string name;
	unsigned int n = 0;
	size_t i = 0;

	AN(ctx);
	AN(EVP_DigestInit_ex(ctx, md5_md(), nullptr));
	AN(EVP_DigestUpdate(ctx, key_md5, 16));
	while (!(item = next_item(vary, &i)).empty()) {
		name.assign(item);
		for (char &ch : name)
			ch = (char)tolower((unsigned char)ch);
		AN(EVP_DigestUpdate(ctx, name.data(), name.size()));
		AN(EVP_DigestUpdate(ctx, ":", 1));
		bool normalize = name == "accept-charset" || name == "accept-encoding" ||
		    name == "accept-language";
		bool multiple = false;
		for (std::string_view line : headers) {
			size_t colon = line.find(':');
			if (colon == std::string_view::npos || !ieq(line.substr(0, colon), name))
				continue;
			std::string_view val = line.substr(colon + 1);
			while (!val.empty() && (val.front() == ' ' || val.front() == '\t'))
				val.remove_prefix(1);
			if (!normalize) {
				if (multiple)
					AN(EVP_DigestUpdate(ctx, ",", 1));
				AN(EVP_DigestUpdate(ctx, val.data(), val.size()));
				multiple = true;
				continue;
			}
			size_t j = 0;
			for (std::string_view v; !(v = next_item(val, &j)).empty();) {
				if (multiple)
					AN(EVP_DigestUpdate(ctx, ",", 1));
				AN(EVP_DigestUpdate(ctx, v.data(), v.size()));
				multiple = true;
			}
		}
		AN(EVP_DigestUpdate(ctx, "\r\n", 2));
	}
	AN(EVP_DigestFinal_ex(ctx, out, &n));
	QAS_assert(n == 16);
	EVP_MD_CTX_free(ctx);
}

void
znl_cache_decide(const std::vector<znl_cache_path> &paths, const znl_req &r,
    double now, znl_verdict *v)
{
	unsigned char key_md5[16], variant[16];
	struct stat st;
	look_e l;

	AN(v);
	v->stored = st_no;
	v->ttl = 0;
	v->date = 0;
	v->path = 0;
	v->version = 0;
	v->why.clear();
	v->not_file.clear();
	if (!r.fetch || r.key.empty())
		return;
	md5(r.key.data(), r.key.size(), key_md5);
	for (unsigned i = 0; i < paths.size(); i++) {
		l = look(znl_cache_file(paths[i], key_md5), r, key_md5, v, variant, &st);
		// Another variant of a Vary response holds the key's file; this
		// one's is filed under its own md5.
		if (l == look_other_variant) {
			unsigned char other[16];
			l = look(znl_cache_file(paths[i], variant), r, key_md5, v, other, &st);
			if (l == look_other_variant)
				l = look_no;
		}
		if (l == look_unknown) {
			v->stored = st_unknown;
			return;
		}
		if (l == look_yes) {
			v->stored = st_yes;
			v->ttl -= now;
			v->path = i;
			return;
		}
	}
}

namespace {

// "max-age=120" and the like in a Cache-Control value: the number after
// name=, or -1.
long
directive(std::string_view cc, std::string_view name)
{
	size_t at = 0;

	while ((at = cc.find(name, at)) != std::string_view::npos) {
		bool start = at == 0 || cc[at - 1] == ' ' || cc[at - 1] == ',' || cc[at - 1] == '\t';
		at += name.size();
		if (!start || at >= cc.size() || !isdigit((unsigned char)cc[at]))
			continue;
		long n = 0;
		while (at < cc.size() && isdigit((unsigned char)cc[at]) && n < 1000000000L)
			n = n * 10 + (cc[at++] - '0');
		return n;
	}
	return -1;
}

bool
http_date(const std::string &s, double *t)
{
	struct tm tm = {};
	const char *end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);

	if (end == nullptr || *end != '\0')
		return false;
	*t = (double)timegm(&tm);
	return true;
}

}  // namespace

void
znl_header_rules(const znl_line &ln, const znl_req &r, double now, znl_verdict *v)
{
	std::string cc(ln.val[F_CACHE_CONTROL]);
	std::string xa(ln.val[F_X_ACCEL_EXPIRES]);
	double ttl = -1, t;
	long n;

	AN(v);
	v->stored = st_no;
	v->ttl = 0;
	v->date = (int64_t)r.time;
	v->path = 0;
	if (!r.fetch || r.be_status >= 500 || !ln.val[F_SET_COOKIE].empty())
		return;
	for (size_t i = 0; i < ln.val[F_VARY].size(); i++)
		if (ln.val[F_VARY][i] == '*')
			return;
	for (char &ch : cc)
		ch = (char)tolower((unsigned char)ch);
	if (!xa.empty()) {
		if (xa[0] == '@' && xa.size() > 1 && xa.find_first_not_of("0123456789", 1) == std::string::npos)
			ttl = strtod(xa.c_str() + 1, nullptr) - now;
		else if (xa.find_first_not_of("0123456789") == std::string::npos)
			ttl = strtod(xa.c_str(), nullptr) - (now - r.time);
		else
			return;
	} else if (cc.find("no-cache") != std::string::npos ||
	    cc.find("no-store") != std::string::npos ||
	    cc.find("private") != std::string::npos) {
		return;
	} else if ((n = directive(cc, "s-maxage=")) >= 0 || (n = directive(cc, "max-age=")) >= 0) {
		ttl = (double)n - (now - r.time);
	} else if (!ln.val[F_EXPIRES].empty() && http_date(std::string(ln.val[F_EXPIRES]), &t)) {
		ttl = t - now;
	}
	if (ttl <= 0)
		return;
	v->stored = st_yes;
	v->ttl = ttl;
}
