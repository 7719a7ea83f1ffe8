/* POP3 load client for the benchmarks: RETR throughput, login rate, idle connections.
 *
 *   pop3bench retr  PORT USERPREFIX SESSIONS PASSWORD
 *       session i logs in as USERPREFIX<i>, RETRs every message, QUITs (nothing is deleted).
 *       Prints "messages=N bytes=N seconds=S".
 *   pop3bench login PORT USERPREFIX SESSIONS PASSWORD user|apop COUNT
 *       session i logs in COUNT times as USERPREFIX<i>, each time connect, login, QUIT.
 *       Prints "logins=N failures=N seconds=S".
 *   pop3bench list  PORT USERPREFIX SESSIONS PASSWORD COUNT
 *       session i, COUNT times: connect, log in as USERPREFIX<i>, STAT, LIST, UIDL, QUIT.
 *       Prints "logins=N failures=N seconds=S".
 *   pop3bench idle  PORT COUNT
 *       opens COUNT connections and reads each greeting, prints "greeted=N" and waits for a line
 *       on standard input; then sends QUIT on every connection and prints "served=N" (replies).
 *
 * Reads go through large buffers and the end of a multi-line reply is found with memmem, so a
 * client thread moves well over a gigabyte a second and is not what limits the figures.
 * Every wait is bounded (poll with a deadline); only 127.0.0.1 is contacted.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Each connection's read window: fill gives up once the window is full of unconsumed bytes, so a
   single reply line must fit in it, while bodies slide through it. */
#define BUFSZ (256 * 1024)
/* Bounds each single poll, not a whole command, so a reply that keeps trickling in may take longer
   overall. */
#define TIMEOUT_MS 60000

/* Set once by main before any thread starts and only read by the jobs afterwards. */
static int port;
static const char *prefix, *password, *method;
static int login_count;

/* Monotonic, so the measured seconds do not follow changes of the wall clock. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ---- MD5 (RFC 1321), for APOP ---- */

typedef struct {
    /* s is the running four-word digest state; md5_hex pads the final blocks itself in a local
       buffer. */
    uint32_t s[4];
    uint64_t n;
    unsigned char b[64];
} md5_t;

/* One constant is added in each of the 64 steps of md5_block. */
static const uint32_t K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
/* The left-rotation amount for each step; each round of 16 steps cycles through its own four
   amounts. */
static const int R[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                          5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                          4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                          6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

static void md5_block(md5_t* m, const unsigned char* p) {
    uint32_t w[16], a = m->s[0], b = m->s[1], c = m->s[2], d = m->s[3];
    /* Message words are read little-endian, four bytes each. */
    for (int i = 0; i < 16; i++)
        w[i] = (uint32_t)p[i * 4] | (uint32_t)p[i * 4 + 1] << 8 | (uint32_t)p[i * 4 + 2] << 16 |
               (uint32_t)p[i * 4 + 3] << 24;
    for (int i = 0; i < 64; i++) {
        uint32_t f;
        int g;
        /* Each 16-step round has its own mixing function f and its own order g in which the 16
           words are taken. */
        if (i < 16)
            f = (b & c) | (~b & d), g = i;
        else if (i < 32)
            f = (d & b) | (~d & c), g = (5 * i + 1) % 16;
        else if (i < 48)
            f = b ^ c ^ d, g = (3 * i + 5) % 16;
        else
            f = c ^ (b | ~d), g = (7 * i) % 16;
        /* The four working words shift one place per step, b receiving the rotated sum. */
        uint32_t t = d;
        d = c;
        c = b;
        uint32_t x = a + f + K[i] + w[g];
        b = b + ((x << R[i]) | (x >> (32 - R[i])));
        a = t;
    }
    /* The block's result is added onto the state, which chains the blocks together. */
    m->s[0] += a, m->s[1] += b, m->s[2] += c, m->s[3] += d;
}

/* Whole 64-byte blocks are hashed straight from text; the rest, the 0x80 marker and the 64-bit bit
   count (low byte first) fill one tail block when rest + 9 <= 64 and two otherwise, so 55 bytes
   take one and 56 take two. */
static void md5_hex(const char* text, size_t len, char out[33]) {
    md5_t m = {{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, 0, {0}};
    size_t i = 0;
    for (; i + 64 <= len; i += 64)
        md5_block(&m, (const unsigned char*)text + i);
    unsigned char tail[128] = {0};
    size_t rest = len - i;
    memcpy(tail, text + i, rest);
    tail[rest] = 0x80;
    size_t total = rest + 9 <= 64 ? 64 : 128;
    uint64_t bits = (uint64_t)len * 8;
    for (int k = 0; k < 8; k++)
        tail[total - 8 + k] = (unsigned char)(bits >> (8 * k));
    for (size_t k = 0; k < total; k += 64)
        md5_block(&m, tail + k);
    /* The digest is each state word's bytes, low byte first, as 32 lower-case hex digits;
       sprintf's final NUL lands in out[32]. */
    for (int k = 0; k < 16; k++)
        sprintf(out + 2 * k, "%02x", (m.s[k / 4] >> (8 * (k % 4))) & 0xff);
}

/* ---- connection with a read buffer ---- */

typedef struct {
    /* Bytes from pos to len have been received but not yet consumed; pos moves forward as lines
       and bodies are taken. */
    int fd;
    char* buf;
    size_t pos, len;
} conn_t;

/* An interrupted poll restarts with a full time-out. 0 means the descriptor became ready, a
   hang-up or error included, which the following read then reports; -1 means a time-out or a poll
   failure. */
static int wait_fd(int fd, short events) {
    struct pollfd p = {fd, events, 0};
    for (;;) {
        int r = poll(&p, 1, TIMEOUT_MS);
        if (r < 0 && errno == EINTR)
            continue;
        return r > 0 ? 0 : -1;
    }
}

static int connect_local(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    /* Disables Nagle's algorithm so each short command leaves at once instead of waiting for the
       previous segment's acknowledgement. */
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

/* Reads more bytes after what is kept; -1 on end, error or time-out. */
static int fill(conn_t* c) {
    /* Unconsumed bytes move to the front so the read can use all the space after them. */
    if (c->pos > 0) {
        memmove(c->buf, c->buf + c->pos, c->len - c->pos);
        c->len -= c->pos;
        c->pos = 0;
    }
    /* A full window with nothing consumed cannot grow, meaning the line or terminator being looked
       for lies beyond BUFSZ bytes. */
    if (c->len == BUFSZ)
        return -1;
    if (wait_fd(c->fd, POLLIN) != 0)
        return -1;
    ssize_t n = read(c->fd, c->buf + c->len, BUFSZ - c->len);
    if (n <= 0)
        return -1;
    c->len += (size_t)n;
    return 0;
}

/* One reply line into line (without CR LF); -1 on failure. */
static int read_line(conn_t* c, char* line, size_t size) {
    /* A line longer than size - 1 is cut to fit, but all of it and its CR LF are consumed, so the
       next call starts at the following line. */
    for (;;) {
        char* end = memmem(c->buf + c->pos, c->len - c->pos, "\r\n", 2);
        if (end) {
            size_t n = (size_t)(end - (c->buf + c->pos));
            size_t k = n < size - 1 ? n : size - 1;
            memcpy(line, c->buf + c->pos, k);
            line[k] = 0;
            c->pos += n + 2;
            return 0;
        }
        if (fill(c) != 0)
            return -1;
    }
}

/* Consumes a multi-line body up to and including CRLF.CRLF; returns its bytes or -1. */
static long long read_body(conn_t* c) {
    /* total counts bytes already slid past; the result includes the terminator, so an empty body
       counts 3. */
    long long total = 0;
    /* The reply line's CR LF counts as the line end before an immediate ".". */
    while (c->len - c->pos < 3)
        if (fill(c) != 0)
            return -1;
    if (memcmp(c->buf + c->pos, ".\r\n", 3) == 0) {
        c->pos += 3;
        return 3;
    }
    for (;;) {
        /* A body "x\r\n.\r\n" gives 1 + 5 = 6 bytes. */
        char* end = memmem(c->buf + c->pos, c->len - c->pos, "\r\n.\r\n", 5);
        if (end) {
            size_t n = (size_t)(end - (c->buf + c->pos)) + 5;
            c->pos += n;
            return total + (long long)n;
        }
        /* Keep the last 4 bytes: the terminator may straddle two reads. */
        size_t avail = c->len - c->pos;
        /* Bytes before the last four are counted and released: with 10 unconsumed bytes and no
           terminator, 6 are counted and pos stops 4 short of len. */
        if (avail > 4) {
            total += (long long)(avail - 4);
            c->pos = c->len - 4;
        }
        if (fill(c) != 0)
            return -1;
    }
}

static int send_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        /* MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
           SIGPIPE and ending the process; a short send continues from where it stopped. */
        ssize_t n = send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

static int command(conn_t* c, const char* text, char* reply, size_t size) {
    char line[512];
    int n = snprintf(line, sizeof line, "%s\r\n", text);
    if (send_all(c->fd, line, (size_t)n) != 0 || read_line(c, reply, size) != 0)
        return -1;
    /* Only a reply starting with +OK succeeds; on -ERR the reply line is still filled in for the
       caller to print. */
    return strncmp(reply, "+OK", 3) == 0 ? 0 : -1;
}

/* Connects and logs in; greeting timestamp used for APOP. */
static int open_session(conn_t* c, const char* user, int apop) {
    char line[1024], text[600];
    /* Resetting the window lets one conn_t serve many logins in turn. On any failure after the
       connect, c->fd stays open and the caller closes it. */
    c->pos = c->len = 0;
    c->fd = connect_local();
    if (c->fd < 0) {
        fprintf(stderr, "pop3bench: connect to 127.0.0.1:%d: %s\n", port, strerror(errno));
        return -1;
    }
    if (read_line(c, line, sizeof line) != 0 || strncmp(line, "+OK", 3) != 0) {
        fprintf(stderr, "pop3bench: no greeting from 127.0.0.1:%d\n", port);
        return -1;
    }
    if (apop) {
        /* The APOP digest covers the greeting's timestamp from the first '<' to the next '>'
           inclusive, followed by the password: greeting "+OK ready <1.2@h>" and password "pw" give
           the MD5 of "<1.2@h>pw". */
        char *lt = strchr(line, '<'), *gt = lt ? strchr(lt, '>') : NULL;
        if (!gt)
            return -1;
        char digest[33], stamp[600];
        int n = snprintf(stamp, sizeof stamp, "%.*s%s", (int)(gt - lt + 1), lt, password);
        md5_hex(stamp, (size_t)n, digest);
        snprintf(text, sizeof text, "APOP %s %s", user, digest);
        return command(c, text, line, sizeof line);
    }
    snprintf(text, sizeof text, "USER %s", user);
    /* Cleared so that a failure before any reply prints "(no reply)". */
    line[0] = 0;
    if (command(c, text, line, sizeof line) == 0) {
        snprintf(text, sizeof text, "PASS %s", password);
        if (command(c, text, line, sizeof line) == 0)
            return 0;
    }
    fprintf(stderr, "pop3bench: %s: %s\n", user, line[0] ? line : "(no reply)");
    return -1;
}

static void close_session(conn_t* c) {
    char line[256];
    /* The QUIT reply is read but its status is not looked at; fd becomes -1 so the job's own
       cleanup does not close it again. */
    command(c, "QUIT", line, sizeof line);
    close(c->fd);
    c->fd = -1;
}

typedef struct {
    /* One per thread, written only by that thread and read by run_jobs after the join; messages
       counts retrieved messages in retr mode and successful logins otherwise, and bytes is filled
       only in retr mode. */
    int index;
    long long messages, bytes, failures;
    pthread_t thread;
} job_t;

static void* retr_job(void* arg) {
    job_t* job = arg;
    conn_t c = {-1, malloc(BUFSZ), 0, 0};
    char user[128], line[1024] = "(no reply)", text[64];
    snprintf(user, sizeof user, "%s%d", prefix, job->index);
    if (open_session(&c, user, 0) != 0) {
        fprintf(stderr, "pop3bench: %s: login failed\n", user);
        job->failures++;
    } else if (command(&c, "STAT", line, sizeof line) != 0) {
        fprintf(stderr, "pop3bench: %s: STAT failed: %s\n", user, line);
        job->failures++;
    } else {
        /* STAT replies "+OK count size"; line + 4 skips "+OK " to the count, and messages are
           numbered from 1. */
        long count = strtol(line + 4, NULL, 10);
        for (long i = 1; i <= count; i++) {
            snprintf(text, sizeof text, "RETR %ld", i);
            long long n;
            if (command(&c, text, line, sizeof line) != 0 || (n = read_body(&c)) < 0) {
                fprintf(stderr, "pop3bench: %s: RETR %ld failed\n", user, i);
                job->failures++;
                /* One failed RETR ends this session's loop; the session is still closed with QUIT
                   below. */
                break;
            }
            job->messages++;
            job->bytes += n;
        }
        close_session(&c);
    }
    /* Reached with an open fd only when login or STAT failed after the connect. */
    if (c.fd >= 0)
        close(c.fd);
    free(c.buf);
    return NULL;
}

static void* login_job(void* arg) {
    job_t* job = arg;
    conn_t c = {-1, malloc(BUFSZ), 0, 0};
    char user[128];
    snprintf(user, sizeof user, "%s%d", prefix, job->index);
    /* Only the exact word "apop" selects APOP; any other word logs in with USER and PASS. */
    int apop = strcmp(method, "apop") == 0;
    for (int i = 0; i < login_count; i++) {
        /* Every iteration is a fresh connection, login and QUIT, reusing the one buffer. */
        if (open_session(&c, user, apop) == 0) {
            job->messages++;
            close_session(&c);
        } else {
            job->failures++;
            if (c.fd >= 0)
                close(c.fd);
            c.fd = -1;
        }
    }
    free(c.buf);
    return NULL;
}

/* A listing whose line count is not STAT's count is a failure: a server must list every message. */
static int listing(conn_t* c, const char* what, long expected) {
    char line[1024];
    if (command(c, what, line, sizeof line) != 0)
        return -1;
    /* Counts the lines before the lone "."; a line longer than the buffer still counts once,
       because read_line consumes it whole. */
    long lines = 0;
    for (;;) {
        if (read_line(c, line, sizeof line) != 0)
            return -1;
        if (strcmp(line, ".") == 0)
            break;
        lines++;
    }
    return lines == expected ? 0 : -1;
}

static void* list_job(void* arg) {
    job_t* job = arg;
    conn_t c = {-1, malloc(BUFSZ), 0, 0};
    char user[128], line[1024];
    snprintf(user, sizeof user, "%s%d", prefix, job->index);
    for (int i = 0; i < login_count; i++) {
        /* STAT's count is the expected line count of both LIST and UIDL; the first failing step
           skips the rest and the iteration counts one failure. */
        int ok = open_session(&c, user, 0) == 0 && command(&c, "STAT", line, sizeof line) == 0;
        long count = ok ? strtol(line + 4, NULL, 10) : 0;
        ok = ok && listing(&c, "LIST", count) == 0 && listing(&c, "UIDL", count) == 0;
        if (ok) {
            job->messages++;
            close_session(&c);
        } else {
            fprintf(stderr, "pop3bench: %s: login, STAT, LIST or UIDL failed\n", user);
            job->failures++;
            if (c.fd >= 0)
                close(c.fd);
            c.fd = -1;
        }
    }
    free(c.buf);
    return NULL;
}

static int run_jobs(int sessions, void* (*fn)(void*), const char* what) {
    /* Session i logs in as the prefix followed by i, starting at 0; the time runs from before the
       first thread starts to after the last join. */
    job_t* jobs = calloc((size_t)sessions, sizeof *jobs);
    double start = now();
    for (int i = 0; i < sessions; i++) {
        jobs[i].index = i;
        if (pthread_create(&jobs[i].thread, NULL, fn, &jobs[i]) != 0) {
            perror("pthread_create");
            return 2;
        }
    }
    long long messages = 0, bytes = 0, failures = 0;
    for (int i = 0; i < sessions; i++) {
        pthread_join(jobs[i].thread, NULL);
        messages += jobs[i].messages;
        bytes += jobs[i].bytes;
        failures += jobs[i].failures;
    }
    double seconds = now() - start;
    if (strcmp(what, "retr") == 0)
        printf("messages=%lld bytes=%lld seconds=%.6f failures=%lld\n", messages, bytes, seconds, failures);
    else
        printf("logins=%lld failures=%lld seconds=%.6f\n", messages, failures, seconds);
    free(jobs);
    /* Exit status 1 when any session failed, after the totals are printed. */
    return failures == 0 ? 0 : 1;
}

static int idle(int count) {
    /* All connections are opened first, so COUNT of them are held at once; a failed connect leaves
       -1 in its slot. */
    int* fds = calloc((size_t)count, sizeof *fds);
    int opened = 0, greeted = 0, served = 0;
    for (int i = 0; i < count; i++) {
        fds[i] = connect_local();
        if (fds[i] >= 0)
            opened++;
    }
    /* Read the first line of every greeting; each is short and arrives in one segment. */
    char buf[4096];
    double deadline = now() + 60;
    for (int i = 0; i < count; i++) {
        if (fds[i] < 0)
            continue;
        /* One 60-second deadline is shared by all greetings: each poll waits only for what is left
           of it, and once it has passed every remaining connection is closed without reading. */
        int left = (int)((deadline - now()) * 1000);
        struct pollfd p = {fds[i], POLLIN, 0};
        if (left > 0 && poll(&p, 1, left) > 0 && read(fds[i], buf, sizeof buf) > 0)
            greeted++;
        else {
            close(fds[i]);
            fds[i] = -1;
        }
    }
    printf("opened=%d greeted=%d\n", opened, greeted);
    fflush(stdout);
    /* The pause ends at a line or at the end of input. */
    if (!fgets(buf, sizeof buf, stdin))
        buf[0] = 0;
    for (int i = 0; i < count; i++)
        if (fds[i] >= 0 && send_all(fds[i], "QUIT\r\n", 6) != 0) {
            close(fds[i]);
            fds[i] = -1;
        }
    deadline = now() + 60;
    for (int i = 0; i < count; i++) {
        if (fds[i] < 0)
            continue;
        int left = (int)((deadline - now()) * 1000);
        struct pollfd p = {fds[i], POLLIN, 0};
        ssize_t n;
        /* A reply whose first byte is '+' or '2' counts as served; each connection is closed
           afterwards, served or not. */
        if (left > 0 && poll(&p, 1, left) > 0 && (n = read(fds[i], buf, sizeof buf)) > 0 &&
            (buf[0] == '+' || buf[0] == '2'))
            served++;
        close(fds[i]);
    }
    printf("served=%d\n", served);
    free(fds);
    return 0;
}

int main(int argc, char** argv) {
    /* The mode is the first argument; an argument list too short for it falls through to the usage
       text, and extra arguments are ignored. */
    if (argc >= 4 && strcmp(argv[1], "idle") == 0) {
        port = atoi(argv[2]);
        return idle(atoi(argv[3]));
    }
    if (argc >= 6 && strcmp(argv[1], "retr") == 0) {
        port = atoi(argv[2]);
        prefix = argv[3];
        password = argv[5];
        return run_jobs(atoi(argv[4]), retr_job, "retr");
    }
    if (argc >= 8 && strcmp(argv[1], "login") == 0) {
        port = atoi(argv[2]);
        prefix = argv[3];
        password = argv[5];
        method = argv[6];
        login_count = atoi(argv[7]);
        return run_jobs(atoi(argv[4]), login_job, "login");
    }
    if (argc >= 7 && strcmp(argv[1], "list") == 0) {
        port = atoi(argv[2]);
        prefix = argv[3];
        password = argv[5];
        login_count = atoi(argv[6]);
        return run_jobs(atoi(argv[4]), list_job, "list");
    }
    fprintf(stderr, "usage: pop3bench retr PORT USERPREFIX SESSIONS PASSWORD\n"
                    "       pop3bench login PORT USERPREFIX SESSIONS PASSWORD user|apop COUNT\n"
                    "       pop3bench list PORT USERPREFIX SESSIONS PASSWORD COUNT\n"
                    "       pop3bench idle PORT COUNT\n");
    return 2;
}
