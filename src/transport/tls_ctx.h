// The server's TLS context: made from PEM texts of a certificate (or a chain) and its key.
#pragma once

#include <stdint.h>
#include <openssl/ssl.h>

#include "portico.h"

SSL_CTX* create_ssl_ctx(const char* cert, int32_t cert_len, const char* key, int32_t key_len);
SSL_CTX* create_ssl_ctx_cert_chain(const cert_pem* certs, int32_t count, const char* key, int32_t key_len);
// Whether the context's ALPN offers "h2" before "http/1.1" (for the handshakes that begin after).
void tls_ctx_offer_h2(SSL_CTX* ctx, bool offer);
// One-time initialisation of the TLS library; safe under concurrent first use.
void ssl_lib_init(void);
