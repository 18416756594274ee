// placeholder until the toolkit lands: options, signals and a main loop that
// only waits for a signal (or returns at once with -d / -r).
#include "quarryapi/qut.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "quarryapi/qas.h"
#include "quarryapi/qtim.h"

static volatile sig_atomic_t stop_sig, hup_sig;

void
QUT_Signal(void (*handler)(int))
{
	struct sigaction sa;

	memset(&sa, 0, sizeof sa);
	sa.sa_handler = handler;
	sigemptyset(&sa.sa_mask);
	(void)sigaction(SIGINT, &sa, nullptr);
	(void)sigaction(SIGTERM, &sa, nullptr);
	(void)sigaction(SIGHUP, &sa, nullptr);
}

void
QUT_Signaled(struct QUT *qut, int sig)
{
	(void)qut;
	if (sig == SIGHUP)
		hup_sig = 1;
	else
		stop_sig = 1;
}

struct QUT *
QUT_Init(const char *progname, int argc, char *const *argv,
    const struct qopt_spec *spec)
{
	struct QUT *qut;

	(void)argc;
	(void)argv;
	(void)spec;
	qut = static_cast<struct QUT *>(calloc(1, sizeof *qut));
	AN(qut);
	qut->magic = QUT_MAGIC;
	qut->L_arg = 1000;
	qut->t_arg = 5;
	qut->progname = progname;
	return (qut);
}

int
QUT_Arg(struct QUT *qut, int opt, const char *arg)
{
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	switch (opt) {
	case 'd': qut->d_opt = 1; return (1);
	case 'D': qut->D_opt = 1; return (1);
	case 'L': qut->L_arg = atoi(arg); return (1);
	case 'n': qut->n_arg = strdup(arg); return (1);
	case 'P': qut->P_arg = strdup(arg); return (1);
	case 'r': qut->r_arg = strdup(arg); return (1);
	case 't': qut->t_arg = atof(arg); return (1);
	default: return (0);
	}
}

void
QUT_Setup(struct QUT *qut)
{
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
}

int
QUT_Main(struct QUT *qut)
{
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	if (qut->d_opt || qut->r_arg != nullptr)
		return (0);
	while (!stop_sig) {
		if (hup_sig) {
			hup_sig = 0;
			if (qut->sighup_f != nullptr)
				(void)qut->sighup_f(qut);
		}
		QTIM_sleep(0.01);
	}
	return (0);
}

void
QUT_Fini(struct QUT **qutp)
{
	struct QUT *qut = *qutp;

	*qutp = nullptr;
	CHECK_OBJ_NOTNULL(qut, QUT_MAGIC);
	free(qut->n_arg);
	free(qut->P_arg);
	free(qut->r_arg);
	qut->magic = 0;
	free(qut);
}
