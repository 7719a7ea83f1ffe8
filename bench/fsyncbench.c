/* The machine's own ceiling for durable message files: how many files of a given size per second
 * can be written, flushed, closed, renamed into place and made durable in their folder, one after
 * the other, the way every careful mail store commits a message.
 *
 *   fsyncbench FOLDER SIZE COUNT [WRITERS]  ->  "files=N seconds=S"
 *
 * WRITERS threads (default 1) share the COUNT files, each committing its own one after another.
 *
 * The files are removed afterwards (outside the timing).
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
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

struct job {
    const char* folder;
    const char* data;
    size_t size;
    int dir, first, count, failed;
    pthread_t thread;
};

static void* writer(void* arg) {
    struct job* j = arg;
    char tmp[4096], final[4096];
    for (int i = j->first; i < j->first + j->count; i++) {
        snprintf(tmp, sizeof tmp, "%s/F%07d.tmp", j->folder, i);
        snprintf(final, sizeof final, "%s/F%07d.msg", j->folder, i);
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640);
        if (fd < 0 || write(fd, j->data, j->size) != (ssize_t)j->size || fsync(fd) != 0 || close(fd) != 0 ||
            rename(tmp, final) != 0 || fsync(j->dir) != 0) {
            perror("fsyncbench");
            j->failed = 1;
            return NULL;
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: fsyncbench FOLDER SIZE COUNT [WRITERS]\n");
        return 2;
    }
    const char* folder = argv[1];
    size_t size = (size_t)atol(argv[2]);
    int count = atoi(argv[3]);
    int writers = argc == 5 ? atoi(argv[4]) : 1;
    if (writers < 1)
        writers = 1;
    char* data = malloc(size);
    for (size_t i = 0; i < size; i++)
        data[i] = (i % 78 == 76) ? '\r' : (i % 78 == 77) ? '\n' : 'a' + i % 26;
    int dir = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        perror(folder);
        return 1;
    }
    struct job* jobs = calloc((size_t)writers, sizeof *jobs);
    int per = count / writers, done = 0, failed = 0;
    double start = now();
    for (int w = 0; w < writers; w++) {
        jobs[w] = (struct job){folder, data, size, dir, done, w + 1 == writers ? count - done : per, 0, 0};
        done += jobs[w].count;
        if (pthread_create(&jobs[w].thread, NULL, writer, &jobs[w]) != 0) {
            perror("pthread_create");
            return 1;
        }
    }
    for (int w = 0; w < writers; w++) {
        pthread_join(jobs[w].thread, NULL);
        failed |= jobs[w].failed;
    }
    double seconds = now() - start;
    if (failed)
        return 1;
    printf("files=%d seconds=%.6f\n", count, seconds);
    char final[4096];
    for (int i = 0; i < count; i++) {
        snprintf(final, sizeof final, "%s/F%07d.msg", folder, i);
        unlink(final);
    }
    close(dir);
    free(jobs);
    free(data);
    return 0;
}
