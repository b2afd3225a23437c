/* A watch on the UI thread's main loop, for benchmarks: how long the loop went without a turn.
 *
 * With TESSALINE_LOOP_PROBE naming a file, a high-priority timeout on the default main context
 * fires every kLoopProbeIntervalMs, and each time it comes late by a millisecond or more a line
 * is appended to the file. Lines, times in microseconds of CLOCK_MONOTONIC (the clock of
 * g_get_monotonic_time, of clock_gettime(CLOCK_MONOTONIC) and of Python's time.monotonic()):
 *
 *   start <t>           the probe was started
 *   first <t>           the loop's first turn (the span since start is the work done before it)
 *   late <t> <late>     a turn that came <late> past its due time, at <t>
 *
 * Each line is written whole with one write(2) as it happens, so a process that is killed
 * leaves every line it had. That write runs on the UI thread: name a file on tmpfs when the
 * disk will be busy, or the probe times its own waits. Plain C: the application and the
 * bench's minimal WebKitGTK program link the same probe.
 *
 * Threads: call tessaline_loop_probe_start() once, on the thread that runs the default main
 * context, after the toolkit is initialised. Without the variable it does nothing. */
#ifndef TESSALINE_LOOP_PROBE_H
#define TESSALINE_LOOP_PROBE_H

#ifdef __cplusplus
extern "C" {
#endif

enum { kLoopProbeIntervalMs = 4 };

void tessaline_loop_probe_start(void);

#ifdef __cplusplus
}
#endif

#endif
