#pragma once

// Wall-clock time in seconds since the epoch.
double QTIM_real(void);
// Monotonic time in seconds.
double QTIM_mono(void);
// Sleeps the given number of seconds (resumed after a signal).
void QTIM_sleep(double seconds);
