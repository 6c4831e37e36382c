// Server-side TLS contexts from PEM text held in memory, and the one-time library set-up.
#include "transport/tls_ctx.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>


namespace {
struct bio_free_t {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct x509_free_t {
  void operator()(X509* x) const { X509_free(x); }
};
struct pkey_free_t {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct ctx_free_t {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using bio_ptr = std::unique_ptr<BIO, bio_free_t>;
using x509_ptr = std::unique_ptr<X509, x509_free_t>;
using pkey_ptr = std::unique_ptr<EVP_PKEY, pkey_free_t>;
using ctx_ptr = std::unique_ptr<SSL_CTX, ctx_free_t>;

uv_once_t lib_once = UV_ONCE_INIT;

void init_library() {
  OPENSSL_init_ssl(0, nullptr);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
}

// TLS 1.2 suites: forward-secret key exchange with authenticated encryption only, the server's
// preference first (AES-GCM is fastest where the processor has AES instructions).  TLS 1.3 keeps
// the engine's own three suites.
const char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
const char kGroups[] = "X25519:P-256:P-384";
// How long a session (and so a ticket's lifetime hint) may be resumed, in seconds.  Short, so that a
// ticket key compromise or a stolen ticket opens little traffic.
const long kSessionTimeout = 300;

// Selects "http/1.1" when the client offers it; a client that offers only other protocols goes on
// without ALPN rather than being cut off.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, http11, sizeof http11, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// The same with "h2" first, for servers that speak HTTP/2.
int select_alpn_h2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  static const unsigned char both[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, both, sizeof both, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// A new context with the protocol settings every server uses: TLS 1.2 and later, the suites above
// in the server's order, no renegotiation, ALPN, short-lived sessions.  Null when any setting fails.
ctx_ptr new_server_ctx() {
  ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return nullptr;
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_RENEGOTIATION);
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1 || SSL_CTX_set1_groups_list(ctx.get(), kGroups) != 1)
    return nullptr;
  SSL_CTX_set_timeout(ctx.get(), kSessionTimeout);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  return ctx;
}

// Supplies no pass phrase: an encrypted key cannot be read.
int no_password(char*, int, int, void*) { return 0; }

// A read-only reader over the text; a negative length reads up to the terminating NUL.
bio_ptr reader(const char* text, int32_t len) { return bio_ptr(BIO_new_mem_buf(text, len)); }

x509_ptr read_cert(const char* text, int32_t len) {
  bio_ptr bio = reader(text, len);
  if (!bio) return nullptr;
  return x509_ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

pkey_ptr read_key(const char* text, int32_t len) {
  bio_ptr bio = reader(text, len);
  if (!bio) return nullptr;
  return pkey_ptr(PEM_read_bio_PrivateKey(bio.get(), nullptr, no_password, nullptr));
}

// Logs the step that failed and leaves no stale error behind for this thread's later calls.
SSL_CTX* fail(const char* msg) {
  http_log_internal(1, "%s", msg);
  ERR_clear_error();
  return nullptr;
}
}  // namespace

void ssl_lib_init(void) { uv_once(&lib_once, init_library); }

SSL_CTX* create_ssl_ctx(const char* cert, int32_t cert_len, const char* key, int32_t key_len) {
  ssl_lib_init();
  if (!cert || cert_len == 0 || !key || key_len == 0) return nullptr;

  ctx_ptr ctx = new_server_ctx();
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  x509_ptr x509 = read_cert(cert, cert_len);
  if (!x509) return fail("create_ssl_ctx, PEM_read_bio_X509 fail.");
  pkey_ptr pkey = read_key(key, key_len);
  if (!pkey) return fail("create_ssl_ctx, PEM_read_bio_PrivateKey fail.");
  // The context takes references of its own to both.
  if (SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1)
    return fail("create_ssl_ctx, SSL_CTX_use_certificate fail.");
  // A key of another type than the certificate is taken without complaint, yet no handshake could
  // ever complete: refuse it like a key that does not match.
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1)
    return fail("create_ssl_ctx, SSL_CTX_use_PrivateKey fail.");
  return ctx.release();
}

SSL_CTX* create_ssl_ctx_cert_chain(const cert_pem* certs, int32_t count, const char* key, int32_t key_len) {
  ssl_lib_init();
  // A negative count would build a context without a certificate, which no handshake can use.
  if (!certs || count <= 0 || !key || key_len == 0) return nullptr;

  // The key is read first, so an unreadable key is reported before any certificate.
  pkey_ptr pkey = read_key(key, key_len);
  if (!pkey) return fail("create_ssl_ctx_cert_chain, PEM_read_bio_PrivateKey fail.");
  ctx_ptr ctx = new_server_ctx();
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) {
    x509_ptr x509 = read_cert(certs[i].pem, certs[i].len);
    if (!x509) return fail("create_ssl_ctx_cert_chain, PEM_read_bio_X509 fail.");
    if (i == 0) {
      if (SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1)
        return fail("create_ssl_ctx, SSL_CTX_use_certificate fail.");
      continue;
    }
    // On success the context owns the certificate (it is freed with the context).
    if (SSL_CTX_add_extra_chain_cert(ctx.get(), x509.get()) != 1) {
      return fail("create_ssl_ctx_cert_chain, SSL_CTX_add_extra_chain_cert fail.");
    }
    x509.release();
  }
  if (SSL_CTX_use_PrivateKey(ctx.get(), pkey.get()) != 1 || SSL_CTX_check_private_key(ctx.get()) != 1) {
    return fail("create_ssl_ctx_cert_chain, SSL_CTX_use_PrivateKey fail.");
  }
  return ctx.release();
}

void tls_ctx_offer_h2(SSL_CTX* ctx, bool offer) {
  SSL_CTX_set_alpn_select_cb(ctx, offer ? select_alpn_h2 : select_alpn, nullptr);
}
