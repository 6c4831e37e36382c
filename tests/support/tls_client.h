// An in-test TLS client over a loopback socket.  The engine works on memory BIOs and the client
// decides how its ciphertext reaches the wire: whole, split over several TCP segments, several
// records in one segment, or held back.  Every wait is bounded.
#pragma once

#include <stdint.h>
#include <openssl/ssl.h>

#include <string>
#include <vector>

namespace pt {

class TlsClient {
 public:
  // ca_pem: the trust anchor the server's chain must verify against ("" = no verification).
  // version: 0 for the library's default range, else e.g. TLS1_2_VERSION to pin one version.
  explicit TlsClient(uint16_t port, const std::string& ca_pem = "", int version = 0);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  SSL* ssl() const { return ssl_; }

  // Runs the handshake.  pieces > 1 sends the first flight (the ClientHello) in that many TCP
  // segments, a short pause between them.  hold_last: the client's last flight stays in memory
  // (the server cannot finish) until flush() is called.
  bool handshake(int timeout_ms = 3000, int pieces = 1, bool hold_last = false);
  // Starts the handshake: sends the ClientHello only.
  bool send_hello();
  // True when the peer's certificate chain verified (meaningful with a CA).
  bool verified() const;
  // Common names of the chain the server sent, in wire order (leaf first).
  std::vector<std::string> peer_chain() const;

  // Encrypts each text as its own record(s) and sends all of them in one socket write.
  bool write_records(const std::vector<std::string>& texts);
  bool write(const std::string& text) { return write_records({text}); }
  // Encrypts the text, then sends the ciphertext in `pieces` segments with pauses between them.
  bool write_split(const std::string& text, int pieces);
  // Sends engine output that is still in memory (a held flight, a closure alert).
  bool flush(int pieces = 1);
  // Bytes written to the socket as they are (not encrypted).
  bool send_raw(const std::string& bytes);
  // Queues the closure alert and sends it.
  bool close_notify();
  void close();  // TCP close, no alert
  void reset();  // abortive close

  // Plaintext that arrives within timeout_ms (until EOF, a closure alert, or max bytes).
  std::string read_some(int timeout_ms = 1000, size_t max = 64u << 20);
  std::string read_until(const std::string& marker, int timeout_ms = 3000);
  std::string read_exact(size_t n, int timeout_ms = 3000);
  // One HTTP response: the head and as many body bytes as its Content-Length says (or, with
  // chunked coding, up to the last chunk; without either, until the peer closes).
  std::string read_response(int timeout_ms = 3000);
  // True when the peer ended the TLS stream or the connection within timeout_ms.
  bool wait_closed(int timeout_ms = 3000);
  bool peer_closed() const { return eof_; }

 private:
  bool pump_in(int timeout_ms);  // one socket read into the engine; false on EOF/error/time-out
  bool send_bytes(const std::string& bytes, int pieces);
  std::string take_output();
  int read_plain(std::string* out, int timeout_ms, size_t max);

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  bool eof_ = false;
};

}  // namespace pt
