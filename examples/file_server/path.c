/*
 * Request target -> real path under the served root.
 *
 * The target is decoded first and split afterwards, so an encoded slash or dot ("%2e%2e%2f")
 * is judged like the plain text it stands for.  A ".." segment is refused outright rather than
 * folded away: a client has no business asking for it.  What is left is joined to the root and
 * handed to realpath, whose answer contains no symbolic link; only a real path that lies inside
 * the root is served, so a link pointing elsewhere is refused too.
 */
#define _DEFAULT_SOURCE
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "file_server.h"
#include "platform.h"

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* Decodes n bytes of `in` into out (cap bytes, NUL-terminated).  -1 for a malformed escape or
 * an encoded NUL, -2 when it does not fit. */
static int percent_decode(const char* in, size_t n, char* out, size_t cap) {
  size_t o = 0;
  for (size_t i = 0; i < n; i++) {
    char c = in[i];
    if (c == '%') {
      int hi = i + 1 < n ? hex_value(in[i + 1]) : -1;
      int lo = i + 2 < n ? hex_value(in[i + 2]) : -1;
      if (hi < 0 || lo < 0) return -1;
      c = (char)(hi * 16 + lo);
      if (c == '\0') return -1;
      i += 2;
    }
    if (o + 1 >= cap) return -2;
    out[o++] = c;
  }
  out[o] = '\0';
  return 0;
}

/* Inside when equal to the root or below it. */
static int inside_root(const serve_config* config, const char* real) {
  if (config->root_len == 1 && config->root[0] == '/') return real[0] == '/';
  return strncmp(real, config->root, config->root_len) == 0 &&
         (real[config->root_len] == '\0' || real[config->root_len] == '/');
}

resolve_result resolve_target(const serve_config* config, const char* target, resolved_path* out) {
  memset(out, 0, sizeof(*out));
  out->query = "";
  if (target == NULL || target[0] == '\0') return RESOLVE_BAD_REQUEST;

  const char* path = target;
  /* Absolute form ("http://host/path", which proxies send): the authority is ignored. */
  if (strncasecmp(path, "http://", 7) == 0 || strncasecmp(path, "https://", 8) == 0) {
    path = strstr(path, "//") + 2;
    path += strcspn(path, "/?#");
    if (*path != '/') return RESOLVE_BAD_REQUEST; /* "http://host" or "http://host?x" */
  }
  if (path[0] != '/') return RESOLVE_BAD_REQUEST;

  size_t path_len = strcspn(path, "?#");
  out->raw_path = path;
  out->raw_path_len = path_len;
  if (path[path_len] == '?') out->query = path + path_len; /* a fragment never reaches a server */

  int rc = percent_decode(path, path_len, out->url_path, sizeof(out->url_path));
  if (rc == -2) return RESOLVE_TOO_LONG;
  if (rc != 0) return RESOLVE_BAD_REQUEST;
  size_t url_len = strlen(out->url_path);
  out->trailing_slash = url_len > 0 && out->url_path[url_len - 1] == '/';

  /* Join the root and the non-empty segments; "." is a no-op, ".." is refused. */
  char joined[PATH_MAX];
  size_t j = 0;
  if (!(config->root_len == 1 && config->root[0] == '/')) {
    if (config->root_len >= sizeof(joined)) return RESOLVE_TOO_LONG;
    memcpy(joined, config->root, config->root_len);
    j = config->root_len;
  }
  const char* seg = out->url_path;
  while (*seg != '\0') {
    size_t seg_len = strcspn(seg, "/");
    if (seg_len == 2 && seg[0] == '.' && seg[1] == '.') return RESOLVE_FORBIDDEN;
    if (seg_len > 0 && !(seg_len == 1 && seg[0] == '.')) {
      if (j + 1 + seg_len + 1 > sizeof(joined)) return RESOLVE_TOO_LONG;
      joined[j++] = '/';
      memcpy(joined + j, seg, seg_len);
      j += seg_len;
    }
    seg += seg_len;
    while (*seg == '/') seg++;
  }
  if (j == 0) joined[j++] = '/';
  joined[j] = '\0';

  if (realpath(joined, out->fs_path) == NULL) {
    switch (errno) {
      case EACCES: return RESOLVE_FORBIDDEN;
      case ENAMETOOLONG: return RESOLVE_TOO_LONG;
      case ELOOP: return RESOLVE_FORBIDDEN;
      default: return RESOLVE_NOT_FOUND; /* ENOENT, ENOTDIR, ... */
    }
  }
  if (!inside_root(config, out->fs_path)) return RESOLVE_FORBIDDEN;
  return RESOLVE_OK;
}
