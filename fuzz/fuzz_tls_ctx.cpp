// The PEM context builders (create_ssl_ctx, create_ssl_ctx_cert_chain) over the fuzzer's bytes.
//
// Input: one flag byte, then NUL-separated texts: the private key, then the certificates (leaf
// first).  PEM never holds a NUL, so the separator costs the texts nothing.  Checked besides
// memory safety and leaks: a context that comes back holds a key that matches its certificate,
// and a refusal of well-formed arguments is logged once, with one of the builders' own texts.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "portico.h"
#include "transport/tls_ctx.h"
#include "transport/tls_engine.h"

namespace {

std::vector<std::string> logged;

void capture(int32_t level, const char* msg) {
  if (level == 1) logged.emplace_back(msg);
}

const char* const kBuilderTexts[] = {
    "create_ssl_ctx, PEM_read_bio_X509 fail.",
    "create_ssl_ctx, PEM_read_bio_PrivateKey fail.",
    "create_ssl_ctx, SSL_CTX_use_certificate fail.",
    "create_ssl_ctx, SSL_CTX_use_PrivateKey fail.",
    "create_ssl_ctx_cert_chain, PEM_read_bio_PrivateKey fail.",
    "create_ssl_ctx_cert_chain, PEM_read_bio_X509 fail.",
    "create_ssl_ctx_cert_chain, SSL_CTX_add_extra_chain_cert fail.",
    "create_ssl_ctx_cert_chain, SSL_CTX_use_PrivateKey fail.",
};

bool is_builder_text(const std::string& s) {
  for (const char* t : kBuilderTexts) {
    if (s == t) return true;
  }
  return false;
}

// Each text in its own heap block of exactly its size (plus the NUL that a negative length
// needs), so that a read past the given length is caught.
struct text_block {
  char* p = nullptr;
  int32_t len = 0;
};

text_block make_text(const std::string& s, int mode) {
  text_block t;
  t.p = static_cast<char*>(malloc(s.size() + 1));
  memcpy(t.p, s.data(), s.size());
  t.p[s.size()] = '\0';
  int32_t n = static_cast<int32_t>(s.size());
  switch (mode) {
    case 0: t.len = n; break;                   // exact
    case 1: t.len = n / 2; break;               // shorter than the text
    case 2: t.len = -1; break;                  // up to the NUL
    default: t.len = n > 0 ? n - 1 : n; break;  // one byte short (a cut END line)
  }
  return t;
}

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "fuzz_tls_ctx: %s\n", what);
  for (const std::string& l : logged) fprintf(stderr, "  logged: %s\n", l.c_str());
  abort();
}

void check_result(SSL_CTX* ctx, bool args_ok) {
  if (ctx) {
    if (!logged.empty()) fail("a context was returned after a failure was logged");
    if (SSL_CTX_check_private_key(ctx) != 1) fail("the context's key does not match its certificate");
    // A session can be made from every context that comes back.
    ssl_session* s = ssl_session_new(ctx);
    if (!s) fail("no session from a returned context");
    ssl_session_free(s);
    SSL_CTX_free(ctx);
  } else if (args_ok) {
    // A context the library cannot create is the one silent refusal; it needs memory to run out.
    if (logged.size() != 1) fail("a refusal was not logged exactly once");
    if (!is_builder_text(logged[0])) fail("a refusal was logged with an unknown text");
  } else if (!logged.empty()) {
    fail("refused arguments were logged");
  }
  ERR_clear_error();
  logged.clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  http_hook_log(capture);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::vector<std::string> parts;
  std::string cur;
  for (size_t i = 1; i < size; ++i) {
    if (data[i] == 0) {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(data[i]));
    }
  }
  parts.push_back(cur);
  if (parts.size() > 9) parts.resize(9);
  int mode = flags & 3;

  text_block key = make_text(parts[0], mode);
  std::vector<text_block> certs;
  for (size_t i = 1; i < parts.size(); ++i)
    certs.push_back(make_text(parts[i], (flags & 4) ? (mode + i) & 3 : mode));

  if (!certs.empty()) {
    SSL_CTX* ctx = create_ssl_ctx(certs[0].p, certs[0].len, key.p, key.len);
    check_result(ctx, certs[0].len != 0 && key.len != 0);

    std::vector<cert_pem> chain;
    for (const text_block& c : certs) chain.push_back(cert_pem{c.p, c.len});
    int32_t count = static_cast<int32_t>(chain.size());
    if (flags & 8) count = count - 1 - static_cast<int32_t>((flags >> 4) & 1);  // 0 and negative counts too
    SSL_CTX* chain_ctx = create_ssl_ctx_cert_chain(chain.data(), count, key.p, key.len);
    // An empty entry after the leaf reads no certificate and is refused with a logged text, like
    // any other unreadable entry; only the four arguments themselves are refused silently.
    check_result(chain_ctx, count > 0 && key.len != 0);
  } else {
    check_result(create_ssl_ctx(nullptr, 0, key.p, key.len), false);
    check_result(create_ssl_ctx_cert_chain(nullptr, 0, key.p, key.len), false);
  }

  free(key.p);
  for (text_block& c : certs) free(c.p);
  return 0;
}
