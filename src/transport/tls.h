// TLS context and session, used by server creation and by connection accept.
#pragma once

#include <stdint.h>
#include <openssl/ssl.h>
#include <uv.h>

#include "portico.h"

struct ssl_session {
  SSL* ssl;
  BIO* rbio;          // ciphertext from the socket, not yet consumed by the engine
  BIO* wbio;          // ciphertext from the engine, not yet written to the socket
  uv_buf_t out_buf;   // 16384-byte staging area for one socket write
  uv_buf_t in_buf;    // 16384-byte buffer for every socket read of the TLS paths
  uv_work_t work_req; // the session's one thread-pool request
  int32_t ret;        // return value of the last engine call
  int32_t err;        // SSL_get_error for ret, taken on the pool thread right after the call
};

SSL_CTX* create_ssl_ctx(const char* cert, int32_t cert_len, const char* key, int32_t key_len);
SSL_CTX* create_ssl_ctx_cert_chain(const cert_pem* certs, int32_t count, const char* key, int32_t key_len);

ssl_session* ssl_session_new(SSL_CTX* ctx);
void ssl_session_free(ssl_session* session);
int _openssl_is_fatal_error(int err);
