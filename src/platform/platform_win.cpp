// The Windows platform layer: the system's protocol catalog (WSAEnumProtocolsW), sockets made on
// the chosen catalog entry with WSASocketW, closesocket and WSAGetLastError.
#include "platform/platform.h"

#include <errno.h>

#if defined(_WIN32)

#include <string.h>

#include <mutex>
#include <vector>

// Lists the system's protocols in the library's own record form and opens sockets either on one of
// those records or on the system's default choice. Enumeration stores the whole Windows
// description inside each record, and socket creation later copies it back out to select that
// exact catalog entry. Callers reach these functions through a replaceable table, and errors
// travel in the thread's Windows Sockets error value. The file-sending functions at the end are
// stubs that report the feature as absent.
const platform_guid PLATFORM_BASE_PROVIDER = {
    0xE70F1AA0, 0xAB8B, 0x11CF, {0x8C, 0xA3, 0x00, 0x80, 0x5F, 0x48, 0xA1, 0x92}};

// Rows are copied whole into the record's native bytes, so a larger system structure would overrun
// them.
static_assert(sizeof(WSAPROTOCOL_INFOW) <= PLATFORM_NATIVE_INFO_SIZE, "room for the system's description");
static_assert(sizeof(GUID) == sizeof(platform_guid), "same layout as the system's GUID");

namespace {
// The event library starts Windows Sockets with its first loop; the catalog may be asked before.
void ensure_started() {
  // The flag lets concurrent first callers wait until the one startup call has finished.
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

int win_enum_protocols(const int32_t* protocols, platform_protocol_info* buf, uint32_t* buf_len) {
  ensure_started();
  std::vector<INT> filter;
  for (const int32_t* p = protocols; p && *p; ++p) filter.push_back(*p);
  // Windows expects a zero-terminated list, so a null or empty protocols argument becomes a list
  // holding only the terminator.
  filter.push_back(0);
  DWORD bytes = 0;
  std::vector<WSAPROTOCOL_INFOW> rows;
  int count;
  // The catalog can change between the size query and the read: ask again while it grows.
  for (;;) {
    count = WSAEnumProtocolsW(filter.data(), rows.empty() ? nullptr : rows.data(), &bytes);
    if (count != SOCKET_ERROR) break;
    if (WSAGetLastError() != WSAENOBUFS) return -1;
    // The first pass has no buffer and only learns the size. The extra row covers a remainder in
    // the division: a size of three rows allocates four.
    rows.resize(bytes / sizeof(WSAPROTOCOL_INFOW) + 1);
    bytes = static_cast<DWORD>(rows.size() * sizeof(WSAPROTOCOL_INFOW));
  }
  // The size is worked out again because the caller's records differ in size from the system's
  // rows. A caller can pass a short buffer, read the needed size from buf_len and call again.
  uint32_t need = static_cast<uint32_t>(count) * static_cast<uint32_t>(sizeof(platform_protocol_info));
  if (!buf_len || !buf || *buf_len < need) {
    if (buf_len) *buf_len = need;
    // Set by hand so that win_last_error reports a short buffer just as it reports a system
    // failure.
    WSASetLastError(WSAENOBUFS);
    return -1;
  }
  for (int i = 0; i < count; ++i) {
    const WSAPROTOCOL_INFOW& row = rows[static_cast<size_t>(i)];
    platform_protocol_info* info = &buf[i];
    memset(info, 0, sizeof *info);
    memcpy(&info->provider_id, &row.ProviderId, sizeof info->provider_id);
    info->address_family = row.iAddressFamily;
    info->socket_type = row.iSocketType;
    info->protocol = row.iProtocol;
    info->catalog_id = row.dwCatalogEntryId;
    // The last byte is kept out of the conversion and stays zero from the memset, so the name is
    // always terminated.
    WideCharToMultiByte(CP_UTF8, 0, row.szProtocol, -1, info->name, sizeof info->name - 1, nullptr, nullptr);
    memcpy(info->native, &row, sizeof row);
  }
  return count;
}

platform_socket win_socket_on_provider(int32_t family, int32_t type, int32_t protocol,
                                       const platform_protocol_info* info) {
  ensure_started();
  WSAPROTOCOL_INFOW native;
  if (info) memcpy(&native, info->native, sizeof native);
  // Without a record, Windows picks the provider from the three numbers. Overlapped mode is what
  // completion-port I/O needs, and child processes do not inherit the handle.
  SOCKET s = WSASocketW(family, type, protocol, info ? &native : nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? PLATFORM_INVALID_SOCKET : static_cast<platform_socket>(s);
}

platform_socket win_plain_socket(int32_t family, int32_t type, int32_t protocol) {
  ensure_started();
  SOCKET s = socket(family, type, protocol);
  return s == INVALID_SOCKET ? PLATFORM_INVALID_SOCKET : static_cast<platform_socket>(s);
}

int win_last_error() { return WSAGetLastError(); }

int win_close_socket(platform_socket s) { return closesocket(static_cast<SOCKET>(s)); }

const platform_ops kWinOps = {win_enum_protocols, win_socket_on_provider, win_plain_socket, win_last_error,
                              win_close_socket};
const platform_ops* current_ops = &kWinOps;
}  // namespace

const platform_ops* platform_get(void) { return current_ops; }

// Only the pointer is kept, so a replacement table must outlive its use; null brings the built-in
// one back.
void platform_set(const platform_ops* ops) { current_ops = ops ? ops : &kWinOps; }


// Nothing is sent from a file on Windows: file responses go through the chunk reads.
int64_t platform_send_file(int, int, int64_t*, uint32_t) { return -ENOSYS; }
int platform_file_cached(int, int64_t, uint32_t) { return -1; }

// A second handle of the socket, made through its protocol description for this process.  The
// socket's completion port (the loop that accepted it) stays the original's: the event library
// drives a handle whose port cannot be set through events instead, on whatever loop opens it.
// A SOCKET is a handle value, small enough for an int.
int platform_dup_socket(int sock) {
  WSAPROTOCOL_INFOW info;
  SOCKET dup = INVALID_SOCKET;
  if (WSADuplicateSocketW(static_cast<SOCKET>(sock), GetCurrentProcessId(), &info) == 0)
    dup = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (dup == INVALID_SOCKET) {
    const int err = WSAGetLastError();
    errno = err == WSAENOTSOCK ? EBADF : err == WSAEMFILE ? EMFILE : err == WSAENOBUFS ? ENOBUFS : EIO;
    return -1;
  }
  return static_cast<int>(dup);
}

bool platform_can_send_file(void) { return false; }
int platform_stream_socket(uv_os_fd_t fd) {
  return fd == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<uintptr_t>(fd));
}
int64_t platform_send_more(int, const char*, size_t) { return -ENOSYS; }
void platform_close_dup(int fd) { closesocket(static_cast<SOCKET>(fd)); }
bool platform_file_identity(void) { return false; }

#endif  // _WIN32
