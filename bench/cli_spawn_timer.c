/* Whole-process wall time.
 *   cli_spawn_timer RUNS PROGRAM [ARGS...]
 *     runs the program RUNS times (output discarded) and prints the median and the fastest run in
 *     milliseconds.
 *   cli_spawn_timer RUNS -- PROGRAM [ARGS...] -- PROGRAM [ARGS...] ...
 *     interleaves the programs: every round runs each once, the first of a round taking turns, so
 *     a change of machine load falls on all of them alike. One line per program, in the order
 *     given: "median M ms  fastest F ms  (N runs)". */
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

static posix_spawn_file_actions_t fa;

/* Milliseconds for one run, or a negative value when it failed. */
static double run_once(char** argv) {
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &fa, NULL, argv, environ) != 0) return -1;
    int status;
    waitpid(pid, &status, 0);
    clock_gettime(CLOCK_MONOTONIC, &b);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: cli_spawn_timer RUNS PROGRAM [ARGS...]\n"
                "       cli_spawn_timer RUNS -- PROGRAM [ARGS...] -- PROGRAM [ARGS...] ...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    if (runs < 1) return 2;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

    /* Split the command lines at "--" (in place: each separator becomes the previous one's end). */
    char** cmds[64];
    int ncmd = 0;
    if (strcmp(argv[2], "--") != 0) {
        cmds[ncmd++] = argv + 2;
    } else {
        for (int i = 2; i < argc; ++i) {
            if (strcmp(argv[i], "--") == 0) {
                argv[i] = NULL;
                if (i + 1 < argc && ncmd < 64) cmds[ncmd++] = argv + i + 1;
            }
        }
    }
    if (ncmd == 0) return 2;
    double* ms = calloc((size_t)runs * (size_t)ncmd, sizeof *ms);
    for (int r = 0; r < runs; ++r) {
        for (int k = 0; k < ncmd; ++k) {
            int c = (r + k) % ncmd;
            double t = run_once(cmds[c]);
            if (t < 0) {
                fprintf(stderr, "%s failed\n", cmds[c][0]);
                return 1;
            }
            ms[(size_t)c * (size_t)runs + (size_t)r] = t;
        }
    }
    for (int c = 0; c < ncmd; ++c) {
        double* m = ms + (size_t)c * (size_t)runs;
        qsort(m, (size_t)runs, sizeof *m, cmp);
        printf("median %.3f ms  fastest %.3f ms  (%d runs)\n", m[runs / 2], m[0], runs);
    }
    return 0;
}
