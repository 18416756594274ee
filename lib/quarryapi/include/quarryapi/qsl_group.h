// Grouping of log records into transactions and transaction groups.
//
// The toolkit feeds the records it reads through one of these; programs
// and tests may use it directly on records they hold in memory.
#pragma once

#include "quarryapi/qsl.h"

#include <cstddef>
#include <cstdint>

struct QSL_group;

// Text of the SLT_Overflow record added to a group delivered incomplete.
#define QSL_OVERFLOW_LIMIT	"Group delivered incomplete: incomplete transaction limit reached"
#define QSL_OVERFLOW_SIZE	"Group delivered incomplete: group too large"
#define QSL_OVERFLOW_END	"Group delivered incomplete: end of the log"

// A group may hold at most this many record words (16 MiB) before it is
// delivered as it stands (keeps a transaction that never ends from eating
// memory).
#define QSL_GROUP_WORDS_MAX	(4u << 20)
// The transactions of the groups kept, whatever the limit below, count at
// most QSL_KEPT_BYTES_MAX; above it the oldest group is delivered as it
// stands (QSL_OVERFLOW_SIZE). Each counts QSL_TX_BYTES for its bookkeeping
// and QSL_WORD_BYTES a word of its records, twice their size: once copied
// they sit in a buffer that grows by doubling. What the grouping allocates
// for them stays within what they count.
#define QSL_KEPT_BYTES_MAX	(64u << 20)
#define QSL_TX_BYTES		1024u
#define QSL_WORD_BYTES		8u
// Sessions and raw transactions kept, whatever the limit (each holds its
// bookkeeping only).
#define QSL_HIDDEN_MAX		16384u

// grouping: QSL_g_raw (each call gets one transaction of type raw whose
// cursor covers a run of consecutive records, in log order), QSL_g_qxid
// (every transaction alone, sessions included) or QSL_g_request. limit:
// most transactions kept while their group is incomplete (at least 1);
// above it the oldest group is delivered as it stands with an SLT_Overflow
// record (QSL_OVERFLOW_LIMIT). Sessions and raw transactions, which are
// not delivered, are counted apart against the same limit and
// QSL_HIDDEN_MAX; above either the oldest is dropped.
struct QSL_group *QSL_GroupNew(int grouping, unsigned limit,
    QSL_dispatch_f *func, void *priv, struct QSL *qsl);
void QSL_GroupDelete(struct QSL_group **gp);

// Checks and feeds the records in [p, end) in one pass: stops at the end,
// before a record that end cuts (*why null) or before a damaged one (*why
// names the fault); *stop names where. Groups that become complete are
// handed to func. The records are read in place while the call lasts;
// what is kept past it is copied. Returns 0, or the first non-zero result
// of func, in which case the remaining records are dropped.
int QSL_GroupScan(struct QSL_group *g, const uint32_t *p, const uint32_t *end,
    const uint32_t **stop, const char **why);
// The same on records known to be complete and well-formed (see QSL_Check).
int QSL_GroupFeed(struct QSL_group *g, const uint32_t *p, const uint32_t *end);
// Delivers every incomplete group as it stands, oldest first, each with an
// SLT_Overflow record (QSL_OVERFLOW_END) on its top transaction.
int QSL_GroupFlush(struct QSL_group *g);
// The records fed next lie at positions counted from this: the record at
// base is at pos, each word after it 4 further. Delivered transactions carry
// their group's first position (QSL_transaction.pos).
void QSL_GroupSetPos(struct QSL_group *g, const uint32_t *base, uint64_t pos);
// 1 with the position of the oldest group kept incomplete, 0 when none is.
int QSL_GroupOldest(const struct QSL_group *g, uint64_t *pos);
// Transactions currently kept.
unsigned QSL_GroupPending(const struct QSL_group *g);
// Bytes the transactions of the groups kept count (QSL_KEPT_BYTES_MAX).
size_t QSL_GroupHeld(const struct QSL_group *g);
