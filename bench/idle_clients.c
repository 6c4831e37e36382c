/*
 * bench-idle-clients: opens COUNT keep-alive connections to 127.0.0.1:PORT, makes one
 * GET /hello on each, and then holds them all idle.
 *
 *   bench-idle-clients PORT COUNT [tls|h2]
 *
 * tls: HTTPS; h2: HTTP/2 over plain TCP with prior knowledge (one stream, then the connection is
 * held open with its settings acknowledged, as a browser leaves an idle HTTP/2 connection).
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
#include <stdint.h>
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

static int read_exact(int fd, unsigned char* buf, size_t len) {
  while (len > 0) {
    ssize_t n = read(fd, buf, len);
    if (n <= 0) return -1;
    buf += n;
    len -= (size_t)n;
  }
  return 0;
}

/* The client preface, empty SETTINGS and GET /hello on stream 1 (HPACK: :method GET, :scheme
 * http, :path and :authority as literals with indexed names), then frames until stream 1 ends.
 * The server's SETTINGS are acknowledged, so that it holds no unanswered state for us. */
static int h2_exchange(int fd) {
  static const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  static const unsigned char block[] = {0x82, 0x86, 0x44, 6,   '/', 'h', 'e', 'l', 'l', 'o', 0x41,
                                        9,    '1',  '2',  '7', '.', '0', '.', '0', '.', '1'};
  unsigned char out[128];
  size_t n = sizeof preface - 1;
  memcpy(out, preface, n);
  static const unsigned char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  memcpy(out + n, settings, 9);
  n += 9;
  unsigned char headers[9] = {0, 0, sizeof block, 1, 0x05, 0, 0, 0, 1}; /* END_STREAM | END_HEADERS */
  memcpy(out + n, headers, 9);
  n += 9;
  memcpy(out + n, block, sizeof block);
  n += sizeof block;
  if (write(fd, out, n) != (ssize_t)n) return -1;
  for (;;) {
    unsigned char head[9], payload[16384];
    if (read_exact(fd, head, 9) != 0) return -1;
    size_t len = (size_t)head[0] << 16 | (size_t)head[1] << 8 | head[2];
    uint32_t stream = ((uint32_t)head[5] & 0x7f) << 24 | (uint32_t)head[6] << 16 | (uint32_t)head[7] << 8 | head[8];
    if (len > sizeof payload || read_exact(fd, payload, len) != 0) return -1;
    uint8_t type = head[3], flags = head[4];
    if (type == 4 && !(flags & 1)) {
      static const unsigned char ack[9] = {0, 0, 0, 4, 1, 0, 0, 0, 0};
      if (write(fd, ack, 9) != 9) return -1;
    } else if (type == 7 || (type == 3 && stream == 1)) {
      return -1; /* GOAWAY, or the stream reset */
    } else if ((type == 0 || type == 1) && stream == 1 && (flags & 1)) {
      return 0;
    }
  }
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT COUNT [tls|h2]\n", argv[0]);
    return 2;
  }
  int port = atoi(argv[1]), count = atoi(argv[2]);
  int tls = argc > 3 && strcmp(argv[3], "tls") == 0;
  int h2 = argc > 3 && strcmp(argv[3], "h2") == 0;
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
    if (h2 ? h2_exchange(c->fd) != 0
           : conn_write(c, request, (int)sizeof request - 1) <= 0 || read_response(c) != 0) {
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
