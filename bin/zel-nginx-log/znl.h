// zel-nginx-log: follows nginx's access log, written in the JSON log_format
// of packaging/nginx/, and appends the transaction records that zel-agent
// reads to an instance's live log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

// The access log line.

// The fields of the shipped log_format, in its order. Every one must be
// there; others are ignored.
enum znl_field {
	F_ZEL,			// format version, ZNL_FORMAT
	F_TIME,			// $msec: when the line was written
	F_REQUEST_TIME,		// $request_time
	F_REQUEST_ID,		// $request_id: the same for a page and its includes
	F_ADDR,			// $remote_addr
	F_PORT,			// $remote_port
	F_METHOD,		// $request_method (the page's, in a subrequest)
	F_REQUEST_URI,		// $request_uri (the page's, in a subrequest)
	F_URI,			// $uri
	F_IS_ARGS,		// $is_args
	F_ARGS,			// $args
	F_PROTOCOL,		// $server_protocol
	F_REQUEST_LENGTH,	// $request_length: 0 in a subrequest only
	F_STATUS,		// $status
	F_CACHE,		// $upstream_cache_status
	F_UPSTREAM_STATUS,	// $upstream_status
	F_KEY,			// the text of proxy_cache_key
	F_CACHE_CONTROL,	// $upstream_http_cache_control, and so on:
	F_EXPIRES,		// the response headers the fallback rules read
	F_X_ACCEL_EXPIRES,
	F_SET_COOKIE,		// "1" when the answer had one, else "": never its value
	F_VARY,
	F_HEADERS,		// njs: the client's header lines, "\n" between them
	F_BODY,			// njs: the request body in base64, "-" if not kept
	F_HOST,			// $host: the host in the cache key, "" for none
	F_FROM_NODE,		// njs: "1" when the request carried the cluster's token
	F__MAX
};

#define ZNL_FORMAT	"2"
#define ZNL_LINE_MAX	(1u << 20)	// longer lines are skipped

extern const char *const znl_field_name[F__MAX];

// The JSON parser and its buffers, kept from line to line.
struct znl_json;

// One parsed line: the decoded value of every field, in the parser's
// buffers until the next line is parsed.
struct znl_line {
	std::string_view val[F__MAX];
	bool have[F__MAX];
	std::unique_ptr<znl_json> json;
	bool json_ok = false;	// the last line parsed as a JSON object
	znl_line();
	~znl_line();
};

// Parses one line without its line feed. False with *err set (the cause,
// naming the field or the byte column) when the line is refused.
bool znl_parse_line(std::string_view line, znl_line *ln, std::string *err);

// A client request as the records tell it.
struct znl_req {
	double time;		// the line's time
	double start;		// the request's start
	bool sub;		// an SSI include (a subrequest)
	std::string_view method, url, protocol, addr, port, key;
	std::string_view host;	// lower case, no port; "" when nginx had none
	bool from_node;		// a peer's agent sent it, with the token
	int status;
	bool fetch;		// the cache asked the upstream
	int be_status;		// the upstream's last status
	std::vector<std::string_view> headers;	// "Name: value" or "Name:", as logged
	std::string host_line;	// "Host: " and host: the records' one Host line
	size_t host_at;		// it goes before headers[host_at]: the first Host's place
	bool zel_line;		// a header line whose name starts with "zel-"
	bool authorization;	// an Authorization line, with or without its value
	bool has_body;
	bool body_lost;		// the request had a body nginx did not keep
	std::string body;
	std::string url_buf;	// an include's URL
};

// Checks the fields of a parsed line and fills *r, whose views point into
// ln. False with *err set when a field cannot be read.
bool znl_request(const znl_line &ln, znl_req *r, std::string *err);

// Whether a header line ("Name: value" or "Name:") has this name, given in
// lower case.
bool znl_header_named(std::string_view line, std::string_view name);
// Lines the records never carry: the client's Host lines (host_line takes
// the first one's place), and credentials.
bool znl_header_dropped(std::string_view line);

enum znl_drop_e {
	drop_no,
	drop_zel,	// a client's zel- line: only a peer's agent sends those
	drop_host,	// no host: a peer would file the object under its own
};

// Whether the request is left out of the live log, and why.
znl_drop_e znl_drop(const znl_req &r);
// Whether a shared cache may reuse the answer to a request with
// Authorization (RFC 9111 3.5): its Cache-Control has public, s-maxage or
// must-revalidate.
bool znl_shareable(std::string_view cache_control);
// Whether the object is kept from the peers: the request had Authorization
// and the answer is not shareable.
bool znl_withheld(const znl_line &ln, const znl_req &r);

// nginx's cache.

struct znl_cache_path {
	std::string dir;
	std::vector<unsigned> levels;	// hex digits of each directory level
};

// "DIR" or "DIR:L[:L[:L]]", each level 1 or 2, as proxy_cache_path's
// levels=. False with *err set.
bool znl_cache_path_parse(std::string_view arg, znl_cache_path *cp, std::string *err);
// The file of a key's md5 under a cache path.
std::string znl_cache_file(const znl_cache_path &cp, const unsigned char md5[16]);

// The start of a cache file. Offsets are those of nginx on a 64-bit Linux.
#define ZNL_CACHE_VERSION	5u
#define ZNL_CACHE_HDR_LEN	336u	// the header record; "\nKEY: " follows
#define ZNL_CACHE_VARY_MAX	128u

struct znl_cache_hdr {
	uint64_t version;
	int64_t valid_sec;
	unsigned valid_msec;
	int64_t date;
	std::string_view vary;
	unsigned char variant[16];
	std::string_view key;
};

enum znl_hdr_e {
	hdr_ok,
	hdr_short,	// fewer bytes than the header and its key line
	hdr_version,	// a format version other than ZNL_CACHE_VERSION
	hdr_bad,	// a field out of its range, or no key line
};

// Parses buf (the first len bytes of a cache file); the views in *h point
// into buf. With hdr_version only h->version is set.
znl_hdr_e znl_cache_header(const unsigned char *buf, size_t len, znl_cache_hdr *h);
// The md5 nginx files a variant of a Vary response under: the key's md5,
// then "name:value\r\n" per name of vary (lower-cased), the values of the
// request's headers of that name joined by ",", for Accept-Charset,
// Accept-Encoding and Accept-Language with blanks and empty items dropped.
void znl_cache_variant(const unsigned char key_md5[16], std::string_view vary,
    const std::vector<std::string_view> &headers, unsigned char out[16]);

enum znl_stored_e {
	st_no,		// nothing stored for this request
	st_yes,
	st_unknown,	// a cache file nginx wrote in a format we do not know
};

struct znl_verdict {
	znl_stored_e stored;
	double ttl;		// seconds of validity left, with st_yes
	int64_t date;		// the response's date, with st_yes
	unsigned path;		// index of the cache path, with st_yes
	uint64_t version;	// the version found, with st_unknown
	std::string why;	// a read error worth saying, or ""
	std::string not_file;	// a cache file that is no regular file, or ""
};

// Whether this request's fetch stored the object, from the file nginx
// wrote for its key, as seen at time now.
void znl_cache_decide(const std::vector<znl_cache_path> &paths, const znl_req &r,
    double now, znl_verdict *v);
// The same from the response headers, for a cache file of an unknown
// format: an explicit lifetime (X-Accel-Expires, Cache-Control s-maxage or
// max-age, Expires), no Set-Cookie, no "Vary: *", not private or no-store.
void znl_header_rules(const znl_line &ln, const znl_req &r, double now, znl_verdict *v);

// Records.

// Appends the records of one request to out: the client transaction and,
// with a fetch, the backend transaction linked from it (TTL and Storage
// only when v says stored). Uses two ids from *next_id on.
void znl_records(std::vector<uint32_t> &out, const znl_req &r, const znl_verdict &v,
    uint32_t *next_id);

// Decodes standard base64 (padding optional); false for other bytes.
bool znl_base64(std::string_view in, std::string *out);

// Counters, for the status and metrics files.

// Why a line gave no request for the live log.
enum znl_refused_e {
	rf_too_long,	// past ZNL_LINE_MAX
	rf_not_json,	// no JSON object
	rf_format,	// a field missing, given twice or unreadable
	rf_version,	// another version of the log format
	rf_no_request,	// a request nginx could not read (400, 408)
	rf_forged,	// a client's zel- line
	rf_hostless,	// no host in the cache key
	rf__MAX
};
extern const char *const znl_refused_name[rf__MAX];

// Why the cache file did not say whether an object was stored.
enum znl_check_e {
	ck_read,	// a read error
	ck_not_file,	// no regular file at its path
	ck_version,	// a format we do not know: decided from the headers
	ck__MAX
};
extern const char *const znl_check_name[ck__MAX];

// Upper bounds in seconds of the lag histogram's buckets; +Inf follows.
#define ZNL_LAG_BUCKETS	16
extern const double znl_lag_le[ZNL_LAG_BUCKETS];

struct znl_stats {
	double started = 0;		// the Unix time of the start
	uint64_t lines = 0;
	uint64_t refused[rf__MAX] = {};
	uint64_t requests = 0;		// handed to the live log
	uint64_t fetches = 0, stored = 0;
	uint64_t authorized = 0;	// stored, written as not stored
	uint64_t checks_failed[ck__MAX] = {};
	uint64_t replaced = 0, replayed = 0, dropped = 0;
	bool write_failing = false;	// the live log cannot be written now
	// Seconds from nginx's time of a line to its records in the live log.
	uint64_t lag_n[ZNL_LAG_BUCKETS + 1] = {};
	uint64_t lag_count = 0;
	double lag_sum = 0;
};

void znl_lag_add(znl_stats *s, double seconds);
// The upper bound of the bucket that holds the q-quantile of the lags
// (the largest finite bound for the last one); 0 with none.
double znl_lag_quantile(const znl_stats &s, double q);
// The status file's text: key=value lines.
std::string znl_status_text(const znl_stats &s, double now);
// The text exposition format, each sample labelled with the live log.
std::string znl_prom_text(const znl_stats &s, std::string_view live_log);
// Replaces the file at path by one written whole beside it with mode and
// renamed over it: a reader sees the old text or the new. False with *err.
bool znl_write_file(const std::string &path, std::string_view text, mode_t mode,
    std::string *err);
