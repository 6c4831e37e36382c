/*
 * bench-idle-clients: opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one
 * GET /hello on each, and then holds them all idle.
 *
 *   bench-idle-clients PORT COUNT [tls]
 *
 * Prints "ready COUNT" once every connection has had its answer, then waits until standard input
 * closes (at most 120 s) and closes them.  scripts/bench.sh reads the server's resident memory
 * before and while the connections are held.
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

typedef struct conn {
  int fd;
  SSL* ssl;
} conn;

static int conn_write(conn* c, const char* data, int len) {
  return c->ssl ? SSL_write(c->ssl, data, len) : (int)write(c->fd, data, (size_t)len);
}

static int conn_read(conn* c, char* buf, int cap) {
  return c->ssl ? SSL_read(c->ssl, buf, cap) : (int)read(c->fd, buf, (size_t)cap);
}

/* Reads one response: the head, then as many body bytes as its Content-Length says. */
static int read_response(conn* c) {
  char buf[8192];
  int have = 0;
  for (;;) {
    int n = conn_read(c, buf + have, (int)sizeof buf - 1 - have);
    if (n <= 0) return -1;
    have += n;
    buf[have] = 0;
    char* end = strstr(buf, "\r\n\r\n");
    if (!end) {
      if (have >= (int)sizeof buf - 1) return -1;
      continue;
    }
    if (strncmp(buf, "HTTP/1.", 7) != 0 || strncmp(buf + 8, " 200", 4) != 0) return -1;
    long body = 0;
    for (char* p = buf; p && p < end; p = strchr(p, '\n')) {
      if (*p == '\n') p++;
      if (strncasecmp(p, "content-length:", 15) == 0) body = strtol(p + 15, NULL, 10);
    }
    long got = have - (long)(end + 4 - buf);
    while (got < body) {
      n = conn_read(c, buf, (int)sizeof buf);
      if (n <= 0) return -1;
      got += n;
    }
    return 0;
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT COUNT [tls]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]);
  int tls = argc > 3 && strcmp(argv[3], "tls") == 0;
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);

  SSL_CTX* ctx = tls ? SSL_CTX_new(TLS_client_method()) : NULL;
  conn* conns = calloc((size_t)count, sizeof *conns);
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  static const char request[] = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

  for (int i = 0; i < count; i++) {
    conn* c = &conns[i];
    c->fd = socket(AF_INET, SOCK_STREAM, 0);
    if (c->fd < 0 || connect(c->fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
      fprintf(stderr, "connection %d: connect failed\n", i);
      return 1;
    }
    if (ctx) {
      c->ssl = SSL_new(ctx);
      SSL_set_fd(c->ssl, c->fd);
      if (SSL_connect(c->ssl) != 1) {
        fprintf(stderr, "connection %d: handshake failed\n", i);
        return 1;
      }
    }
    if (conn_write(c, request, (int)sizeof request - 1) <= 0 || read_response(c) != 0) {
      fprintf(stderr, "connection %d: no answer\n", i);
      return 1;
    }
  }
  printf("ready %d\n", count);
  fflush(stdout);

  struct pollfd in = {STDIN_FILENO, POLLIN, 0};
  char scratch[256];
  for (int waited = 0; waited < 120; waited++) {
    if (poll(&in, 1, 1000) > 0 && read(STDIN_FILENO, scratch, sizeof scratch) <= 0) break;
  }
  for (int i = 0; i < count; i++) {
    if (conns[i].ssl) SSL_free(conns[i].ssl);
    close(conns[i].fd);
  }
  free(conns);
  if (ctx) SSL_CTX_free(ctx);
  return 0;
}
