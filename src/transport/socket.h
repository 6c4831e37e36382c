// Socket creation on the system's base TCP/IP provider, with the ordinary socket call as
// fallback, behind a small platform layer whose protocol catalog tests can replace.
#pragma once

#include <stdint.h>
#include <uv.h>

#include "platform/platform.h"

// Makes a TCP stream socket of the family, or PLATFORM_INVALID_SOCKET (every failure is logged).
platform_socket CreateNonLSPSocket(int32_t family);
// Makes a socket of the family (IPv4 unless told) and opens it on a fresh TCP handle of the loop.
// 0, -1 when an argument is null or no socket was made, otherwise the event library's code.
int32_t uv_client_tcp_init(uv_loop_t* loop, uv_tcp_t* handle, int32_t family = AF_INET);
// The socket maker for accepted connections (the stock event library has no hook to install it).
platform_socket _create_accept_socket(int32_t family);
// Forgets the cached provider descriptions (tests only).
void socket_reset_provider_cache(void);
bool _GetBaseProviderInfo(int32_t family, platform_protocol_info* out);
