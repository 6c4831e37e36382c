/*
 * Runs an OpenSSL client engine on two memory BIOs and moves its ciphertext to and from a blocking
 * loopback socket by hand. Outgoing data goes from the engine into wbio_, where flush() takes it
 * and sends it in one or more pieces; incoming data goes from pump_in() into rbio_, where the next
 * engine call finds it. The handshake and read loops alternate the two until the engine stops
 * asking for input or a deadline passes. eof_ records that the stream has ended, which tells the
 * read loops an end from a mere time-out.
 */
#include "support/tls_client.h"

#include <errno.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "support/net.h"

namespace pt {
namespace {
using clock_type = std::chrono::steady_clock;

// Clamped at 0 because poll-style waits take a negative time-out as no limit; a part of a
// millisecond counts as 0.
int remaining_ms(clock_type::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// A subject without a common name gives "", as the buffer starts zeroed.
std::string cn_of(X509* cert) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, buf, sizeof buf);
  return buf;
}

// Adding on the left of the comparison avoids the unsigned wrap of hay.size() - needle.size() when
// the needle is longer.
size_t find_ci(const std::string& hay, const std::string& needle) {
  for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (strncasecmp(hay.c_str() + i, needle.c_str(), needle.size()) == 0) return i;
  }
  return std::string::npos;
}
}  // namespace

// A failed socket or connect leaves fd_ at -1 and ssl_ null, the state the other methods test for.
TlsClient::TlsClient(uint16_t port, const std::string& ca_pem, int version) {
  int fd = net_socket();
  if (fd < 0) return;
  int one = 1;
  // Without this, Nagle's algorithm could hold back a small piece and merge it with the next,
  // undoing the split in send_bytes().
  net_setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  net_send_timeout(fd, 3000);
  sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    net_close(fd);
    return;
  }
  fd_ = fd;

  ctx_ = SSL_CTX_new(TLS_client_method());
  if (version) {
    SSL_CTX_set_min_proto_version(ctx_, version);
    SSL_CTX_set_max_proto_version(ctx_, version);
  }
  if (!ca_pem.empty()) {
    BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (ca) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
      // The store holds its own reference, so this one is released.
      X509_free(ca);
    }
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  }
  ssl_ = SSL_new(ctx_);
  // The chain alone is not enough: the certificate must also name this IP address.
  if (!ca_pem.empty()) X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // The engine owns both BIOs from here and SSL_free releases them; rbio_ and wbio_ are only
  // borrowed. An empty memory BIO reports "retry", which surfaces as SSL_ERROR_WANT_READ.
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
}

TlsClient::~TlsClient() {
  close();
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ERR_clear_error();
}

std::string TlsClient::take_output() {
  std::string out;
  char buf[16384];
  int n;
  while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool TlsClient::send_bytes(const std::string& bytes, int pieces) {
  if (fd_ < 0) return false;
  if (pieces < 1) pieces = 1;
  // Rounded up, so pieces is an upper bound: 10 bytes in 3 pieces go as 4, 4 and 2, but 4 bytes in
  // 3 go as 2 and 2.
  size_t step = (bytes.size() + static_cast<size_t>(pieces) - 1) / static_cast<size_t>(pieces);
  if (step == 0) step = 1;
  size_t off = 0;
  while (off < bytes.size()) {
    size_t n = std::min(step, bytes.size() - off);
    size_t done = 0;
    while (done < n) {
      ssize_t w = ::send(fd_, bytes.data() + off + done, n - done, MSG_NOSIGNAL);
      if (w <= 0) {
        if (w < 0 && net_errno() == EINTR) continue;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    off += n;
    // A pause between pieces lets each arrive, and be read, as a segment of its own.
    if (off < bytes.size()) std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  return true;
}

// Having nothing to send counts as success. Output is taken out of wbio_ first, so a failed send
// is not repeated by a later flush.
bool TlsClient::flush(int pieces) {
  std::string out = take_output();
  return out.empty() || send_bytes(out, pieces);
}

bool TlsClient::send_raw(const std::string& bytes) { return send_bytes(bytes, 1); }

// A time-out leaves eof_ clear; an orderly end or a receive error sets it.
bool TlsClient::pump_in(int timeout_ms) {
  if (fd_ < 0 || eof_) return false;
  if (net_wait_readable(fd_, timeout_ms) <= 0) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  BIO_write(rbio_, buf, static_cast<int>(n));
  return true;
}

bool TlsClient::send_hello() {
  if (!ssl_) return false;
  ERR_clear_error();
  // Stops for want of the server's reply, with the ClientHello waiting in wbio_; hence the result
  // is not looked at.
  SSL_do_handshake(ssl_);
  return flush();
}

bool TlsClient::handshake(int timeout_ms, int pieces, bool hold_last) {
  if (!ssl_ || fd_ < 0) return false;
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  bool first = true;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      // In TLS 1.3 the client's Finished is still in wbio_ at this point.
      if (hold_last) return true;
      return flush();
    }
    int err = SSL_get_error(ssl_, r);
    // Sent before err is judged, so that an alert from a failed handshake still reaches the
    // server.
    if (!flush(first ? pieces : 1)) return false;
    first = false;
    if (err != SSL_ERROR_WANT_READ) return false;
    if (!pump_in(remaining_ms(deadline))) return false;
  }
}

// OpenSSL also reports X509_V_OK before a certificate has come, so ask only after the handshake.
bool TlsClient::verified() const { return ssl_ && SSL_get_verify_result(ssl_) == X509_V_OK; }

std::vector<std::string> TlsClient::peer_chain() const {
  std::vector<std::string> out;
  STACK_OF(X509)* chain = ssl_ ? SSL_get_peer_cert_chain(ssl_) : nullptr;
  if (!chain) return out;
  for (int i = 0; i < sk_X509_num(chain); ++i) out.push_back(cn_of(sk_X509_value(chain, i)));
  return out;
}

bool TlsClient::write_records(const std::vector<std::string>& texts) {
  if (!ssl_) return false;
  for (const std::string& t : texts) {
    ERR_clear_error();
    // One SSL_write per text keeps texts in separate records; they gather in wbio_ until the flush
    // below.
    if (SSL_write(ssl_, t.data(), static_cast<int>(t.size())) <= 0) return false;
  }
  return flush();
}

bool TlsClient::write_split(const std::string& text, int pieces) {
  if (!ssl_) return false;
  ERR_clear_error();
  if (SSL_write(ssl_, text.data(), static_cast<int>(text.size())) <= 0) return false;
  return flush(pieces);
}

bool TlsClient::close_notify() {
  if (!ssl_) return false;
  // Does not wait for the peer's alert, and the socket stays open.
  SSL_shutdown(ssl_);
  return flush();
}

void TlsClient::close() {
  if (fd_ >= 0) {
    net_close(fd_);
    fd_ = -1;
  }
}

void TlsClient::reset() {
  if (fd_ < 0) return;
  // Must precede the close, which is what triggers the reset.
  net_linger_reset(fd_);
  close();
}

// Appends decrypted bytes until max, the time-out, EOF or the closure alert; returns the count.
int TlsClient::read_plain(std::string* out, int timeout_ms, size_t max) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  size_t before = out->size();
  char buf[16384];
  // max limits the whole of *out, including what the caller already had in it.
  while (out->size() < max) {
    ERR_clear_error();
    int n = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, max - out->size())));
    if (n > 0) {
      out->append(buf, static_cast<size_t>(n));
      // The deadline matters only once the engine runs dry, so data already buffered is returned
      // even with a time-out of 0.
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    flush();  // answers the engine owes the peer (key updates)
    if (err != SSL_ERROR_WANT_READ) {
      eof_ = true;
      break;
    }
    if (!pump_in(remaining_ms(deadline))) break;
  }
  return static_cast<int>(out->size() - before);
}

std::string TlsClient::read_some(int timeout_ms, size_t max) {
  std::string out;
  if (ssl_) read_plain(&out, timeout_ms, max);
  return out;
}

std::string TlsClient::read_until(const std::string& marker, int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  while (out.find(marker) == std::string::npos) {
    int left = remaining_ms(deadline);
    if (left == 0 || eof_) break;
    // read_plain() knows nothing of the marker and would wait out its full time, so short slices
    // let the loop look for it. Bytes after the marker may be returned too.
    if (read_plain(&out, std::min(left, 50), out.size() + 65536) == 0 && eof_) break;
  }
  return out;
}

std::string TlsClient::read_exact(size_t n, int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::string out;
  while (out.size() < n) {
    int left = remaining_ms(deadline);
    if (left == 0 || eof_) break;
    // With n as the limit, surplus plaintext stays in the engine for the next read.
    read_plain(&out, std::min(left, 50), n);
  }
  return out;
}

std::string TlsClient::read_response(int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  std::string out = read_until("\r\n\r\n", timeout_ms);
  size_t head_end = out.find("\r\n\r\n");
  if (head_end == std::string::npos) return out;
  std::string head = out.substr(0, head_end + 4);
  size_t cl = find_ci(head, "\r\nContent-Length:");
  if (cl != std::string::npos) {
    // 17 is the length of "\r\nContent-Length:"; strtoull skips the blanks after it.
    size_t want = std::strtoull(head.c_str() + cl + 17, nullptr, 10);
    size_t have = out.size() - head.size();
    if (have < want) out += read_exact(want - have, remaining_ms(deadline));
    return out;
  }
  if (find_ci(head, "\r\nTransfer-Encoding: chunked") != std::string::npos) {
    // Starts at the CRLF that ends the head, so an empty body, "0\r\n\r\n" right after the head,
    // matches as well.
    while (out.find("\r\n0\r\n\r\n", head.size() - 2) == std::string::npos && remaining_ms(deadline) > 0 && !eof_) {
      out += read_some(std::min(remaining_ms(deadline), 50));
    }
    return out;
  }
  while (remaining_ms(deadline) > 0 && !eof_) out += read_some(std::min(remaining_ms(deadline), 50));
  return out;
}

// eof_ changes only through reading, so plaintext that arrives meanwhile is read and dropped.
bool TlsClient::wait_closed(int timeout_ms) {
  auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
  while (!eof_ && remaining_ms(deadline) > 0) read_some(std::min(remaining_ms(deadline), 50));
  return eof_;
}

}  // namespace pt
