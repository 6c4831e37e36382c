/*
 * portico-serve: serves a folder over HTTP and, optionally, HTTPS.
 *
 * main parses the command line, creates the servers (creation is where binding and the TLS
 * set-up can fail, so every failure is reported before anything runs), starts one thread per
 * server for http_server_run, and then waits for SIGINT/SIGTERM with sigwait.  Signals are
 * blocked in every thread, so no signal handler ever runs and the library is only called from
 * ordinary thread context: the stop is an http_server_stop from this thread.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_server.h"
#include "platform.h"

#ifndef PORTICO_SERVE_VERSION
#define PORTICO_SERVE_VERSION "dev"
#endif

#define EXIT_USAGE 2
/* Room for bursts of connects (the kernel caps it at net.core.somaxconn). */
#define LISTEN_BACKLOG 511
/* Descriptors kept out of the connection cap: listeners, the log, certificate files. */
#define FD_MARGIN 64
/* HTTP_OPT_HTTP2's bits: h2 offered in ALPN, h2c with prior knowledge. */
#define HTTP2_BITS_TLS 1u
#define HTTP2_BITS_PLAIN 2u

typedef struct options {
  const char* dir;
  const char* addr;
  uint16_t port_first, port_last;
  uint16_t tls_port_first, tls_port_last;
  const char* tls_cert;
  const char* tls_key;
  int tls_self_signed;
  int32_t keepalive_ms;
  int32_t log_level;
  int quiet;
  int dotfiles;
  long max_age; /* -1: "no-cache" (revalidate every time) */
  int log_combined;
  /* Server limits (library options 16-21); max_clients -1: derived from the descriptor limit. */
  uint32_t head_timeout_ms, handshake_timeout_ms, body_timeout_ms, send_timeout_ms, max_head_bytes;
  int64_t max_clients;
  int no_error_responses; /* refused requests closed without an answer (library option 22 off) */
  long loops;             /* event loops per server; 0: one per processor the process may use */
  int no_http2;           /* HTTP/1.x only: no h2 in ALPN, no h2c prior knowledge */
} options;

static const char usage_text[] = "usage: portico-serve [options] [DIR]\n";

static void print_help(void) {
  printf("%s", usage_text);
  printf(
      "\n"
      "Serves the files below DIR (default: the current folder) over HTTP, and over HTTPS\n"
      "when a certificate is given.  GET and HEAD only.  Files carry their media type,\n"
      "Last-Modified and ETag; conditional requests get 304, one byte range gets 206 (a\n"
      "list of ranges gets the whole file).  A folder shows its index.html, else an HTML\n"
      "index.  Paths never leave DIR (no \"..\", no symbolic link out of it).\n"
      "\n"
      "  --addr ADDR           IPv4 or IPv6 address to listen on (default 127.0.0.1;\n"
      "                        0.0.0.0 for all IPv4, :: for all IPv4 and IPv6, ::1)\n"
      "  --port P|P1-P2        HTTP port, or a range whose first free port is used\n"
      "                        (default 8080-8089)\n"
      "  --tls-port P|P1-P2    HTTPS port or range (default 8443-8452); HTTPS runs only with\n"
      "                        --tls-cert/--tls-key or --tls-self-signed\n"
      "  --tls-cert FILE       PEM certificate file: the server's certificate first, then any\n"
      "                        intermediate certificates\n"
      "  --tls-key FILE        PEM private key of that certificate\n"
      "  --tls-self-signed     make a throw-away certificate for localhost in memory and print\n"
      "                        its SHA-256 fingerprint (clients must skip verification)\n"
      "  --keepalive-ms MS     idle time a connection is kept open between requests\n"
      "                        (default 5000; 0 closes after every response)\n"
      "  --dotfiles            list and serve names beginning with \".\" (default: 404)\n"
      "  --max-age N           let clients cache files for N seconds without asking\n"
      "                        (default: \"Cache-Control: no-cache\", revalidate each use)\n"
      "  --log-format F        access log format: \"portico\" (default) or \"combined\"\n"
      "                        (the combined format of web servers and log analysers)\n"
      "  --head-timeout-ms MS  time for a request head, from the connect (after the TLS\n"
      "                        handshake) or the end of the previous response (default 10000)\n"
      "  --handshake-timeout-ms MS  time for the TLS handshake (default 10000)\n"
      "  --body-timeout-ms MS  longest pause within a request body (default 30000)\n"
      "  --send-timeout-ms MS  longest time a write to a client that reads nothing may\n"
      "                        stall (default 30000)\n"
      "  --max-clients N       connections per server; more are closed at once (default: the\n"
      "                        open-file limit less 64, halved for the file each connection\n"
      "                        may hold, shared by the HTTP and HTTPS servers)\n"
      "  --max-head-bytes N    longest request head (default 32768)\n"
      "                        A value of 0 turns any of these limits off.\n"
      "  --no-error-responses  close a request the server refuses (malformed, too long, an\n"
      "                        unknown version) without an answer; by default it is answered\n"
      "                        400, 414, 431, 501 or 505 first\n"
      "  --loops N             event loops per server, each on a thread of its own (default:\n"
      "                        the number of processors this process may run on)\n"
      "  --no-http2            HTTP/1.x only; by default HTTPS offers HTTP/2 (ALPN \"h2\")\n"
      "                        and HTTP takes HTTP/2 with prior knowledge (h2c)\n"
      "  --log-level N         library messages up to level N on stderr: 0 errors,\n"
      "                        1 warnings (default), 2 information, 3 debug; -1 none\n"
      "  -q, --quiet           no access log, library errors only\n"
      "  -h, --help            this text\n"
      "  --version             the version\n"
      "\n"
      "Each response writes one access-log line to stdout: peer, request line, status, body\n"
      "bytes sent, milliseconds (or the combined format).  Responses carry Date.\n"
      "SIGINT or SIGTERM stops the server; the exit status is 0.\n"
      "UV_THREADPOOL_SIZE, when unset, is set to the number of cores (at least 4): file reads\n"
      "and TLS work run on that pool.\n");
}

static void usage_error(const char* fmt, const char* arg) {
  if (fmt != NULL) {
    fprintf(stderr, "portico-serve: ");
    fprintf(stderr, fmt, arg);
    fprintf(stderr, "\n");
  }
  fprintf(stderr, "%sTry 'portico-serve --help'.\n", usage_text);
  exit(EXIT_USAGE);
}

static int parse_long(const char* s, long min, long max, long* out) {
  char* end = NULL;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (s[0] == '\0' || *end != '\0' || errno != 0 || v < min || v > max) return -1;
  *out = v;
  return 0;
}

/* "P" or "P1-P2" with 1 <= P1 <= P2 <= 65535.  Port 0 is refused: the URL could not be told. */
static int parse_ports(const char* s, uint16_t* first, uint16_t* last) {
  char buf[32];
  if (strlen(s) >= sizeof(buf)) return -1;
  strcpy(buf, s);
  char* dash = strchr(buf, '-');
  long a, b;
  if (dash != NULL) *dash = '\0';
  if (parse_long(buf, 1, 65535, &a) != 0) return -1;
  b = a;
  if (dash != NULL && parse_long(dash + 1, 1, 65535, &b) != 0) return -1;
  if (b < a) return -1;
  *first = (uint16_t)a;
  *last = (uint16_t)b;
  return 0;
}

/* Dotted IPv4 text, or an IPv6 literal with an optional "%zone" (the library's own reading). */
static int is_ip_literal(const char* text) {
  unsigned char ip[16];
  if (inet_pton(AF_INET, text, ip) == 1) return 1;
  char bare[INET6_ADDRSTRLEN];
  size_t len = strcspn(text, "%");
  if (len >= sizeof(bare)) return 0;
  memcpy(bare, text, len);
  bare[len] = '\0';
  return inet_pton(AF_INET6, bare, ip) == 1;
}

/* The host part of a URL: an IPv6 address goes in brackets, its "%" as "%25". */
static void url_host(const char* addr, char* out, size_t size) {
  if (strchr(addr, ':') == NULL) {
    snprintf(out, size, "%s", addr);
    return;
  }
  size_t len = strcspn(addr, "%");
  if (addr[len] == '%')
    snprintf(out, size, "[%.*s%%25%s]", (int)len, addr, addr + len + 1);
  else
    snprintf(out, size, "[%s]", addr);
}

static void parse_options(int argc, char** argv, options* o) {
  enum {
    OPT_ADDR = 256,
    OPT_PORT,
    OPT_TLS_PORT,
    OPT_TLS_CERT,
    OPT_TLS_KEY,
    OPT_TLS_SELF,
    OPT_KEEPALIVE,
    OPT_LOG_LEVEL,
    OPT_VERSION,
    OPT_DOTFILES,
    OPT_MAX_AGE,
    OPT_LOG_FORMAT,
    OPT_HEAD_TIMEOUT,
    OPT_HANDSHAKE_TIMEOUT,
    OPT_BODY_TIMEOUT,
    OPT_SEND_TIMEOUT,
    OPT_MAX_CLIENTS,
    OPT_MAX_HEAD,
    OPT_NO_ERROR_RESPONSES,
    OPT_LOOPS,
    OPT_NO_HTTP2
  };
  static const struct option longs[] = {
      {"addr", required_argument, NULL, OPT_ADDR},
      {"port", required_argument, NULL, OPT_PORT},
      {"tls-port", required_argument, NULL, OPT_TLS_PORT},
      {"tls-cert", required_argument, NULL, OPT_TLS_CERT},
      {"tls-key", required_argument, NULL, OPT_TLS_KEY},
      {"tls-self-signed", no_argument, NULL, OPT_TLS_SELF},
      {"keepalive-ms", required_argument, NULL, OPT_KEEPALIVE},
      {"log-level", required_argument, NULL, OPT_LOG_LEVEL},
      {"dotfiles", no_argument, NULL, OPT_DOTFILES},
      {"max-age", required_argument, NULL, OPT_MAX_AGE},
      {"log-format", required_argument, NULL, OPT_LOG_FORMAT},
      {"head-timeout-ms", required_argument, NULL, OPT_HEAD_TIMEOUT},
      {"handshake-timeout-ms", required_argument, NULL, OPT_HANDSHAKE_TIMEOUT},
      {"body-timeout-ms", required_argument, NULL, OPT_BODY_TIMEOUT},
      {"send-timeout-ms", required_argument, NULL, OPT_SEND_TIMEOUT},
      {"max-clients", required_argument, NULL, OPT_MAX_CLIENTS},
      {"max-head-bytes", required_argument, NULL, OPT_MAX_HEAD},
      {"no-error-responses", no_argument, NULL, OPT_NO_ERROR_RESPONSES},
      {"loops", required_argument, NULL, OPT_LOOPS},
      {"no-http2", no_argument, NULL, OPT_NO_HTTP2},
      {"quiet", no_argument, NULL, 'q'},
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, OPT_VERSION},
      {NULL, 0, NULL, 0},
  };
  int log_level_given = 0;
  long v;
  int c;
  while ((c = getopt_long(argc, argv, "qh", longs, NULL)) != -1) {
    switch (c) {
      case OPT_ADDR: o->addr = optarg; break;
      case OPT_PORT:
        if (parse_ports(optarg, &o->port_first, &o->port_last) != 0) usage_error("bad --port '%s'", optarg);
        break;
      case OPT_TLS_PORT:
        if (parse_ports(optarg, &o->tls_port_first, &o->tls_port_last) != 0)
          usage_error("bad --tls-port '%s'", optarg);
        break;
      case OPT_TLS_CERT: o->tls_cert = optarg; break;
      case OPT_TLS_KEY: o->tls_key = optarg; break;
      case OPT_TLS_SELF: o->tls_self_signed = 1; break;
      case OPT_KEEPALIVE:
        if (parse_long(optarg, 0, INT32_MAX, &v) != 0) usage_error("bad --keepalive-ms '%s'", optarg);
        o->keepalive_ms = (int32_t)v;
        break;
      case OPT_LOG_LEVEL:
        if (parse_long(optarg, -1, 9, &v) != 0) usage_error("bad --log-level '%s'", optarg);
        o->log_level = (int32_t)v;
        log_level_given = 1;
        break;
      case OPT_DOTFILES: o->dotfiles = 1; break;
      case OPT_MAX_AGE:
        if (parse_long(optarg, 0, INT32_MAX, &v) != 0) usage_error("bad --max-age '%s'", optarg);
        o->max_age = v;
        break;
      case OPT_LOG_FORMAT:
        if (strcmp(optarg, "combined") == 0)
          o->log_combined = 1;
        else if (strcmp(optarg, "portico") == 0)
          o->log_combined = 0;
        else
          usage_error("bad --log-format '%s' (portico or combined)", optarg);
        break;
      case OPT_HEAD_TIMEOUT:
      case OPT_HANDSHAKE_TIMEOUT:
      case OPT_BODY_TIMEOUT:
      case OPT_SEND_TIMEOUT:
      case OPT_MAX_CLIENTS:
      case OPT_MAX_HEAD: {
        uint32_t* limits[] = {
            &o->head_timeout_ms, &o->handshake_timeout_ms, &o->body_timeout_ms, &o->send_timeout_ms, NULL,
            &o->max_head_bytes};
        if (parse_long(optarg, 0, INT32_MAX, &v) != 0) {
          const char* name = "";
          for (const struct option* l = longs; l->name != NULL; l++)
            if (l->val == c) name = l->name;
          char flag[64];
          snprintf(flag, sizeof(flag), "bad --%s '%%s'", name);
          usage_error(flag, optarg);
        }
        if (c == OPT_MAX_CLIENTS)
          o->max_clients = v;
        else
          *limits[c - OPT_HEAD_TIMEOUT] = (uint32_t)v;
        break;
      }
      case OPT_NO_ERROR_RESPONSES: o->no_error_responses = 1; break;
      case OPT_NO_HTTP2: o->no_http2 = 1; break;
      case OPT_LOOPS:
        if (parse_long(optarg, 1, 1024, &v) != 0) usage_error("bad --loops '%s'", optarg);
        o->loops = v;
        break;
      case 'q': o->quiet = 1; break;
      case 'h': print_help(); exit(0);
      case OPT_VERSION: printf("portico-serve %s\n", PORTICO_SERVE_VERSION); exit(0);
      default: usage_error(NULL, NULL); /* getopt_long has said what was wrong */
    }
  }
  if (optind < argc) o->dir = argv[optind++];
  if (optind < argc) usage_error("unexpected argument '%s'", argv[optind]);
  if ((o->tls_cert != NULL) != (o->tls_key != NULL)) usage_error("%s", "--tls-cert and --tls-key go together");
  if (o->tls_self_signed && o->tls_cert != NULL)
    usage_error("%s", "--tls-self-signed and --tls-cert exclude each other");
  if (!is_ip_literal(o->addr))
    usage_error("--addr needs a dotted IPv4 address or an IPv6 address (no brackets), not '%s'", o->addr);
  if (o->quiet && !log_level_given) o->log_level = 0;
}

static int32_t log_threshold;

/* The library reports a peer that ends its connection as a failed receive, and that line's
 * level is part of its interface: an error, like a receive that really failed, so no threshold
 * can tell the two apart.  To a file server a peer's end is the normal end of a connection, so
 * this one place (every line passes through it) matches the line's fixed text and makes it
 * debug. */
static int32_t host_level(int32_t level, const char* msg) {
  static const char* const peer_ended[] = {"_on_recv_result, result=0, nread=0",
                                           "_on_recv_result, result=-4095, nread=", /* UV_EOF */
                                           "_on_recv_result, result=-104, nread=",  /* ECONNRESET */
                                           /* An HTTP/2 client that resets the connection once done. */
                                           "_tcp_recv_recv_result, fail, nread=-104,"};
  for (size_t i = 0; i < sizeof(peer_ended) / sizeof(peer_ended[0]); i++) {
    if (strncmp(msg, peer_ended[i], strlen(peer_ended[i])) == 0) return 3;
  }
  return level;
}

/* May run on several loop threads at once; one locked write per line keeps lines whole. */
static void log_hook(int32_t level, const char* msg) {
  static const char* const names[] = {"error", "warning", "info", "debug"};
  level = host_level(level, msg);
  if (level > log_threshold) return;
  flockfile(stderr);
  fprintf(stderr, "portico[%s] %s\n", level >= 0 && level <= 3 ? names[level] : "host", msg);
  funlockfile(stderr);
}

/* libuv sizes its pool once, at first use, from the environment; file reads and TLS steps of
 * every server share it, so more cores deserve more threads. */
static void size_thread_pool(void) {
  if (getenv("UV_THREADPOOL_SIZE") != NULL) return;
  long cores = serve_cpu_count();
  if (cores < 4) cores = 4;
  if (cores > 128) cores = 128;
  char value[16];
  snprintf(value, sizeof(value), "%ld", cores);
  setenv("UV_THREADPOOL_SIZE", value, 0);
}

/* What a public file server needs from the library's file responses: media types, validators
 * with conditional answers, and Date.  Set before the server runs. */
static void configure_server(http_server* server) {
  uint32_t on = 1;
  http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_MIME_TYPES, NULL, 0);
  http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_FILE_VALIDATORS, &on, sizeof(on));
  http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_DATE, &on, sizeof(on));
}

static void* server_thread(void* arg) {
  serve_server* srv = arg;
  srv->run_result = serve_run(srv);
  /* The server pointer is dead now.  A run that ended without our stop must wake main. */
  __atomic_store_n(&srv->ended, 1, __ATOMIC_RELEASE);
  serve_wake_main();
  return NULL;
}

/* Each connection may hold a socket and an open file; what the process may open, less a margin,
 * is shared by the servers, so that a flood of connects is refused before descriptors run out. */
static uint32_t default_max_clients(int servers) {
  uint64_t limit = serve_descriptor_limit();
  if (limit == 0) return 0;
  if (limit <= 2 * FD_MARGIN) return 16;
  uint64_t per_server = (limit - FD_MARGIN) / 2 / (uint64_t)servers;
  return per_server > INT32_MAX ? INT32_MAX : (uint32_t)per_server;
}

/* HTTP/2 where a client can ask for it: "h2" in the TLS handshake's ALPN, the h2c preface on a
 * plain connection.  A library built without HTTP/2 refuses the option (and logs it); the server
 * then speaks HTTP/1.x only, which is what the banner says. */
static int set_http2(serve_server* srv, const options* o) {
  uint32_t bits = o->no_http2 ? 0u : strcmp(srv->scheme, "https") == 0 ? HTTP2_BITS_TLS : HTTP2_BITS_PLAIN;
  if (bits == 0) return 0;
  return http_set_opt(HTTP_OPT_LEVEL_SERVER, srv->server, HTTP_OPT_HTTP2, &bits, sizeof(bits)) == 0;
}

static void set_limits(http_server* server, const options* o, uint32_t max_clients) {
  const struct {
    int32_t option;
    uint32_t value;
  } limits[] = {{HTTP_OPT_HEAD_TIMEOUT_MS, o->head_timeout_ms},
                {HTTP_OPT_HANDSHAKE_TIMEOUT_MS, o->handshake_timeout_ms},
                {HTTP_OPT_BODY_TIMEOUT_MS, o->body_timeout_ms},
                {HTTP_OPT_SEND_TIMEOUT_MS, o->send_timeout_ms},
                {HTTP_OPT_MAX_CLIENTS, max_clients},
                {HTTP_OPT_MAX_HEAD_BYTES, o->max_head_bytes},
                {HTTP_OPT_ERROR_RESPONSES, o->no_error_responses ? 0u : 1u}};
  for (size_t i = 0; i < sizeof(limits) / sizeof(limits[0]); i++) {
    uint32_t value = limits[i].value;
    http_set_opt(HTTP_OPT_LEVEL_SERVER, server, limits[i].option, &value, sizeof(value));
  }
}

/* A server that was created but will never run: a stop before the run frees it. */
static void discard_server(http_server* server) {
  http_server_stop(server);
  http_server_run(server, NULL);
}

int main(int argc, char** argv) {
  size_thread_pool(); /* before anything can touch libuv */
  setvbuf(stdout, NULL, _IOLBF, 0);

  options o = {.addr = "127.0.0.1",
               .port_first = 8080,
               .port_last = 8089,
               .tls_port_first = 8443,
               .tls_port_last = 8452,
               .keepalive_ms = 5000,
               .log_level = 1,
               .max_age = -1,
               .head_timeout_ms = 10000,
               .handshake_timeout_ms = 10000,
               .body_timeout_ms = 30000,
               .send_timeout_ms = 30000,
               .max_head_bytes = 32768,
               .max_clients = -1};
  parse_options(argc, argv, &o);

  char root[PATH_MAX];
  const char* dir = o.dir ? o.dir : ".";
  struct stat st;
  if (realpath(dir, root) == NULL || stat(root, &st) != 0) {
    fprintf(stderr, "portico-serve: %s: %s\n", dir, strerror(errno));
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) {
    fprintf(stderr, "portico-serve: %s is not a folder\n", dir);
    return 1;
  }
  /* Every file goes with its caching rule and with nosniff: the type by extension is meant, a
   * browser must not guess another one from the bytes. */
  char cache_control[96];
  if (o.max_age < 0)
    snprintf(cache_control, sizeof(cache_control), "Cache-Control: no-cache\r\n%s", NOSNIFF_LINE);
  else
    snprintf(cache_control, sizeof(cache_control), "Cache-Control: max-age=%ld\r\n%s", o.max_age, NOSNIFF_LINE);
  serve_config config = {.root = root,
                         .root_len = strlen(root),
                         .keepalive_ms = o.keepalive_ms,
                         .access_log = !o.quiet,
                         .log_combined = o.log_combined,
                         .dotfiles = o.dotfiles,
                         .cache_control = cache_control};

  log_threshold = o.log_level;
  http_log_level(o.log_level);
  http_hook_log(log_hook);

  /* Blocked here, before any thread exists, so every thread (the library's too) inherits it. */
  serve_stop_setup();

  serve_server servers[2];
  memset(servers, 0, sizeof(servers));
  int count = 0;

  serve_server* http = &servers[count++];
  http->scheme = "http";
  http->config = &config;
  http->server = http_server_init(o.addr, o.port_first, o.port_last, LISTEN_BACKLOG, &http->port);
  if (http->server == NULL) {
    fprintf(stderr, "portico-serve: cannot listen on %s, ports %u-%u\n", o.addr, o.port_first, o.port_last);
    return 1;
  }
  configure_server(http->server);

  char fingerprint[sizeof(((tls_material*)0)->fingerprint)] = "";
  if (o.tls_cert != NULL || o.tls_self_signed) {
    tls_material tls;
    int ok = o.tls_self_signed ? tls_make_self_signed(o.addr, &tls) : tls_load_files(o.tls_cert, o.tls_key, &tls);
    serve_server* https = &servers[count];
    https->scheme = "https";
    https->config = &config;
    if (ok == 0) {
      /* The PEM texts are read during the call only. */
      https->server = https_server_init_cert_chain(o.addr, o.tls_port_first, o.tls_port_last, LISTEN_BACKLOG,
                                                   tls.certs, tls.cert_count, tls.key_text, tls.key_len,
                                                   &https->port);
      memcpy(fingerprint, tls.fingerprint, sizeof(fingerprint));
      if (https->server != NULL) configure_server(https->server);
      tls_material_free(&tls);
    }
    if (https->server == NULL) {
      if (ok == 0)
        fprintf(stderr, "portico-serve: cannot serve HTTPS on %s, ports %u-%u (certificate, key or port)\n", o.addr,
                o.tls_port_first, o.tls_port_last);
      discard_server(http->server);
      return 1;
    }
    count++;
  }

  uint32_t max_clients = o.max_clients >= 0 ? (uint32_t)o.max_clients : default_max_clients(count);
  for (int i = 0; i < count; i++) set_limits(servers[i].server, &o, max_clients);
  int h2_plain = set_http2(&servers[0], &o);
  int h2_tls = count == 2 && set_http2(&servers[1], &o);
  /* Every loop serves its connections on a thread of its own; the handler is thread-safe. */
  uint32_t loops = (uint32_t)(o.loops > 0 ? o.loops : serve_cpu_count());
  for (int i = 0; i < count; i++)
    http_set_opt(HTTP_OPT_LEVEL_SERVER, servers[i].server, HTTP_OPT_LOOPS, &loops, sizeof(loops));

  printf("portico-serve %s serving %s\n", PORTICO_SERVE_VERSION, root);
  char host[INET6_ADDRSTRLEN + 64];
  url_host(o.addr, host, sizeof(host));
  for (int i = 0; i < count; i++) printf("  %s://%s:%u/\n", servers[i].scheme, host, servers[i].port);
  if (fingerprint[0] != '\0') printf("  TLS certificate SHA-256 fingerprint: %s\n", fingerprint);
  printf(
      "  limits: head %u ms, handshake %u ms, body %u ms, send %u ms, %u clients per server, "
      "head %u bytes (0: off)\n",
      o.head_timeout_ms, o.handshake_timeout_ms, o.body_timeout_ms, o.send_timeout_ms, max_clients,
      o.max_head_bytes);
  printf("  loops: %u per server\n", loops);
  printf("  HTTP/2: %s%s%s\n", h2_plain ? "h2c with prior knowledge" : "", h2_plain && h2_tls ? ", " : "",
         h2_tls      ? "h2 over HTTPS (ALPN)"
         : !h2_plain ? "off"
                     : "");
  printf("Press Ctrl-C to stop.\n");

  pthread_t threads[2];
  int started = 0;
  for (int i = 0; i < count; i++) {
    if (pthread_create(&threads[i], NULL, server_thread, &servers[i]) != 0) {
      fprintf(stderr, "portico-serve: cannot start a thread\n");
      for (int j = i; j < count; j++) discard_server(servers[j].server);
      break;
    }
    started++;
  }

  int exit_code = started == count ? 0 : 1;
  if (started == count) {
    for (;;) {
      if (serve_wait_stop()) break;
      /* The wake-up comes from a server thread whose run ended without a stop: give up. */
      int any_ended = 0;
      for (int i = 0; i < count; i++) any_ended |= __atomic_load_n(&servers[i].ended, __ATOMIC_ACQUIRE);
      if (any_ended) {
        fprintf(stderr, "portico-serve: a server stopped unexpectedly\n");
        exit_code = 1;
        break;
      }
    }
  }
  /* Only this thread stops servers, and a server's run ends only after its stop, so a server
   * that has not ended is still alive here. */
  for (int i = 0; i < started; i++) {
    if (!__atomic_load_n(&servers[i].ended, __ATOMIC_ACQUIRE)) http_server_stop(servers[i].server);
  }
  for (int i = 0; i < started; i++) pthread_join(threads[i], NULL);
  fflush(stdout);
  return exit_code;
}
