/*
 * portico-serve: a static file server built only on the public portico interface.
 *
 * Threads: main parses the command line, creates the servers, then waits for a signal; each
 * server (HTTP, HTTPS) runs http_server_run on a thread of its own, and every request of that
 * server is resolved and answered on that thread.  Nothing here blocks for long on a loop
 * thread: path resolution and directory listings are a few system calls, file bodies are read
 * by the library on libuv's thread pool.
 */
#ifndef PORTICO_SERVE_H
#define PORTICO_SERVE_H

#include <stddef.h>
#include <stdint.h>

#include "portico.h"

/* What the request handler needs to know, shared by all servers (read-only once serving). */
typedef struct serve_config {
  const char* root; /* realpath of the served folder, no trailing slash (except "/") */
  size_t root_len;
  int32_t keepalive_ms;      /* idle time-out per connection; 0 closes after every response */
  int access_log;            /* one line per response on standard output */
  int log_combined;          /* access log in the combined format of web servers */
  int dotfiles;              /* names beginning with "." are listed and served */
  const char* cache_control; /* "Cache-Control: ..." and nosniff lines of every file response */
} serve_config;

/* One running server: its library handle and the thread that runs its loop. */
typedef struct serve_server {
  const char* scheme;  /* "http" or "https" */
  http_server* server; /* dead once http_server_run has returned */
  const serve_config* config;
  uint16_t port;
  int run_result;
  int ended; /* http_server_run returned (atomic: read by main) */
} serve_server;

/* ---- serve.c: the request handler, run on the server's loop threads --------------------- */
/* Makes `srv` the server of its scheme's handler (one server per scheme), then runs its loops
 * until the server is stopped.  Returns http_server_run's result; the library frees the server. */
int serve_run(serve_server* srv);

/* ---- path.c: request target -> file under the root --------------------------------------- */
typedef enum resolve_result {
  RESOLVE_OK = 0,
  RESOLVE_BAD_REQUEST, /* malformed target or percent-encoding, an encoded NUL */
  RESOLVE_FORBIDDEN,   /* a ".." segment, or the real path lies outside the root */
  RESOLVE_NOT_FOUND,
  RESOLVE_TOO_LONG,
} resolve_result;

typedef struct resolved_path {
  char fs_path[4096];   /* real path of the target (no symlinks), inside the root */
  char url_path[4096];  /* decoded path as the client named it, starting with "/" */
  const char* raw_path; /* the path part of the target as sent (into the target) */
  size_t raw_path_len;
  const char* query;  /* "?..." part of the target as sent, or "" */
  int trailing_slash; /* the decoded path ends with "/" */
} resolved_path;

/* Decodes `target` (origin form, or absolute form whose authority is ignored) and resolves it
 * under config->root.  On RESOLVE_OK, out->fs_path exists and lies inside the root. */
resolve_result resolve_target(const serve_config* config, const char* target, resolved_path* out);

/* ---- listing.c: HTML index of a folder ------------------------------------------------------ */
/* Builds the index page of `fs_dir`, titled with the decoded `url_path`.  Returns a malloc'ed
 * NUL-terminated page and its length, or null with errno set when the folder cannot be read. */
char* build_listing(const char* fs_dir, const char* url_path, int is_root, int show_dotfiles, size_t* out_len);

/* ---- certs.c: PEM files and the throw-away certificate ------------------------------------- */
typedef struct tls_material {
  char* cert_text; /* whole certificate file (or generated PEM), owned */
  cert_pem* certs; /* PEM blocks inside cert_text, leaf first */
  int32_t cert_count;
  char* key_text; /* PEM private key, owned */
  int32_t key_len;
  char fingerprint[96 + 1]; /* SHA-256 of the leaf, "AB:CD:..." ("" when unknown) */
} tls_material;

/* Reads a certificate (chain) file and a key file.  0, or -1 with a message on stderr. */
int tls_load_files(const char* cert_file, const char* key_file, tls_material* out);
/* Makes an in-memory self-signed certificate for localhost, 127.0.0.1 and `address`.  0 or -1. */
int tls_make_self_signed(const char* address, tls_material* out);
void tls_material_free(tls_material* m);
/* Splits PEM text into its CERTIFICATE blocks (each from BEGIN through END line).  Returns the
 * count (0 when none) and a malloc'ed array in *out, or -1 when out of memory. */
int32_t split_pem_certs(const char* text, size_t len, cert_pem** out);

/* Sent with every answer the server makes itself and with every file. */
#define NOSNIFF_LINE "X-Content-Type-Options: nosniff"

#endif /* PORTICO_SERVE_H */
