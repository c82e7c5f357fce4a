/* Runs one program for the whole-process benchmarks and reports what it used, with the descendants it waited for:
 *
 *     measure_run REPORT_FD PROGRAM [ARGUMENT...]
 *
 * writes "wall_ns=... cpu_us=... minor_faults=... peak_kib=...\n" to REPORT_FD and ends with the program's exit
 * status (128 + signal when a signal ended it). The kernel's peak of a child started in its parent's memory (vfork,
 * as the benchmarks start theirs) counts the parent's resident set at exec: started from here, that is this small
 * static program's, not the benchmark's. The wall time runs from the start of the program to its end, without this
 * launcher's own start. */
#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static long long Nanoseconds(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static long long Microseconds(struct timeval value) { return (long long)value.tv_sec * 1000000LL + value.tv_usec; }

int main(int argc, char** argv) {
    if (argc < 3) {
        fputs("usage: measure_run REPORT_FD PROGRAM [ARGUMENT...]\n", stderr);
        return 125;
    }
    const int report = atoi(argv[1]);
    /* The program measured must not hold the report open. */
    if (report < 3 || fcntl(report, F_SETFD, FD_CLOEXEC) != 0) return 125;
    const long long start = Nanoseconds();
    pid_t child = 0;
    if (posix_spawn(&child, argv[2], NULL, NULL, argv + 2, environ) != 0) return 127;
    int status = 0;
    struct rusage usage;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR) return 126;
    }
    const long long wall = Nanoseconds() - start;
    dprintf(report, "wall_ns=%lld cpu_us=%lld minor_faults=%ld peak_kib=%ld\n", wall,
            Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime), usage.ru_minflt, usage.ru_maxrss);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}
