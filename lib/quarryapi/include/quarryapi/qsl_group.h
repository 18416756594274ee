// Grouping of log records into transactions and transaction groups.
//
// The toolkit feeds the records it reads through one of these; programs
// and tests may use it directly on records they hold in memory.
#pragma once

#include "quarryapi/qsl.h"

#include <cstdint>

struct QSL_group;

// Text of the SLT_Overflow record added to a group delivered incomplete.
#define QSL_OVERFLOW_LIMIT	"Group delivered incomplete: incomplete transaction limit reached"
#define QSL_OVERFLOW_SIZE	"Group delivered incomplete: group too large"
#define QSL_OVERFLOW_END	"Group delivered incomplete: end of the log"

// A group may hold at most this many record words before it is delivered
// as it stands (keeps a transaction that never ends from eating memory),
// and all groups kept together at most QSL_KEPT_WORDS_MAX (the oldest goes).
#define QSL_GROUP_WORDS_MAX	(16u << 20)
#define QSL_KEPT_WORDS_MAX	(64u << 20)

// grouping: QSL_g_raw (each call gets one transaction of type raw whose
// cursor covers a run of consecutive records, in log order), QSL_g_qxid
// (every transaction alone, sessions included) or QSL_g_request. limit:
// most transactions kept while their group is incomplete (at least 1);
// above it the oldest group is delivered as it stands with an SLT_Overflow
// record (QSL_OVERFLOW_LIMIT). Sessions and raw transactions, which are
// not delivered, are counted apart against the same limit.
struct QSL_group *QSL_GroupNew(int grouping, unsigned limit,
    QSL_dispatch_f *func, void *priv, struct QSL *qsl);
void QSL_GroupDelete(struct QSL_group **gp);

// Feeds the complete, checked records in [p, end) (see QSL_Check). Groups
// that become complete are handed to func. Returns 0, or the first
// non-zero result of func, in which case the remaining records are dropped.
int QSL_GroupFeed(struct QSL_group *g, const uint32_t *p, const uint32_t *end);
// Delivers every incomplete group as it stands, oldest first, each with an
// SLT_Overflow record (QSL_OVERFLOW_END) on its top transaction.
int QSL_GroupFlush(struct QSL_group *g);
// Transactions currently kept.
unsigned QSL_GroupPending(const struct QSL_group *g);
