// What the package's programs print for -V, and the usage line of -h.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarryapi/qut.h"

// "<prog> (<version> (rev <revision>))" and the copyright on standard
// error, then the end with status; ZEL_VERSION and ZEL_REVISION come from
// the program's build.
[[noreturn]] inline void
zel_version_exit(const char *prog, int status)
{
	fprintf(stderr, "%s (%s)\n", prog, ZEL_VERSION " (rev " ZEL_REVISION ")");
	fprintf(stderr, "Copyright (c) 2026 zel-agent developers\n");
	exit(status);
}

// What the usage line names before "[options]": the synopsis of each
// option that must be given (its table row is not in brackets), in the
// table's order.
inline std::string
zel_required_synopsis(const struct qopt_spec *spec)
{
	std::string out;

	for (unsigned i = 0; i < spec->qopt_list_n; i++)
		if (spec->qopt_list[i].synopsis[0] != '[')
			out.append(" ").append(spec->qopt_list[i].synopsis);
	return out;
}
