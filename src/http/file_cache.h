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
void file_cache_stop(http_server* server);
void file_cache_free(http_server* server);
