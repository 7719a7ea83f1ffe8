/* The machine's own ceiling for durable message files: how many files of a given size per second
 * can be written, flushed, closed, renamed into place and made durable in their folder, one after
 * the other, the way every careful mail store commits a message.
 *
 *   fsyncbench FOLDER SIZE COUNT   ->  "files=N seconds=S"
 *
 * The files are removed afterwards (outside the timing).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: fsyncbench FOLDER SIZE COUNT\n");
        return 2;
    }
    const char *folder = argv[1];
    size_t size = (size_t)atol(argv[2]);
    int count = atoi(argv[3]);
    char *data = malloc(size);
    for (size_t i = 0; i < size; i++) data[i] = (i % 78 == 76) ? '\r' : (i % 78 == 77) ? '\n' : 'a' + i % 26;
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        perror(folder);
        return 1;
    }
    char tmp[4096], final[4096];
    double start = now();
    for (int i = 0; i < count; i++) {
        snprintf(tmp, sizeof tmp, "%s/F%07d.tmp", folder, i);
        snprintf(final, sizeof final, "%s/F%07d.msg", folder, i);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0 || write(fd, data, size) != (ssize_t)size || fsync(fd) != 0 || close(fd) != 0 ||
            rename(tmp, final) != 0 || fsync(dir) != 0) {
            perror("fsyncbench");
            return 1;
        }
    }
    double seconds = now() - start;
    printf("files=%d seconds=%.6f\n", count, seconds);
    for (int i = 0; i < count; i++) {
        snprintf(final, sizeof final, "%s/F%07d.msg", folder, i);
        unlink(final);
    }
    close(dir);
    free(data);
    return 0;
}
