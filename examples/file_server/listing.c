/*
 * The HTML index of a folder.
 *
 * Names are bytes chosen by whoever wrote the folder: in text they are HTML-escaped, in links
 * percent-encoded byte for byte, so no name can close a tag, open an attribute or point a link
 * somewhere else.  Links are relative ("name", "name/"), which is why folders are only ever
 * listed under a URL that ends with "/".
 */
#define _DEFAULT_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "file_server.h"
#include "platform.h"

/* A growing page; `failed` sticks once memory ran out so callers check once at the end. */
typedef struct page {
  char* text;
  size_t len, cap;
  int failed;
} page;

static void page_reserve(page* p, size_t more) {
  if (p->failed || p->len + more + 1 <= p->cap) return;
  size_t cap = p->cap ? p->cap : 4096;
  while (cap < p->len + more + 1) cap *= 2;
  char* grown = realloc(p->text, cap);
  if (grown == NULL) {
    p->failed = 1;
    return;
  }
  p->text = grown;
  p->cap = cap;
}

static void page_add(page* p, const char* s, size_t n) {
  page_reserve(p, n);
  if (p->failed) return;
  memcpy(p->text + p->len, s, n);
  p->len += n;
  p->text[p->len] = '\0';
}

static void page_str(page* p, const char* s) { page_add(p, s, strlen(s)); }

static void page_printf(page* p, const char* fmt, ...) __attribute__((format(SERVE_PRINTF, 2, 3)));
static void page_printf(page* p, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (n > 0) page_add(p, line, (size_t)n < sizeof(line) ? (size_t)n : sizeof(line) - 1);
}

static void page_html(page* p, const char* s) {
  for (; *s != '\0'; s++) {
    switch (*s) {
      case '&': page_str(p, "&amp;"); break;
      case '<': page_str(p, "&lt;"); break;
      case '>': page_str(p, "&gt;"); break;
      case '"': page_str(p, "&quot;"); break;
      case '\'': page_str(p, "&#39;"); break;
      default: page_add(p, s, 1);
    }
  }
}

static void page_url(page* p, const char* s) {
  static const char hex[] = "0123456789ABCDEF";
  for (const unsigned char* c = (const unsigned char*)s; *c != '\0'; c++) {
    int plain = (*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') || *c == '-' ||
                *c == '.' || *c == '_' || *c == '~';
    if (plain) {
      page_add(p, (const char*)c, 1);
    } else {
      char esc[3] = {'%', hex[*c >> 4], hex[*c & 15]};
      page_add(p, esc, 3);
    }
  }
}

typedef struct entry {
  char* name;
  int is_dir;
  int64_t size;
  time_t mtime;
} entry;

/* Folders first, then by name in byte order: stable and locale-free. */
static int entry_order(const void* a, const void* b) {
  const entry* x = a;
  const entry* y = b;
  if (x->is_dir != y->is_dir) return y->is_dir - x->is_dir;
  return strcmp(x->name, y->name);
}

static void free_entries(entry* list, size_t n) {
  for (size_t i = 0; i < n; i++) free(list[i].name);
  free(list);
}

/* Reads the folder's entries (without "." and ".."); -1 with errno set on failure. */
static int read_entries(const char* fs_dir, int show_dotfiles, entry** out, size_t* out_n) {
  DIR* dir = opendir(fs_dir);
  if (dir == NULL) return -1;
  entry* list = NULL;
  size_t n = 0, cap = 0;
  struct dirent* d;
  while ((d = readdir(dir)) != NULL) {
    if (strcmp(d->d_name, ".") == 0 || strcmp(d->d_name, "..") == 0) continue;
    if (d->d_name[0] == '.' && !show_dotfiles) continue; /* never served either: no link to a 404 */
    if (n == cap) {
      size_t ncap = cap ? cap * 2 : 64;
      entry* grown = realloc(list, ncap * sizeof(entry));
      if (grown == NULL) goto nomem;
      list = grown;
      cap = ncap;
    }
    struct stat st;
    /* Follow links for what they point to; a dangling link is listed as what it is. */
    if (serve_stat_entry(dir, fs_dir, d->d_name, &st) != 0) {
      continue; /* vanished meanwhile */
    }
    list[n].name = strdup(d->d_name);
    if (list[n].name == NULL) goto nomem;
    list[n].is_dir = S_ISDIR(st.st_mode);
    list[n].size = (int64_t)st.st_size;
    list[n].mtime = st.st_mtime;
    n++;
  }
  closedir(dir);
  qsort(list, n, sizeof(entry), entry_order);
  *out = list;
  *out_n = n;
  return 0;
nomem:
  closedir(dir);
  free_entries(list, n);
  errno = ENOMEM;
  return -1;
}

char* build_listing(const char* fs_dir, const char* url_path, int is_root, int show_dotfiles, size_t* out_len) {
  entry* list = NULL;
  size_t n = 0;
  if (read_entries(fs_dir, show_dotfiles, &list, &n) != 0) return NULL;

  page p = {0};
  page_str(&p, "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<title>Index of ");
  page_html(&p, url_path);
  page_str(&p,
           "</title>\n<style>body{font-family:sans-serif;margin:2em}td{padding:0 1.5em 0 0}"
           "td.n{text-align:right}</style>\n</head><body>\n<h1>Index of ");
  page_html(&p, url_path);
  page_str(&p,
           "</h1>\n<table>\n<tr><th align=\"left\">Name</th><th>Size</th>"
           "<th align=\"left\">Modified (UTC)</th></tr>\n");
  if (!is_root) page_str(&p, "<tr><td><a href=\"../\">../</a></td><td></td><td></td></tr>\n");
  for (size_t i = 0; i < n; i++) {
    const entry* e = &list[i];
    char when[32] = "";
    struct tm tm;
    if (gmtime_r(&e->mtime, &tm) != NULL) strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &tm);
    page_str(&p, "<tr><td><a href=\"");
    page_url(&p, e->name);
    page_str(&p, e->is_dir ? "/\">" : "\">");
    page_html(&p, e->name);
    page_str(&p, e->is_dir ? "/</a></td><td></td>" : "</a></td>");
    if (!e->is_dir) page_printf(&p, "<td class=\"n\">%" PRId64 "</td>", e->size);
    page_printf(&p, "<td>%s</td></tr>\n", when);
  }
  page_printf(&p, "</table>\n<hr><p>%zu %s &middot; portico-serve</p>\n</body></html>\n", n,
              n == 1 ? "entry" : "entries");
  free_entries(list, n);

  if (p.failed) {
    free(p.text);
    errno = ENOMEM;
    return NULL;
  }
  *out_len = p.len;
  return p.text;
}
