// Preloaded into every program a setup script starts, so that a test can kill at the start of any
// one of them. Each program notes its command line in VELUNOR_KILL_TRACE and takes the next number;
// the one numbered VELUNOR_KILL_AT either kills itself ("child") or kills the script's shell
// VELUNOR_KILL_SHELL and goes on, its pid noted in VELUNOR_KILL_ORPHAN so the test can wait for it
// ("shell"). Without VELUNOR_KILL_TRACE it does nothing.
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written <= 0) return;
        data += written;
        size -= (size_t)written;
    }
}

// The command line with its arguments joined by spaces, one line.
static size_t commandLine(char* line, size_t capacity) {
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t got = read(fd, line, capacity - 1);
    close(fd);
    if (got <= 0) return 0;
    size_t size = (size_t)got;
    if (line[size - 1] == '\0') --size;
    for (size_t i = 0; i < size; ++i)
        if (line[i] == '\0' || line[i] == '\n') line[i] = ' ';
    line[size++] = '\n';
    return size;
}

__attribute__((constructor)) static void killOnStart(void) {
    const char* tracePath = getenv("VELUNOR_KILL_TRACE");
    if (tracePath == NULL) return;
    const int trace = open(tracePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (trace < 0) return;
    // Programs of one pipeline start together: the lock makes each line's number its own.
    flock(trace, LOCK_EX);
    char line[4096];
    writeAll(trace, line, commandLine(line, sizeof line));
    long number = 0;
    char buffer[65536];
    const int reader = open(tracePath, O_RDONLY | O_CLOEXEC);
    for (ssize_t got; reader >= 0 && (got = read(reader, buffer, sizeof buffer)) > 0;)
        for (ssize_t i = 0; i < got; ++i) number += buffer[i] == '\n';
    if (reader >= 0) close(reader);
    flock(trace, LOCK_UN);
    close(trace);

    const char* at = getenv("VELUNOR_KILL_AT");
    const char* whom = getenv("VELUNOR_KILL_WHOM");
    if (at == NULL || whom == NULL || atol(at) != number) return;
    if (strcmp(whom, "child") == 0) raise(SIGKILL);
    const char* shell = getenv("VELUNOR_KILL_SHELL");
    const char* orphanPath = getenv("VELUNOR_KILL_ORPHAN");
    if (shell == NULL || orphanPath == NULL || atol(shell) < 1) return;
    const int orphan = open(orphanPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (orphan >= 0) {
        char pid[32];
        writeAll(orphan, pid, (size_t)snprintf(pid, sizeof pid, "%ld\n", (long)getpid()));
        close(orphan);
    }
    kill((pid_t)atol(shell), SIGKILL);
}
