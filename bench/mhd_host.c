/*
 * bench-mhd: the benchmark endpoints served with libmicrohttpd in its epoll internal-thread mode.
 *
 *   bench-mhd PORT ROOT [CERT KEY]
 *
 * Same endpoints as bench-portico.  The two fixed answers are made once and queued for every
 * request, as the library's documentation recommends; files go out through
 * MHD_create_response_from_fd (sendfile on plain connections).  With CERT and KEY the daemon
 * speaks HTTPS (GnuTLS, as Debian builds it).
 */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <microhttpd.h>

#include "host_common.h"

static const char* g_root;
static struct MHD_Response* g_hello;
static struct MHD_Response* g_empty;
static struct MHD_Response* g_not_found;

static enum MHD_Result queue_file(struct MHD_Connection* conn, const char* name) {
  char path[4096];
  if (!host_file_path(path, sizeof path, g_root, name)) return MHD_queue_response(conn, 404, g_not_found);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return MHD_queue_response(conn, 404, g_not_found);
  }
  /* The response owns the descriptor and closes it when destroyed. */
  struct MHD_Response* rsp = MHD_create_response_from_fd((uint64_t)st.st_size, fd);
  MHD_add_response_header(rsp, "Content-Type", "application/octet-stream");
  enum MHD_Result ret = MHD_queue_response(conn, 200, rsp);
  MHD_destroy_response(rsp);
  return ret;
}

static enum MHD_Result on_request(void* cls, struct MHD_Connection* conn, const char* url, const char* method,
                                  const char* version, const char* upload_data, size_t* upload_size,
                                  void** con_cls) {
  (void)cls;
  (void)method;
  (void)version;
  (void)upload_data;
  /* The first call only announces the request; answering before the request has been read in
   * full makes the daemon close the connection after the answer. */
  static int seen;
  if (*con_cls == NULL) {
    *con_cls = &seen;
    return MHD_YES;
  }
  if (*upload_size != 0) {
    *upload_size = 0; /* bodies are not part of the benchmark: drop them */
    return MHD_YES;
  }
  if (strcmp(url, "/hello") == 0) return MHD_queue_response(conn, 200, g_hello);
  if (strcmp(url, "/empty") == 0) return MHD_queue_response(conn, 200, g_empty);
  if (strncmp(url, "/file/", 6) == 0) return queue_file(conn, url + 6);
  return MHD_queue_response(conn, 404, g_not_found);
}

int main(int argc, char** argv) {
  if (!host_args_ok(argc, argv)) return 2;
  g_root = argv[2];
  signal(SIGPIPE, SIG_IGN);

  static char hello[] = "Hello, world!";
  g_hello = MHD_create_response_from_buffer(strlen(hello), hello, MHD_RESPMEM_PERSISTENT);
  MHD_add_response_header(g_hello, "Content-Type", "text/plain");
  g_empty = MHD_create_response_from_buffer(0, (void*)"", MHD_RESPMEM_PERSISTENT);
  g_not_found = MHD_create_response_from_buffer(0, (void*)"", MHD_RESPMEM_PERSISTENT);

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)atoi(argv[1]));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  /* Blocked before the daemon's thread exists, so that only sigwait below takes them. */
  sigset_t set;
  host_block_stop_signals(&set);

  unsigned flags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_USE_ERROR_LOG;
  char* cert = NULL;
  char* key = NULL;
  if (argc == 5) {
    cert = host_read_file(argv[3], NULL);
    key = host_read_file(argv[4], NULL);
    if (!cert || !key) {
      fprintf(stderr, "cannot read %s or %s\n", argv[3], argv[4]);
      return 1;
    }
    flags |= MHD_USE_TLS;
  }
  struct MHD_Daemon* d;
  if (cert) {
    d = MHD_start_daemon(flags, 0, NULL, NULL, on_request, NULL, MHD_OPTION_SOCK_ADDR, &addr,
                         MHD_OPTION_CONNECTION_LIMIT, (unsigned)60000, MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)60,
                         MHD_OPTION_HTTPS_MEM_CERT, cert, MHD_OPTION_HTTPS_MEM_KEY, key, MHD_OPTION_END);
  } else {
    d = MHD_start_daemon(flags, 0, NULL, NULL, on_request, NULL, MHD_OPTION_SOCK_ADDR, &addr,
                         MHD_OPTION_CONNECTION_LIMIT, (unsigned)60000, MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)60,
                         MHD_OPTION_END);
  }
  if (!d) {
    fprintf(stderr, "cannot listen on 127.0.0.1:%s\n", argv[1]);
    return 1;
  }
  printf("listening on %s\n", argv[1]);
  fflush(stdout);

  siginfo_t info;
  while (sigwaitinfo(&set, &info) < 0) {
  }
  host_report_signal("mhd host", &info);

  MHD_stop_daemon(d);
  MHD_destroy_response(g_hello);
  MHD_destroy_response(g_empty);
  MHD_destroy_response(g_not_found);
  free(cert);
  free(key);
  return 0;
}
