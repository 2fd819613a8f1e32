/* The bare synchronous rabbitmq-c consumer that the library's drain is measured against, and the
 * filler that prepares the queue for both.
 *   amqp_bare fill N FILE   declare the benchmark queue (no TTL), purge it, publish N transient
 *                           copies of FILE and wait until the queue holds them
 *   amqp_bare drain N       basic.qos 10, basic.consume, then amqp_consume_message + basic.ack
 *                           per delivery until N were taken (or 5 s pass without one)
 *   amqp_bare wait_empty Q  passive queue.declare of Q every 10 ms until it holds no ready
 *                           message (at most 600 s); cheap enough to poll beside a measurement
 *   amqp_bare fill-stream N FILE   the same into the benchmark stream, deleted and declared anew
 *   amqp_bare drain-stream N       the drain, reading the stream from its first message
 * Connects to 127.0.0.1:AMQP_PORT as guest. The drain prints
 * "count=.. secs=.. rate=../s cpu=.." (cpu: this process's user+system seconds, timed part). */
/* rabbitmq-c 0.12 and later keep their headers under rabbitmq-c/ (the old names warn there). */
#if __has_include(<rabbitmq-c/amqp.h>)
#include <rabbitmq-c/amqp.h>
#include <rabbitmq-c/tcp_socket.h>
#else
#include <amqp.h>
#include <amqp_tcp_socket.h>
#endif

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#define BENCH_QUEUE "vantorel.bench.drain"
#define BENCH_STREAM "vantorel.bench.stream"

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static double cpu_s(void) {
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

static void check(amqp_rpc_reply_t r, const char* what) {
    if (r.reply_type == AMQP_RESPONSE_NORMAL)
        return;
    fprintf(stderr, "%s failed (%s)\n", what,
            r.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION ? amqp_error_string2(r.library_error)
                                                            : "broker");
    exit(1);
}

static amqp_connection_state_t connect_local(void) {
    const char* port = getenv("AMQP_PORT");
    amqp_connection_state_t conn = amqp_new_connection();
    amqp_socket_t* sock = amqp_tcp_socket_new(conn);
    if (!sock || amqp_socket_open(sock, "127.0.0.1", port ? atoi(port) : 5672) != AMQP_STATUS_OK) {
        fprintf(stderr, "cannot connect to 127.0.0.1:%s\n", port ? port : "5672");
        exit(1);
    }
    check(amqp_login(conn, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "guest", "guest"), "login");
    amqp_channel_open(conn, 1);
    check(amqp_get_rpc_reply(conn), "channel.open");
    return conn;
}

static int fill(long n, const char* path, int stream) {
    FILE* f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return 1;
    }
    static char body[65536];
    size_t len = fread(body, 1, sizeof body, f);
    fclose(f);
    while (len > 0 && (body[len - 1] == '\n' || body[len - 1] == '\r'))
        len--;
    amqp_connection_state_t conn = connect_local();
    const char* name = stream ? BENCH_STREAM : BENCH_QUEUE;
    if (stream) {
        /* A stream cannot be purged: the last run's copies go with the stream itself. */
        amqp_queue_delete(conn, 1, amqp_cstring_bytes(name), 0, 0);
        check(amqp_get_rpc_reply(conn), "queue.delete");
        amqp_table_entry_t type = {amqp_cstring_bytes("x-queue-type"),
                                   {AMQP_FIELD_KIND_UTF8, {.bytes = amqp_cstring_bytes("stream")}}};
        amqp_table_t args = {1, &type};
        amqp_queue_declare(conn, 1, amqp_cstring_bytes(name), 0, 1, 0, 0, args);
        check(amqp_get_rpc_reply(conn), "queue.declare");
    } else {
        /* Durable: brokers of today refuse a queue that is neither durable nor exclusive. */
        amqp_queue_declare(conn, 1, amqp_cstring_bytes(name), 0, 1, 0, 0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn), "queue.declare");
        amqp_queue_purge(conn, 1, amqp_cstring_bytes(name));
        check(amqp_get_rpc_reply(conn), "queue.purge");
    }
    amqp_bytes_t payload = {len, body};
    for (long i = 0; i < n; i++) {
        if (amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(name), 0, 0, NULL,
                               payload) != AMQP_STATUS_OK) {
            fprintf(stderr, "publish failed\n");
            return 1;
        }
    }
    /* A stream counts no ready messages; the drain waits for any copy still being written. */
    for (int tries = 0; !stream && tries < 600; tries++) { /* at most 60 s */
        amqp_queue_declare_ok_t* ok = amqp_queue_declare(conn, 1, amqp_cstring_bytes(BENCH_QUEUE),
                                                         1, 0, 0, 0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn), "queue.declare passive");
        if (ok->message_count >= (uint32_t)n)
            break;
        usleep(100000);
    }
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return 0;
}

static int drain(long n, int stream) {
    long count = 0;
    amqp_connection_state_t conn = connect_local();
    amqp_basic_qos(conn, 1, 0, 10, 0);
    check(amqp_get_rpc_reply(conn), "basic.qos");
    amqp_table_entry_t from = {amqp_cstring_bytes("x-stream-offset"),
                               {AMQP_FIELD_KIND_UTF8, {.bytes = amqp_cstring_bytes("first")}}};
    amqp_table_t args = {1, &from};
    amqp_basic_consume(conn, 1, amqp_cstring_bytes(stream ? BENCH_STREAM : BENCH_QUEUE),
                       amqp_cstring_bytes("bench-bare"), 0, 0, 0, stream ? args : amqp_empty_table);
    check(amqp_get_rpc_reply(conn), "basic.consume");
    double c0 = cpu_s(), t0 = now_s(), deadline = t0 + 300;
    struct timeval idle = {5, 0};
    while (count < n && now_s() < deadline) {
        amqp_envelope_t env;
        amqp_maybe_release_buffers(conn);
        amqp_rpc_reply_t r = amqp_consume_message(conn, &env, &idle, 0);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            fprintf(stderr, "consume stopped after %ld\n", count);
            break;
        }
        if (amqp_basic_ack(conn, 1, env.delivery_tag, 0) != AMQP_STATUS_OK) {
            fprintf(stderr, "ack failed\n");
            break;
        }
        amqp_destroy_envelope(&env);
        count++;
    }
    double secs = now_s() - t0, cpu = cpu_s() - c0;
    printf("count=%ld secs=%.3f rate=%.0f/s cpu=%.3f\n", count, secs, count / secs, cpu);
    amqp_channel_close(conn, 1, AMQP_REPLY_SUCCESS);
    amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
    amqp_destroy_connection(conn);
    return count == n ? 0 : 1;
}

static int wait_empty(const char* queue) {
    amqp_connection_state_t conn = connect_local();
    const double give_up = now_s() + 600;
    while (now_s() < give_up) {
        amqp_queue_declare_ok_t* ok =
            amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue), 1, 0, 0, 0, amqp_empty_table);
        check(amqp_get_rpc_reply(conn), "queue.declare (passive)");
        if (ok->message_count == 0)
            return 0;
        usleep(10000);
    }
    fprintf(stderr, "queue %s never emptied\n", queue);
    return 1;
}

int main(int argc, char** argv) {
    if (argc >= 4 && strcmp(argv[1], "fill") == 0)
        return fill(atol(argv[2]), argv[3], 0);
    if (argc >= 3 && strcmp(argv[1], "drain") == 0)
        return drain(atol(argv[2]), 0);
    if (argc >= 4 && strcmp(argv[1], "fill-stream") == 0)
        return fill(atol(argv[2]), argv[3], 1);
    if (argc >= 3 && strcmp(argv[1], "drain-stream") == 0)
        return drain(atol(argv[2]), 1);
    if (argc >= 3 && strcmp(argv[1], "wait_empty") == 0)
        return wait_empty(argv[2]);
    fprintf(stderr,
            "usage: %s fill N FILE | drain N | fill-stream N FILE | drain-stream N | wait_empty "
            "QUEUE\n",
            argv[0]);
    return 2;
}
