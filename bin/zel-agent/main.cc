#include "zel.h"

struct zel *ZEL;
struct QUT *qut;

#ifndef ZEL_NO_MAIN
int
main(int argc, char **argv)
{
	(void)argc;
	(void)argv;
	return 0;
}
#endif
