// Log records as the agent reads them: payloads as text, and the records
// by which the cache's configuration forbids a replication.
#pragma once

#include <string_view>

#include "quarryapi/qsl.h"

// A log record's payload as bytes, the terminating NUL left out. Nothing
// past the record's length is ever read.
inline std::string_view
zel_rec_bytes(const uint32_t *rec)
{
	unsigned len = QSL_LEN(rec);

	return std::string_view(QSL_CDATA(rec), len > 0 ? len - 1 : 0);
}

// The payload read as text: up to its first NUL.
inline std::string_view
zel_rec_text(const uint32_t *rec)
{
	std::string_view b = zel_rec_bytes(rec);

	return b.substr(0, b.find('\0'));
}

// The cause said of a transaction that has such a record.
inline constexpr const char zel_forbidden[] = "Replication forbidden";

// Whether a record of this tag and text forbids replicating the transaction
// it belongs to, client or backend side.
inline bool
zel_rec_forbids(unsigned tag, std::string_view text)
{
	return (tag == SLT_Debug && text == "zel-forbid: *") ||
	    (tag == SLT_QCL_Log && text == "zel-instruction: forbid");
}
