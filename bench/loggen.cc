// Writes the benchmarks' binary logs (bench/requests.h).
// Usage: bench_loggen cacheable FILE N [PREFIX]   N replicable requests,
//                                                 URLs PREFIX0, PREFIX1...
//        bench_loggen mix FILE MEGABYTES          the realistic mix
//        bench_loggen one-group|open-requests|big-records|open-sessions FILE
#include "requests.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char usage[] = "Usage: bench_loggen cacheable FILE N [PREFIX] | mix FILE MEGABYTES |\n"
		     "       bench_loggen one-group|open-requests|big-records|open-sessions FILE\n";

struct fixed_log {
	const char *name;
	void (*write)(bench::LogFile &);
};

const fixed_log fixed[] = {
	{"one-group", bench::write_one_group},
	{"open-requests", bench::write_open_requests},
	{"big-records", bench::write_big_records},
	{"open-sessions", bench::write_open_sessions},
};

}  // namespace

int
main(int argc, char **argv)
{
	if (argc < 3) {
		fputs(usage, stderr);
		return 1;
	}
	std::string kind = argv[1];
	bool ok = false;

	if (kind == "cacheable" && (argc == 4 || argc == 5)) {
		bench::LogFile out(argv[2]);
		ok = bench::write_cacheable(out, strtoul(argv[3], nullptr, 10),
		    argc == 5 ? argv[4] : "/obj/");
	} else if (kind == "mix" && argc == 4) {
		bench::LogFile out(argv[2]);
		ok = bench::write_mix(out, strtoul(argv[3], nullptr, 10));
	} else if (argc == 3) {
		for (const fixed_log &f : fixed) {
			if (kind == f.name) {
				bench::LogFile out(argv[2]);
				f.write(out);
				ok = true;
			}
		}
	}
	if (!ok) {
		fputs(usage, stderr);
		return 1;
	}
	return 0;
}
