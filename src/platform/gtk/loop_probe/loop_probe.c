#include "loop_probe.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <glib.h>

/* Lateness below this is the loop's own jitter, not a stall. */
#define LATE_THRESHOLD_US 1000

static int probe_fd = -1;
static gint64 last_turn = -1;

static void record(const char* line, int length) {
  if (length <= 0) return;
  /* A short regular-file append lands whole; a failed one costs the figure, not the program. */
  (void)!write(probe_fd, line, (size_t)length);
}

static gboolean on_tick(gpointer data) {
  (void)data;
  const gint64 now = g_get_monotonic_time();
  char line[64];
  if (last_turn < 0) {
    record(line, snprintf(line, sizeof line, "first %" G_GINT64_FORMAT "\n", now));
  } else {
    const gint64 late = now - last_turn - (gint64)kLoopProbeIntervalMs * 1000;
    if (late >= LATE_THRESHOLD_US) {
      record(line, snprintf(line, sizeof line, "late %" G_GINT64_FORMAT " %" G_GINT64_FORMAT "\n", now, late));
    }
  }
  last_turn = now;
  return G_SOURCE_CONTINUE;
}

void tessaline_loop_probe_start(void) {
  const char* path = getenv("TESSALINE_LOOP_PROBE");
  if (path == NULL || *path == '\0' || probe_fd >= 0) return;
  probe_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (probe_fd < 0) return;
  char line[64];
  record(line, snprintf(line, sizeof line, "start %" G_GINT64_FORMAT "\n", g_get_monotonic_time()));
  /* Ahead of every default-priority source (input, redraws, the application's own tasks), so
   * it measures the loop's turns, not its place in a queue. */
  g_timeout_add_full(G_PRIORITY_HIGH, kLoopProbeIntervalMs, on_tick, NULL, NULL);
}
