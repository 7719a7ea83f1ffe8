/* TLS load client for the benchmarks: SMTP accept over STARTTLS and POP3 RETR over implicit TLS.
 *
 *   tlsbench smtp  PORT CAFILE SESSIONS MESSAGES MESSAGEFILE SENDER RECIPIENT
 *       SESSIONS threads share MESSAGES messages; each message is one connection: greeting, EHLO,
 *       STARTTLS, handshake, EHLO, MAIL, RCPT, DATA with MESSAGEFILE (CR LF lines, no line starts
 *       with a dot), QUIT. Prints "messages=N failures=N seconds=S" and the TLS parameters.
 *   tlsbench pop3s PORT CAFILE USERPREFIX SESSIONS PASSWORD
 *       session i connects with TLS at once, logs in as USERPREFIX<i> (USER/PASS), RETRs every
 *       message and QUITs (nothing is deleted). Prints "messages=N bytes=N seconds=S failures=N"
 *       and the TLS parameters.
 *
 * A second line gives the first handshake's "protocol=TLSv1.3 cipher=NAME group=NAME"; resumed= on
 * the first line counts handshakes that reused a session (none should: the client keeps no session
 * and asks for no tickets, so every connection makes a full handshake). The server's certificate
 * is verified against CAFILE. Every wait is bounded (socket time-outs); only 127.0.0.1 is contacted.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* BUFSZ is the size of each connection's receive buffer and the limit on the message file. A reply
   line or body stretch that fills the buffer without a consumed byte makes fill fail. */
#define BUFSZ (256 * 1024)
/* Used as both socket time-outs, so a silent server makes read, recv or send fail after 60 seconds
   instead of blocking the thread. */
#define TIMEOUT_S 60

static int port;
static SSL_CTX* ctx;
static const char *prefix, *password, *sender, *recipient;
static char* message;
static size_t message_len;
/* next_message is the next message number to hand out and total_messages its bound; smtp_job
   claims numbers under lock, so each number goes to one thread. */
static int total_messages, next_message;
/* Guards next_message, the recorded TLS strings and resumed, which all job threads share. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* These stay empty until the first successful handshake fills them; protocol[0] being zero means
   nothing was recorded, and then "-" is printed. */
static char protocol[32], cipher[128], group[64];
static long resumed;

/* The monotonic clock keeps the elapsed seconds free of wall-clock adjustments. */
static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

/* ---- connection: plain until STARTTLS, then through the SSL object ---- */

typedef struct {
    int fd;
    /* NULL while the connection is plaintext; once set, fill and send_all go through it. */
    SSL* ssl;
    /* buf holds BUFSZ bytes owned by one job thread and reused across its connections. Bytes from
       pos to len are received but not yet consumed, with pos <= len <= BUFSZ. */
    char* buf;
    size_t pos, len;
} conn_t;

static int connect_local(conn_t* c) {
    /* Resetting pos and len drops any bytes left over from the previous connection when a conn_t
       is reused. */
    c->pos = c->len = 0;
    c->ssl = NULL;
    c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c->fd < 0)
        return -1;
    struct timeval tv = {TIMEOUT_S, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    /* Each command is a short write followed by a wait for the reply, so disabling Nagle's delay
       keeps every step from stalling. */
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in a = {0};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c->fd, (struct sockaddr*)&a, sizeof a) != 0) {
        fprintf(stderr, "tlsbench: connect to 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(c->fd);
        c->fd = -1;
        return -1;
    }
    return 0;
}

/* SSL_set_fd does not take over the descriptor, so it is closed separately after the SSL object is
   freed. Both fields are reset, so a second call does nothing. */
static void close_conn(conn_t* c) {
    if (c->ssl) {
        SSL_free(c->ssl);
        c->ssl = NULL;
    }
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
}

static void record_tls(SSL* ssl) {
    pthread_mutex_lock(&lock);
    /* Only the first handshake's parameters are kept. Every later handshake only adds to resumed
       if it reused a session. */
    if (!protocol[0]) {
        snprintf(protocol, sizeof protocol, "%s", SSL_get_version(ssl));
        snprintf(cipher, sizeof cipher, "%s", SSL_get_cipher_name(ssl));
        int nid = SSL_get_negotiated_group(ssl);
        /* Clears the TLSEXT_nid_unknown flag bit before the name lookup. A zero nid or a missing
           name is printed as "-". */
        const char* name = nid ? OBJ_nid2sn(nid & ~TLSEXT_nid_unknown) : NULL;
        snprintf(group, sizeof group, "%s", name ? name : "-");
    }
    if (SSL_session_reused(ssl))
        resumed++;
    pthread_mutex_unlock(&lock);
}

/* Wraps the already connected socket, so the STARTTLS path and implicit TLS share it. On failure
   c->ssl may stay set, and close_conn frees it. The SNI name sent is "localhost". */
static int start_tls(conn_t* c) {
    c->ssl = SSL_new(ctx);
    if (!c->ssl || SSL_set_fd(c->ssl, c->fd) != 1)
        return -1;
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    if (SSL_connect(c->ssl) != 1) {
        unsigned long e = ERR_get_error();
        fprintf(stderr, "tlsbench: handshake with 127.0.0.1:%d failed: %s\n", port,
                e ? ERR_error_string(e, NULL) : "connection closed");
        return -1;
    }
    record_tls(c->ssl);
    return 0;
}

/* Moves unconsumed bytes to the front, then reads once. For example, pos 100 and len 150 move 50
   bytes, and up to BUFSZ-50 more are read. It returns -1 when the buffer is full with nothing
   consumed, and on end of stream, error or time-out. */
static int fill(conn_t* c) {
    if (c->pos > 0) {
        memmove(c->buf, c->buf + c->pos, c->len - c->pos);
        c->len -= c->pos;
        c->pos = 0;
    }
    if (c->len == BUFSZ)
        return -1;
    int want = (int)(BUFSZ - c->len);
    long n = c->ssl ? SSL_read(c->ssl, c->buf + c->len, want) : read(c->fd, c->buf + c->len, (size_t)want);
    if (n <= 0)
        return -1;
    c->len += (size_t)n;
    return 0;
}

static int send_all(conn_t* c, const char* data, size_t len) {
    while (len > 0) {
        long n = c->ssl ? SSL_write(c->ssl, data, (int)len) : send(c->fd, data, len, MSG_NOSIGNAL);
        /* EINTR is retried only on the plain socket. Any non-positive SSL_write result ends the
           send. */
        if (n < 0 && !c->ssl && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        data += n;
        len -= (size_t)n;
    }
    return 0;
}

/* One reply line into line (without CR LF). */
static int read_line(conn_t* c, char* line, size_t size) {
    /* If the line is longer than size-1, only the first size-1 bytes are copied; a 2000-byte line
       with size 1024 yields 1023 bytes. The position still moves past the whole line and its CR
       LF, so the next call starts at the next line. */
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

/* ---- SMTP ---- */

/* Reads a whole (multi-line) reply; 0 when its code is the one expected. */
static int smtp_reply(conn_t* c, const char* code, char* line, size_t size) {
    /* A line whose fourth character is '-' (as in "250-SIZE") continues the reply. Only the final
       line's code is compared, and that line is left in line for the caller's error message. */
    do {
        if (read_line(c, line, size) != 0)
            return -1;
    } while (strlen(line) > 3 && line[3] == '-');
    return strncmp(line, code, 3) == 0 ? 0 : -1;
}

static int smtp_command(conn_t* c, const char* text, const char* code, char* line, size_t size) {
    char out[600];
    int n = snprintf(out, sizeof out, "%s\r\n", text);
    if (send_all(c, out, (size_t)n) != 0)
        return -1;
    return smtp_reply(c, code, line, size);
}

static int smtp_message(conn_t* c) {
    char line[1024] = "(no reply)", text[600];
    /* step names the stage that failed. line keeps the last reply read, so the error shows both. */
    const char* step = "greeting";
    if (connect_local(c) != 0)
        return -1;
    if (smtp_reply(c, "220", line, sizeof line) != 0)
        goto fail;
    step = "EHLO";
    if (smtp_command(c, "EHLO bench.test", "250", line, sizeof line) != 0)
        goto fail;
    step = "STARTTLS";
    if (smtp_command(c, "STARTTLS", "220", line, sizeof line) != 0)
        goto fail;
    /* Once the 220 reply to STARTTLS is consumed, any further buffered bytes arrived as plaintext
       before the handshake and would never pass through TLS, so the message fails here. The
       printed line is still the STARTTLS reply. */
    if (c->pos != c->len || start_tls(c) != 0)
        goto fail;
    step = "EHLO after STARTTLS";
    if (smtp_command(c, "EHLO bench.test", "250", line, sizeof line) != 0)
        goto fail;
    step = "MAIL";
    snprintf(text, sizeof text, "MAIL FROM:<%s>", sender);
    if (smtp_command(c, text, "250", line, sizeof line) != 0)
        goto fail;
    step = "RCPT";
    snprintf(text, sizeof text, "RCPT TO:<%s>", recipient);
    if (smtp_command(c, text, "250", line, sizeof line) != 0)
        goto fail;
    step = "DATA";
    if (smtp_command(c, "DATA", "354", line, sizeof line) != 0)
        goto fail;
    step = "end of data";
    /* The file is sent unchanged, then "." and CR LF end the data. The dot lands on a line of its
       own only if the file ends with CR LF. */
    if (send_all(c, message, message_len) != 0 || smtp_command(c, ".", "250", line, sizeof line) != 0)
        goto fail;
    /* The QUIT reply is not checked, because the 250 after the data already counts the message as
       accepted. */
    smtp_command(c, "QUIT", "221", line, sizeof line);
    close_conn(c);
    return 0;
fail:
    fprintf(stderr, "tlsbench: SMTP %s: %s\n", step, line);
    close_conn(c);
    return -1;
}

/* ---- POP3 ---- */

static int pop3_command(conn_t* c, const char* text, char* reply, size_t size) {
    char out[600];
    int n = snprintf(out, sizeof out, "%s\r\n", text);
    if (send_all(c, out, (size_t)n) != 0 || read_line(c, reply, size) != 0)
        return -1;
    return strncmp(reply, "+OK", 3) == 0 ? 0 : -1;
}

/* Consumes a multi-line body up to and including CRLF.CRLF; returns its bytes or -1. */
static long long read_body(conn_t* c) {
    /* The returned count covers the body and its terminator, but not the status line that
       read_line already consumed. */
    long long total = 0;
    while (c->len - c->pos < 3)
        if (fill(c) != 0)
            return -1;
    /* An empty body starts directly with ".\r\n". The general search below needs a CR LF before
       the dot, and that CR LF belonged to the status line. */
    if (memcmp(c->buf + c->pos, ".\r\n", 3) == 0) {
        c->pos += 3;
        return 3;
    }
    for (;;) {
        char* end = memmem(c->buf + c->pos, c->len - c->pos, "\r\n.\r\n", 5);
        if (end) {
            size_t n = (size_t)(end - (c->buf + c->pos)) + 5;
            c->pos += n;
            return total + (long long)n;
        }
        /* Keep the last 4 bytes: the terminator may straddle two reads. */
        size_t avail = c->len - c->pos;
        if (avail > 4) {
            total += (long long)(avail - 4);
            /* With a chunk ending "...\r\n.\r", the kept four bytes "\r\n.\r" are compacted to the
               front by fill, so the next read can complete the match. Skipped bytes still count
               towards total. */
            c->pos = c->len - 4;
        }
        if (fill(c) != 0)
            return -1;
    }
}

/* ---- jobs ---- */

typedef struct {
    /* index gives the user-name suffix. The counters are written only by their own thread and read
       by run_jobs after the join, so they need no lock. */
    int index;
    long long messages, bytes, failures;
    pthread_t thread;
} job_t;

static void* smtp_job(void* arg) {
    job_t* job = arg;
    conn_t c = {-1, NULL, malloc(BUFSZ), 0, 0};
    for (;;) {
        pthread_mutex_lock(&lock);
        /* Claims one message number under the lock, or -1 once all numbers are handed out. */
        int mine = next_message < total_messages ? next_message++ : -1;
        pthread_mutex_unlock(&lock);
        if (mine < 0)
            break;
        if (smtp_message(&c) == 0)
            job->messages++;
        else if (++job->failures >= 10)
            break;
    }
    free(c.buf);
    return NULL;
}

static void* pop3s_job(void* arg) {
    job_t* job = arg;
    conn_t c = {-1, NULL, malloc(BUFSZ), 0, 0};
    char user[128], line[1024] = "(no reply)", text[600];
    /* For example, prefix "user" and index 3 give "user3". */
    snprintf(user, sizeof user, "%s%d", prefix, job->index);
    /* This is implicit TLS: the handshake comes first, and the "+OK" greeting is read through TLS. */
    if (connect_local(&c) != 0 || start_tls(&c) != 0 || read_line(&c, line, sizeof line) != 0 ||
        strncmp(line, "+OK", 3) != 0) {
        fprintf(stderr, "tlsbench: %s: no TLS greeting: %s\n", user, line);
        job->failures++;
        goto done;
    }
    snprintf(text, sizeof text, "USER %s", user);
    /* The comma expression builds the PASS text only after USER succeeded, because || stops at the
       first failure. */
    if (pop3_command(&c, text, line, sizeof line) != 0 ||
        (snprintf(text, sizeof text, "PASS %s", password), pop3_command(&c, text, line, sizeof line) != 0) ||
        pop3_command(&c, "STAT", line, sizeof line) != 0) {
        fprintf(stderr, "tlsbench: %s: login or STAT failed: %s\n", user, line);
        job->failures++;
        goto done;
    }
    /* A STAT reply of "+OK 3 1200" gives count 3, so messages 1 to 3 are retrieved. */
    long count = strtol(line + 4, NULL, 10);
    for (long i = 1; i <= count; i++) {
        snprintf(text, sizeof text, "RETR %ld", i);
        long long n;
        if (pop3_command(&c, text, line, sizeof line) != 0 || (n = read_body(&c)) < 0) {
            fprintf(stderr, "tlsbench: %s: RETR %ld failed: %s\n", user, i, line);
            job->failures++;
            break;
        }
        job->messages++;
        job->bytes += n;
    }
    /* QUIT is sent even after a failed RETR, and its reply is ignored. */
    pop3_command(&c, "QUIT", line, sizeof line);
done:
    close_conn(&c);
    free(c.buf);
    return NULL;
}

static int run_jobs(int sessions, void* (*fn)(void*), int with_bytes) {
    job_t* jobs = calloc((size_t)sessions, sizeof *jobs);
    /* The measured time spans thread creation through the last join. */
    double start = now();
    int started = 0;
    for (; started < sessions; started++) {
        jobs[started].index = started;
        if (pthread_create(&jobs[started].thread, NULL, fn, &jobs[started]) != 0) {
            perror("pthread_create");
            break;
        }
    }
    /* A failed pthread_create counts as one failure. Only the threads actually started are joined. */
    long long messages = 0, bytes = 0, failures = started == sessions ? 0 : 1;
    for (int i = 0; i < started; i++) {
        pthread_join(jobs[i].thread, NULL);
        messages += jobs[i].messages;
        bytes += jobs[i].bytes;
        failures += jobs[i].failures;
    }
    double seconds = now() - start;
    printf("messages=%lld", messages);
    if (with_bytes)
        printf(" bytes=%lld", bytes);
    printf(" seconds=%.6f failures=%lld resumed=%ld\nprotocol=%s cipher=%s group=%s\n", seconds, failures,
           resumed, protocol[0] ? protocol : "-", cipher[0] ? cipher : "-", group[0] ? group : "-");
    free(jobs);
    /* Exit status is 1 if any failure was counted, otherwise 0. */
    return failures == 0 ? 0 : 1;
}

static int make_context(const char* ca_file) {
    ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx)
        return -1;
    /* TLS 1.2 is the lowest version offered; TLS 1.3 can still be negotiated. */
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    /* Every connection a full handshake, as a new client would make it: no session kept. */
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    /* Without a callback, a certificate chain that does not verify against the loaded CA file
       aborts the handshake. */
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    if (SSL_CTX_load_verify_locations(ctx, ca_file, NULL) != 1) {
        fprintf(stderr, "tlsbench: cannot load %s\n", ca_file);
        return -1;
    }
    return 0;
}

static int load_message(const char* path) {
    FILE* f = fopen(path, "rb");
    if (!f)
        return -1;
    message = malloc(BUFSZ);
    message_len = fread(message, 1, BUFSZ, f);
    fclose(f);
    /* A file of 1 to BUFSZ-1 bytes is accepted. A file of BUFSZ bytes or more is rejected, because
       a full read cannot show whether it was cut short, and an empty file is rejected as well. */
    return message_len > 0 && message_len < BUFSZ ? 0 : -1;
}

int main(int argc, char** argv) {
    /* Arguments are taken by position; atoi turns a non-numeric value into 0. Usage and setup
       errors return 2, and the run itself returns run_jobs' 0 or 1. */
    if (argc >= 9 && strcmp(argv[1], "smtp") == 0) {
        port = atoi(argv[2]);
        total_messages = atoi(argv[5]);
        sender = argv[7];
        recipient = argv[8];
        if (make_context(argv[3]) != 0)
            return 2;
        if (load_message(argv[6]) != 0) {
            fprintf(stderr, "tlsbench: cannot read %s\n", argv[6]);
            return 2;
        }
        return run_jobs(atoi(argv[4]), smtp_job, 0);
    }
    if (argc >= 7 && strcmp(argv[1], "pop3s") == 0) {
        port = atoi(argv[2]);
        prefix = argv[4];
        password = argv[6];
        if (make_context(argv[3]) != 0)
            return 2;
        return run_jobs(atoi(argv[5]), pop3s_job, 1);
    }
    fprintf(stderr, "usage: tlsbench smtp PORT CAFILE SESSIONS MESSAGES MESSAGEFILE SENDER RECIPIENT\n"
                    "       tlsbench pop3s PORT CAFILE USERPREFIX SESSIONS PASSWORD\n");
    return 2;
}
