// Server-side TLS contexts from PEM text held in memory, and the one-time library set-up.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "transport/tls.h"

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

  ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  x509_ptr x509 = read_cert(cert, cert_len);
  if (!x509) return fail("create_ssl_ctx, PEM_read_bio_X509 fail.");
  pkey_ptr pkey = read_key(key, key_len);
  if (!pkey) return fail("create_ssl_ctx, PEM_read_bio_PrivateKey fail.");
  // The context takes references of its own to both.
  if (SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1) return fail("create_ssl_ctx, SSL_CTX_use_certificate fail.");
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
  ctx_ptr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    ERR_clear_error();
    return nullptr;
  }
  for (int32_t i = 0; i < count; ++i) {
    x509_ptr x509 = read_cert(certs[i].pem, certs[i].len);
    if (!x509) return fail("create_ssl_ctx_cert_chain, PEM_read_bio_X509 fail.");
    if (i == 0) {
      if (SSL_CTX_use_certificate(ctx.get(), x509.get()) != 1) return fail("create_ssl_ctx, SSL_CTX_use_certificate fail.");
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
