/*
 * Reads the wall and monotonic clocks as seconds in a double, and sleeps for fractional seconds.
 */
#include "quarryapi/qtim.h"

#include <cerrno>
#include <cmath>
#include <ctime>

double
QTIM_real(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_REALTIME, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double
QTIM_mono(void)
{
	struct timespec ts;

	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void
QTIM_sleep(double seconds)
{
	struct timespec ts;

	// Negated so that NaN returns too.
	if (!(seconds > 0))
		return;
	ts.tv_sec = (time_t)floor(seconds);
	ts.tv_nsec = (long)((seconds - ts.tv_sec) * 1e9);
	// An interrupted nanosleep leaves the remainder in ts.
	while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
		continue;
}
