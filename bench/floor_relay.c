/* A bare relay between one TCP client and a tty, for the bench only: the least work a relay
 * that moves at most CHUNK bytes per call can do, as a floor to read ttyhub's figures against.
 *
 *   floor_relay PORT TTY CHUNK SILENT_MS
 *
 * Listens on 127.0.0.1:PORT, serves one connection and exits when it ends. Client to device:
 * poll the socket, recv up to CHUNK bytes, write them to the tty. Device to client: read up to
 * CHUNK bytes without waiting, send them; when nothing is there, poll the tty for at most
 * SILENT_MS milliseconds (a read on a silent line that ends after SILENT_MS, as ttyhub's do). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

static int sock = -1, dev = -1;
static size_t chunk = 1024;
static int silent_ms = 50;

static int write_all(int fd, const char* p, size_t n, int is_sock) {
    while (n > 0) {
        ssize_t k = is_sock ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
        if (k > 0) {
            p += k;
            n -= (size_t)k;
        } else if (k < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd w = {fd, POLLOUT, 0};
            poll(&w, 1, -1);
        } else {
            return -1;
        }
    }
    return 0;
}

static void* net_to_dev(void* arg) {
    (void)arg;
    char* buf = malloc(chunk);
    for (;;) {
        struct pollfd r = {sock, POLLIN, 0};
        poll(&r, 1, -1);
        ssize_t n = recv(sock, buf, chunk, 0);
        if (n <= 0 && !(n < 0 && errno == EINTR)) exit(0);
        if (n > 0) write_all(dev, buf, (size_t)n, 0);
    }
    return NULL;
}

static void* dev_to_net(void* arg) {
    (void)arg;
    char* buf = malloc(chunk);
    for (;;) {
        ssize_t n = read(dev, buf, chunk);
        if (n > 0) {
            if (write_all(sock, buf, (size_t)n, 1) != 0) exit(0);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            struct pollfd r = {dev, POLLIN, 0};
            poll(&r, 1, silent_ms);
        } else {
            exit(1);
        }
    }
    return NULL;
}

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s PORT TTY CHUNK SILENT_MS\n", argv[0]);
        return 2;
    }
    chunk = (size_t)atoi(argv[3]);
    silent_ms = atoi(argv[4]);
    int l = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[1]));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 1) != 0) {
        perror("listen");
        return 1;
    }
    sock = accept(l, NULL, NULL);
    close(l);
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    dev = open(argv[2], O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (sock < 0 || dev < 0) {
        perror("open");
        return 1;
    }
    struct termios t;
    tcgetattr(dev, &t);
    cfmakeraw(&t);
    tcsetattr(dev, TCSANOW, &t);
    pthread_t a1, a2;
    pthread_create(&a1, NULL, net_to_dev, NULL);
    pthread_create(&a2, NULL, dev_to_net, NULL);
    pthread_join(a1, NULL);
    return 0;
}
