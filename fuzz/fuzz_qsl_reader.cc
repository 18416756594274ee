// The binary log reader with grouping by request: a file holding the log
// header and the input (or, when the input begins with "QSLF", the input
// alone) is read with QSL_ReaderFile/QSL_ReaderRun into a QSL_group, and
// every group handed out is checked and walked.
#include <cstring>
#include <string>

#include "fuzz_targets.h"
#include "fuzz_util.h"
#include "quarryapi/qsl_group.h"
#include "quarryapi/qsl_reader.h"

struct seen {
	size_t groups;
	size_t records;
};

static int
dispatch(struct QSL *qsl, struct QSL_transaction *const pt[], void *priv)
{
	seen *s = static_cast<seen *>(priv);
	size_t n;

	(void)qsl;
	FUZZ_CHECK(pt != nullptr && pt[0] != nullptr);
	FUZZ_CHECK(pt[0]->level == 1);
	for (n = 0; pt[n] != nullptr; n++) {
		const QSL_transaction *t = pt[n];

		FUZZ_CHECK(t->type != QSL_t_sess && t->type != QSL_t_raw);
		FUZZ_CHECK(t->level >= 1);
		FUZZ_CHECK(t->c != nullptr);
		if (t->level > 1) {
			// Its parent came before it, one level up.
			size_t i;
			for (i = 0; i < n; i++)
				if (pt[i]->qxid == t->qxid_parent && pt[i]->level + 1 == t->level)
					break;
			FUZZ_CHECK(i < n);
		}
		for (size_t i = 0; i < n; i++)
			FUZZ_CHECK(pt[i]->qxid != t->qxid);
		while (QSL_Next(t->c)) {
			const uint32_t *p = t->c->rec;
			size_t words = 0;

			FUZZ_CHECK(QSL_Check(p, t->c->end, &words) == nullptr);
			FUZZ_CHECK(QSL_TAG(p) == SLT_Overflow || QSL_ID(p) == t->qxid);
			// The agent reads payloads as NUL-terminated text.
			FUZZ_CHECK(strlen(QSL_CDATA(p)) < QSL_LEN(p));
			s->records++;
		}
	}
	s->groups++;
	return 0;
}

int
fuzz_one_qsl_reader(const uint8_t *data, size_t size)
{
	fuzz_input in(data, size);
	std::string file;
	seen s = {0, 0};
	unsigned limit;

	// The first byte picks the incomplete-transaction limit (1 to 16), so
	// that overflow is reached with small inputs.
	limit = (in.byte() & 15) + 1;
	std::string_view rest = in.rest();
	if (rest.substr(0, 4) != "QSLF")
		file.assign("QSLF\1\0\0\0", 8);
	file.append(rest);

	struct QSL_reader *rd = QSL_ReaderFile("fuzz", fuzz_scratch_file(file.data(), file.size()));
	if (rd == nullptr)
		return 0;
	struct QSL_group *g = QSL_GroupNew(QSL_g_request, limit, dispatch, &s, nullptr);
	int rc = QSL_ReaderRun(rd, g, -1, nullptr, nullptr);
	FUZZ_CHECK(rc == 0 || rc == QSL_READ_DAMAGED || rc == QSL_READ_NOTLOG);
	// Everything was delivered at the end.
	FUZZ_CHECK(QSL_GroupPending(g) == 0);
	// Never more records out than bytes in allow (8 bytes a record at least).
	FUZZ_CHECK(s.records <= file.size() / 8 + s.groups);
	QSL_GroupDelete(&g);
	QSL_ReaderDelete(&rd);
	return 0;
}
