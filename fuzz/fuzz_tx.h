// Transactions for the targets that take the agent's side of the host
// library: the input is a transcript ("<qxid> <Tag> <payload>" lines), and the
// records of each qxid form one transaction, as the library would group them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "fuzz_util.h"
#include "quarryapi/qsl.h"

struct fuzz_tx {
	std::vector<uint32_t> words;
	QSL_cursor cursor;
	QSL_transaction tx;
	bool begun;
};

struct fuzz_group {
	std::vector<std::unique_ptr<fuzz_tx>> txs;
	std::vector<QSL_transaction *> array;	// null-terminated

	// One transaction per qxid, in the order of their first record; type,
	// parent and reason from the first Begin record. A parent that comes
	// later in the array, or not at all, makes a top-level transaction.
	void parse(fuzz_input &in);
	// Restarts every cursor.
	void rewind();
};
