// What the package's programs print for -V and, as rows, for -h.
#pragma once

#include <cstdio>
#include <cstdlib>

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

// The option rows of a usage text, (synopsis, description) pairs ended by
// a null synopsis, on standard error.
inline void
zel_print_options(const char *const rows[][2])
{
	for (unsigned i = 0; rows[i][0] != nullptr; i++)
		fprintf(stderr, " %-25s %s\n", rows[i][0], rows[i][1]);
}
