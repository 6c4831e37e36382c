// Open descriptors of recently sent files, kept for the next response of the same path.
#pragma once

#include "portico.h"

struct stat;

// The server's cache of open file descriptors (file_cache.cpp), loop thread only.  take: the
// descriptor cached for `path` when the path still names the file it has open (the pass's stat
// fills *st: asked once per loop pass and path), held until released; else -1.  put: the cache
// takes over `fd` (held once by the caller; `st` counts as this pass's stat of the path); false
// leaves it the caller's.  stop closes the cache's handles; free closes every descriptor.
int file_cache_take(http_server* server, const char* path, struct stat* st);
bool file_cache_put(http_server* server, const char* path, int fd, const struct stat& st);
void file_cache_release(http_server* server, int fd);
// A small file's bytes kept beside its descriptor.  bytes: the whole file behind `fd` (held from
// take), when kept from a read made under a status equal to `st` in size, modification and
// change times and identity; else null.  keep_bytes: offers the whole file behind `fd`, read
// under `st` (the pass's status of take); kept only when small and `st` can tell a later change.
const char* file_cache_bytes(http_server* server, int fd, const struct stat& st, uint32_t* len);
void file_cache_keep_bytes(http_server* server, int fd, const struct stat& st, const char* data, uint32_t len);
void file_cache_stop(http_server* server);
void file_cache_free(http_server* server);
