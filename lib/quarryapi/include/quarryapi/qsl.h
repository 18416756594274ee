// Transaction log records and transactions.
//
// A record is a run of little-endian 32-bit words:
//   word 0: tag in bits 24-31, payload length in bytes (NUL included) in bits 0-15
//   word 1: transaction id (qxid) in bits 0-29
//   then the NUL-terminated payload, padded with zero bytes to the next word.
// Bits 16-23 of word 0 and 30-31 of word 1 are written 0 and ignored on read.
#pragma once

#include "quarryapi/qas.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
    "log records are read in place as little-endian words");

enum QSL_tag_e {
	SLT__Bogus = 0,
	SLT_Debug = 1,
	SLT_Error = 2,
	SLT_SessOpen = 3,
	SLT_SessClose = 4,
	SLT_FetchError = 14,
	SLT_ReqMethod = 15,
	SLT_ReqURL = 16,
	SLT_ReqProtocol = 17,
	SLT_ReqAcct = 18,
	SLT_Timestamp = 19,
	SLT_ReqHeader = 20,
	SLT_ReqUnset = 21,
	SLT_RespProtocol = 22,
	SLT_RespReason = 23,
	SLT_RespHeader = 24,
	SLT_RespUnset = 25,
	SLT_RespStatus = 26,
	SLT_Hit = 30,
	SLT_Miss = 31,
	SLT_Pass = 32,
	SLT_BereqMethod = 40,
	SLT_BereqURL = 41,
	SLT_BereqProtocol = 42,
	SLT_BereqHeader = 43,
	SLT_BerespProtocol = 44,
	SLT_BerespStatus = 45,
	SLT_BerespReason = 46,
	SLT_BerespHeader = 47,
	SLT_BackendOpen = 50,
	SLT_BackendClose = 51,
	SLT_Length = 55,
	SLT_TTL = 57,
	SLT_QCL_call = 60,
	SLT_QCL_acl = 61,
	SLT_QCL_return = 62,
	SLT_ReqStart = 63,
	SLT_QCL_Log = 72,
	SLT_ESI_xmlerror = 75,
	SLT_Storage = 79,
	// Transaction structure.
	SLT_Begin = 240,	// "<type> <parent qxid> <reason>"
	SLT_End = 241,		// empty
	SLT_Link = 242,		// "<child type> <child qxid> <reason>"
	SLT_Overflow = 243,	// synthesised by the library: a group delivered incomplete
};

#define QSL_TAG_MAX	255

// Name of a tag without the "SLT_" prefix, or nullptr for an unnamed number.
const char *QSL_TagName(unsigned tag);
// Tag number of a name (without "SLT_"), or -1.
int QSL_TagByName(std::string_view name);

// Both enums have a fixed type: the log may carry any number in them.
enum QSL_transaction_e : int {
	QSL_t_unknown = 0,
	QSL_t_sess = 1,
	QSL_t_req = 2,
	QSL_t_bereq = 3,
	QSL_t_raw = 4,
	QSL_t__MAX = 5,
};

enum QSL_reason_e : int {
	QSL_r_unknown = 0,
	QSL_r_http_1 = 1,
	QSL_r_rxreq = 2,
	QSL_r_esi = 3,
	QSL_r_restart = 4,
	QSL_r_pass = 5,
	QSL_r_fetch = 6,
	QSL_r_bgfetch = 7,
	QSL_r_pipe = 8,
	QSL_r__MAX = 9,	// codes from here on are written as decimal numbers
};

// Grouping modes of the toolkit; the agent asks for QSL_g_request.
enum QSL_grouping_e {
	QSL_g_raw = 0,
	QSL_g_qxid = 1,
	QSL_g_request = 2,
	QSL_g_session = 3,
};

// Record accessors on a pointer to a record's first word.
#define QSL_TAG(p)	((unsigned)((p)[0] >> 24))
#define QSL_LEN(p)	((unsigned)((p)[0] & 0xffff))
#define QSL_ID(p)	((uint32_t)((p)[1] & 0x3fffffff))
#define QSL_CDATA(p)	((const char *)(const void *)((p) + 2))
#define QSL_WORDS(len)	(((len) + 3u) / 4u)
// The 2 header words and the payload words in one step: walking records
// is a chain of these, one per record.
#define QSL_NEXT(p)	((p) + ((QSL_LEN(p) + 11u) >> 2))
#define QSL_LENMAX	0xffffu		// payload bytes, NUL included

// A run of consecutive records.
struct QSL_span {
	const uint32_t *begin, *end;
};

// A transaction's records, read one at a time: the run [next, end), then
// the runs [span, span_end) in order.
struct QSL_cursor {
	const uint32_t *rec;	// the current record; valid after QSL_Next returned 1
	const uint32_t *next;	// the record QSL_Next moves to
	const uint32_t *end;	// one past the last word of the current run
	const struct QSL_span *span, *span_end;	// the runs still to come
};

// Starts a cursor over the complete, checked records in [begin, end).
void QSL_CursorInit(struct QSL_cursor *c, const uint32_t *begin, const uint32_t *end);

// 1 when c->rec now names the next record, 0 at the end. Inline: it runs
// once per record of every group delivered.
inline int
QSL_Next(struct QSL_cursor *c)
{
	AN(c);
	while (c->next == nullptr || c->next >= c->end) {
		if (c->span == c->span_end)
			return 0;
		c->next = c->span->begin;
		c->end = c->span->end;
		c->span++;
	}
	c->rec = c->next;
	c->next = QSL_NEXT(c->rec);
	QAS_assert(c->next <= c->end);
	return 1;
}

struct QSL_transaction {
	unsigned level;			// 1 at the top of a group
	uint32_t qxid;
	uint32_t qxid_parent;
	enum QSL_transaction_e type;
	enum QSL_reason_e reason;
	struct QSL_cursor *c;
	// Where the group's first record lies in the reader's numbering (see
	// QSL_GroupSetPos); 0 for records fed without one.
	uint64_t pos;
};

struct QSL;	// the log handle handed to dispatch functions (opaque)

// Called once per group: trans is null-terminated, parent before children.
typedef int QSL_dispatch_f(struct QSL *qsl, struct QSL_transaction *const trans[], void *priv);

// Encoding, for writers and tests.

// Appends one record to out. The payload is len bytes (the terminating NUL
// is added here); len must be below QSL_LENMAX. Returns false if too long.
bool QSL_Encode(std::vector<uint32_t> &out, unsigned tag, uint32_t qxid,
    const void *payload, size_t len);
bool QSL_Encode(std::vector<uint32_t> &out, unsigned tag, uint32_t qxid,
    std::string_view payload);

// Checks one record in the words [p, end): nullptr when it is complete and
// well-formed, else a constant text naming the fault. *words gets its size.
const char *QSL_Check(const uint32_t *p, const uint32_t *end, size_t *words);

// Binary log file: the 4 bytes "QSLF", the version as a 32-bit word, records.
#define QSL_FILE_MAGIC		"QSLF"
#define QSL_FILE_VERSION	1u
#define QSL_FILE_HEADER_LEN	8

// Checks the QSL_FILE_HEADER_LEN bytes at hdr: empty when they start a log
// file this library reads, else why not ("not a log file", or the version).
std::string QSL_FileHeaderFault(const void *hdr);

// Names of the Begin payload fields.
const char *QSL_TypeName(unsigned type);	// "sess", "req", ...; nullptr if none
int QSL_TypeByName(std::string_view name);	// -1 if none
// Reason text: "http_1", ... or the decimal number from 9 on (into buf).
std::string QSL_ReasonName(unsigned reason);
int QSL_ReasonByName(std::string_view name);	// -1 if none

// Text transcripts: one record a line, "<qxid> <Tag> <payload>".

// Escapes payload bytes for a transcript line.
std::string QSL_Escape(std::string_view bytes);
// The value of a hex digit, in either case; -1 for any other byte.
inline int
QSL_HexDigit(char c)
{
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}
// Formats one record as a transcript line, without the line feed.
std::string QSL_FormatRecord(const uint32_t *p);
// Parses one transcript line. Blank and '#' lines give false with *err null.
// A malformed line gives false with *err set to a constant text.
bool QSL_ParseLine(std::string_view line, std::vector<uint32_t> &out, const char **err);
