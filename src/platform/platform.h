// The few socket-system calls that socket creation needs, as a replaceable table.  On Windows the
// catalog is the system's (WSAEnumProtocolsW) and sockets come from WSASocketW on the chosen
// entry.  On POSIX the protocol catalog describes the system's own TCP/IP stack as the base
// provider (one stream/TCP and one datagram/UDP entry per family) and sockets come from
// socket(2), non-blocking and close-on-exec.  Tests install their own table to exercise every
// path of socket creation.
//
// Below the table: the calls of a plain TCP file send (bytes sent from the file inside the
// kernel, the page-cache test, a head sent ahead of them, the duplicate socket a readiness wait
// watches) and the file-identity test of the descriptor cache, which Windows lacks or does
// differently.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <uv.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
// A SOCKET: the event library opens it as it is.
typedef uintptr_t platform_socket;
#define PLATFORM_INVALID_SOCKET (~static_cast<uintptr_t>(0))
// Room for the system's whole protocol description (a WSAPROTOCOL_INFOW), which socket creation
// on the chosen provider needs back.
#define PLATFORM_NATIVE_INFO_SIZE 640
#else
#include <netinet/in.h>
#include <sys/socket.h>
typedef int platform_socket;
#define PLATFORM_INVALID_SOCKET (-1)
#define PLATFORM_NATIVE_INFO_SIZE 8
#endif
// "Buffer too small" from enum_protocols; the needed length is stored back.
#define PLATFORM_ENOBUFS 10055

struct platform_guid {
  uint32_t d1;
  uint16_t d2;
  uint16_t d3;
  uint8_t d4[8];
};

struct platform_protocol_info {
  platform_guid provider_id;
  int32_t address_family;
  int32_t socket_type;
  int32_t protocol;
  uint32_t catalog_id;
  char name[64];
  // The system's own description where it has one (Windows), copied whole.
  alignas(8) uint8_t native[PLATFORM_NATIVE_INFO_SIZE];
};

struct platform_ops {
  // Fills buf with the catalog entries whose protocol is in the zero-terminated list; returns the
  // number of entries, or -1 with last_error() set (PLATFORM_ENOBUFS: *buf_len holds the need).
  int (*enum_protocols)(const int32_t* protocols, platform_protocol_info* buf, uint32_t* buf_len);
  // A socket on the provider that info names (the default provider when info is null).
  platform_socket (*socket_on_provider)(int32_t family, int32_t type, int32_t protocol,
                                        const platform_protocol_info* info);
  platform_socket (*plain_socket)(int32_t family, int32_t type, int32_t protocol);
  int (*last_error)(void);
  int (*close_socket)(platform_socket s);
};

// Identifier of the system's base TCP/IP provider: {E70F1AA0-AB8B-11CF-8CA3-00805F48A192}.
extern const platform_guid PLATFORM_BASE_PROVIDER;

const platform_ops* platform_get(void);
// Replaces the table (null restores the system's).  Tests only; not thread-safe.
void platform_set(const platform_ops* ops);

// Sends up to `len` bytes of the open file `file` from *offset to the non-blocking socket `sock`
// inside the kernel, without copying them through user memory, and advances *offset by what
// went.  Returns the bytes sent (0: the file ends at *offset), or a negative errno value
// (-EAGAIN: the socket takes nothing now; -ENOSYS: the system has no such call, send the bytes
// yourself).  SIGPIPE is the caller's to block.
int64_t platform_send_file(int sock, int file, int64_t* offset, uint32_t len);

// Whether every page of `len` bytes of `file` from `offset` is in the page cache, so that
// sending them cannot wait for a disk: 1 yes, 0 no, -1 the system cannot tell.
int platform_file_cached(int file, int64_t offset, uint32_t len);

// A close-on-exec duplicate of a socket, or -1 with errno set.  On Windows a second handle of
// the socket (WSADuplicateSocketW for this process), which another loop than the one that
// accepted the socket can open.
int platform_dup_socket(int sock);

// Whether file bytes can be sent from the file itself here (platform_send_file, and a page
// cache that platform_file_cached can ask).
bool platform_can_send_file(void);

// The descriptor of a connection's socket as the calls above take it (on Windows the SOCKET
// behind the handle the event library gives), or -1.
int platform_stream_socket(uv_os_fd_t fd);
// Sends bytes that more will follow at once (the socket holds them for what follows): the bytes
// sent, or a negative errno value (-EAGAIN when the socket takes nothing now, -ENOSYS on Windows,
// where file bytes are never sent from the file and nothing is held for them).
int64_t platform_send_more(int sock, const char* data, size_t len);
// Closes a descriptor that platform_dup_socket made.
void platform_close_dup(int fd);

// Whether a file's status names it for good (device and inode), so that a cached descriptor can
// be checked against a fresh status of its path.  Not on Windows, whose stat has no file number.
bool platform_file_identity(void);
