// TLS contexts from PEM text: what the builders accept, the exact reason for every refusal, and
// what a peer receives from the context (checked with an in-memory handshake).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>
#include <thread>
#include <vector>

#include "support/certs.h"
#include "support/harness.h"
#include "transport/tls_ctx.h"

namespace {

// The tests build server contexts with the two builders from PEM text made at run time, then judge
// them by the returned pointer, by the captured log lines, or by the certificates a client
// receives in peer_chain. One chain and one unrelated key are made per suite and only read by the
// tests. Log capture restarts before each test, and again before each refusal case, so an expected
// message can be compared with the whole list of warnings. A context that a builder returns
// belongs to the test, which frees it.
int32_t len_of(const std::string& s) { return static_cast<int32_t>(s.size()); }

// Keeps level 1 lines only, in logging order. A test that must rule out output at other levels too
// looks at pt::log_lines() itself.
std::vector<std::string> warnings() {
  std::vector<std::string> out;
  for (const pt::LogLine& l : pt::log_lines()) {
    if (l.level == 1) out.push_back(l.text);
  }
  return out;
}

// A client handshake against a server session made from ctx, entirely in memory.  Returns the
// common names of the chain the client received (leaf first); verified tells whether it checked
// out against root.
std::vector<std::string> peer_chain(SSL_CTX* ctx, const std::string& root, bool* verified) {
  // The client context keeps OpenSSL's default of not enforcing verification, so the handshake
  // completes even when the chain does not lead to root. That lets a failing case still report the
  // names it received, with the verdict read separately at the end.
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  BIO* bio = BIO_new_mem_buf(root.data(), len_of(root));
  X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  // The store takes its own reference, so the local one can be dropped straight away.
  X509_STORE_add_cert(SSL_CTX_get_cert_store(cctx), ca);
  X509_free(ca);
  SSL* client = SSL_new(cctx);
  SSL* server = SSL_new(ctx);
  BIO* c_in = BIO_new(BIO_s_mem());
  BIO* c_out = BIO_new(BIO_s_mem());
  BIO* s_in = BIO_new(BIO_s_mem());
  BIO* s_out = BIO_new(BIO_s_mem());
  // SSL_set_bio hands both BIOs to the session, and SSL_free releases them later; freeing them
  // here as well would be a double free.
  SSL_set_bio(client, c_in, c_out);
  SSL_set_bio(server, s_in, s_out);
  SSL_set_connect_state(client);
  SSL_set_accept_state(server);
  char buf[65536];
  bool client_done = false, server_done = false;
  // Each round steps the client, carries its bytes over, steps the server and carries the reply
  // back. In a plain TLS 1.3 exchange, round 0 moves the hello and the server's flight, and round
  // 1 moves the client's Finished. The limit of 20 ends a handshake that can never complete.
  for (int round = 0; round < 20 && !(client_done && server_done); ++round) {
    if (!client_done) client_done = SSL_do_handshake(client) == 1;
    int n;
    while ((n = BIO_read(c_out, buf, sizeof buf)) > 0) BIO_write(s_in, buf, n);
    if (!server_done) server_done = SSL_do_handshake(server) == 1;
    while ((n = BIO_read(s_out, buf, sizeof buf)) > 0) BIO_write(c_in, buf, n);
  }
  std::vector<std::string> names;
  // On the client side this stack includes the leaf. It is borrowed from the session, so it is not
  // freed and must be read before SSL_free; it is null if no certificate arrived, which leaves
  // names empty.
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(client)) {
    for (int i = 0; i < sk_X509_num(chain); ++i) {
      char cn[256] = {0};
      X509_NAME_get_text_by_NID(X509_get_subject_name(sk_X509_value(chain, i)), NID_commonName, cn, sizeof cn);
      names.push_back(cn);
    }
  }
  *verified = client_done && server_done && SSL_get_verify_result(client) == X509_V_OK;
  SSL_free(client);
  SSL_free(server);
  SSL_CTX_free(cctx);
  // OpenSSL's error queue is per thread, so errors left by a failed handshake could otherwise be
  // picked up by later calls in this process's test thread.
  ERR_clear_error();
  return names;
}

class TlsCtx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    chain_ = new pt::Chain(pt::make_chain(2));
    // Matches no certificate of the chain, which makes it a well-formed key that fails only when
    // paired with the leaf.
    other_key_ = new std::string(pt::make_key());
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete other_key_;
  }
  void SetUp() override { pt::log_capture_start(); }

  static pt::Chain* chain_;
  static std::string* other_key_;
};
pt::Chain* TlsCtx::chain_ = nullptr;
std::string* TlsCtx::other_key_ = nullptr;

// First in the file: the library's one-time set-up must hold under concurrent first use.
TEST_F(TlsCtx, ConcurrentFirstBuildsAllSucceed) {
  const pt::Pem& leaf = chain_->leaf;
  // Sized up front so that each thread writes its own element: no lock is needed and nothing is
  // reallocated under a running thread.
  std::vector<SSL_CTX*> made(8, nullptr);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < made.size(); ++i) {
    // i is captured by value because the loop goes on changing it; the rest can be references
    // since the threads are joined before those locals go away.
    threads.emplace_back([&, i] {
      made[i] = create_ssl_ctx(leaf.cert.data(), len_of(leaf.cert), leaf.key.data(), len_of(leaf.key));
    });
  }
  for (std::thread& t : threads) t.join();
  for (SSL_CTX* ctx : made) {
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
  }
}

TEST_F(TlsCtx, MissingArgumentsAreRefusedSilently) {
  const pt::Pem& leaf = chain_->leaf;
  const char* c = leaf.cert.c_str();
  const char* k = leaf.key.c_str();
  int32_t cl = len_of(leaf.cert), kl = len_of(leaf.key);
  // Each case spoils one argument and keeps the other three valid, so a refusal can only come from
  // that one. A length of 0 counts as missing, unlike a negative length.
  struct Case {
    const char* cert;
    int32_t cert_len;
    const char* key;
    int32_t key_len;
  } cases[] = {{nullptr, cl, k, kl}, {c, 0, k, kl}, {c, cl, nullptr, kl}, {c, cl, k, 0}};
  for (const Case& x : cases) {
    EXPECT_EQ(create_ssl_ctx(x.cert, x.cert_len, x.key, x.key_len), nullptr);
  }
  cert_pem entry{c, cl};
  EXPECT_EQ(create_ssl_ctx_cert_chain(&entry, 1, nullptr, kl), nullptr);
  EXPECT_EQ(create_ssl_ctx_cert_chain(&entry, 1, k, 0), nullptr);
  EXPECT_EQ(create_ssl_ctx_cert_chain(nullptr, 1, k, kl), nullptr);
  EXPECT_EQ(create_ssl_ctx_cert_chain(&entry, 0, k, kl), nullptr);
  // A negative entry count is refused, although a negative text length is accepted.
  EXPECT_EQ(create_ssl_ctx_cert_chain(&entry, -1, k, kl), nullptr);
  EXPECT_TRUE(pt::log_lines().empty());
}

TEST_F(TlsCtx, SingleCertificateRefusalsNameTheirStep) {
  const pt::Pem& leaf = chain_->leaf;
  const std::string encrypted = pt::encrypt_key(leaf.key, "secret");
  // A 512-bit RSA key is below what OpenSSL's default security level accepts. The certificate made
  // from it still parses and matches its key, so the refusal comes when it is installed, not when
  // it is read.
  const std::string weak_key = pt::make_rsa_key(512);
  const pt::Pem weak = pt::make_cert_for_key(chain_->intermediates[0], "weak", false, weak_key);
  const std::string x509 = "create_ssl_ctx, PEM_read_bio_X509 fail.";
  const std::string pkey = "create_ssl_ctx, PEM_read_bio_PrivateKey fail.";
  // The "both unreadable" case pins the order: the certificate is read before the key. In the
  // cut-short case, 60 bytes hold the 28-byte BEGIN line with its newline and 32 base64
  // characters, but no END line.
  struct Case {
    const char* what;
    std::string cert;
    // The marker cannot be -1, because the builders give negative lengths a meaning of their own.
    int32_t cert_len;  // -2: the text's own length
    std::string key;
    std::string message;
  } cases[] = {
      {"no certificate", "hello, not a certificate", -2, leaf.key, x509},
      {"key text in place of the certificate", leaf.key, -2, leaf.key, x509},
      {"certificate cut short", leaf.cert, 60, leaf.key, x509},
      {"both unreadable", "junk", -2, "junk", x509},
      {"no key", leaf.cert, -2, "hello, not a key", pkey},
      {"encrypted key", leaf.cert, -2, encrypted, pkey},
      {"key of another certificate", leaf.cert, -2, *other_key_, "create_ssl_ctx, SSL_CTX_use_PrivateKey fail."},
      {"certificate the library refuses", weak.cert, -2, weak.key, "create_ssl_ctx, SSL_CTX_use_certificate fail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::log_capture_start();
    int32_t cert_len = c.cert_len == -2 ? len_of(c.cert) : c.cert_len;
    EXPECT_EQ(create_ssl_ctx(c.cert.data(), cert_len, c.key.data(), len_of(c.key)), nullptr);
    EXPECT_EQ(warnings(), std::vector<std::string>{c.message});
  }
}

TEST_F(TlsCtx, ChainRefusalsNameTheirStep) {
  const pt::Chain& ch = *chain_;
  const std::vector<std::string> wire = ch.wire();
  const std::string encrypted = pt::encrypt_key(ch.leaf.key, "secret");
  const std::string weak_key = pt::make_rsa_key(512);
  const pt::Pem weak = pt::make_cert_for_key(ch.intermediates[0], "weak", false, weak_key);
  // Here "both unreadable" expects the key message, since the chain builder reads the key first,
  // the reverse of the single-certificate builder. The junk last entry shows that entries after
  // the leaf are parsed too. Messages are compared whole, including the create_ssl_ctx prefix on
  // the refused leaf.
  struct Case {
    const char* what;
    std::vector<std::string> certs;
    std::string key;
    std::string message;
  } cases[] = {
      {"no key", wire, "hello, not a key", "create_ssl_ctx_cert_chain, PEM_read_bio_PrivateKey fail."},
      {"encrypted key", wire, encrypted, "create_ssl_ctx_cert_chain, PEM_read_bio_PrivateKey fail."},
      {"both unreadable", {"junk"}, "junk", "create_ssl_ctx_cert_chain, PEM_read_bio_PrivateKey fail."},
      {"leaf not a certificate",
       {"junk", wire[1]},
       ch.leaf.key,
       "create_ssl_ctx_cert_chain, PEM_read_bio_X509 fail."},
      {"last entry not a certificate",
       {wire[0], wire[1], "junk"},
       ch.leaf.key,
       "create_ssl_ctx_cert_chain, PEM_read_bio_X509 fail."},
      {"leaf the library refuses", {weak.cert, wire[1]}, weak.key, "create_ssl_ctx, SSL_CTX_use_certificate fail."},
      {"key of another certificate", wire, *other_key_, "create_ssl_ctx_cert_chain, SSL_CTX_use_PrivateKey fail."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pt::log_capture_start();
    std::vector<cert_pem> entries;
    // An entry only points into the string in c.certs, which has to outlive the builder call.
    for (const std::string& s : c.certs) entries.push_back(cert_pem{s.data(), len_of(s)});
    EXPECT_EQ(create_ssl_ctx_cert_chain(entries.data(), static_cast<int32_t>(entries.size()), c.key.data(),
                                        len_of(c.key)),
              nullptr);
    EXPECT_EQ(warnings(), std::vector<std::string>{c.message});
  }
}

TEST_F(TlsCtx, NegativeLengthReadsUpToTheTerminator) {
  const pt::Pem& leaf = chain_->leaf;
  // Two different values show that the sign matters, not -1 in particular. The texts are passed
  // with c_str() because the terminating NUL is what ends the read.
  for (int32_t len : {-1, -7}) {
    SCOPED_TRACE(len);
    SSL_CTX* ctx = create_ssl_ctx(leaf.cert.c_str(), len, leaf.key.c_str(), len);
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
    cert_pem entry{leaf.cert.c_str(), len};
    ctx = create_ssl_ctx_cert_chain(&entry, 1, leaf.key.c_str(), len);
    EXPECT_NE(ctx, nullptr);
    SSL_CTX_free(ctx);
  }
  EXPECT_TRUE(warnings().empty());
}

TEST_F(TlsCtx, OnlyTheFirstCertificateOfATextIsUsed) {
  const pt::Chain& ch = *chain_;
  std::string two = ch.leaf.cert + ch.intermediates[0].cert;
  std::string unterminated = two;  // the length, not a NUL, ends the text
  SSL_CTX* ctx = create_ssl_ctx(unterminated.data(), len_of(two), ch.leaf.key.data(), len_of(ch.leaf.key));
  // Stops the test here on failure, since the calls below need a real context.
  ASSERT_NE(ctx, nullptr);
  STACK_OF(X509)* extra = nullptr;
  SSL_CTX_get_extra_chain_certs(ctx, &extra);
  // The intermediate that follows the leaf in the text must not turn up as an extra certificate; a
  // null stack counts as none.
  EXPECT_EQ(extra ? sk_X509_num(extra) : 0, 0);
  bool verified = false;
  EXPECT_EQ(peer_chain(ctx, ch.root.cert, &verified), std::vector<std::string>{"localhost"});
  SSL_CTX_free(ctx);
}

TEST_F(TlsCtx, ChainGoesOutLeafFirstInEntryOrder) {
  const pt::Chain& ch = *chain_;
  const std::vector<std::string> wire = ch.wire();
  // With only the leaf sent, the client knows the root but has no intermediates to link the two,
  // so verification fails while the name is still reported. With all three entries the path is
  // complete.
  struct Case {
    size_t entries;
    std::vector<std::string> seen;
    bool verifies;
  } cases[] = {
      {1, {"localhost"}, false},
      {3, {"localhost", "portico test intermediate 0", "portico test intermediate 1"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entries);
    std::vector<cert_pem> entries;
    for (size_t i = 0; i < c.entries; ++i) entries.push_back(cert_pem{wire[i].data(), len_of(wire[i])});
    SSL_CTX* ctx = create_ssl_ctx_cert_chain(entries.data(), static_cast<int32_t>(entries.size()),
                                             ch.leaf.key.data(), len_of(ch.leaf.key));
    ASSERT_NE(ctx, nullptr);
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(ctx, &extra);
    // The leaf is held apart from the extra certificates, so 3 entries give 2 extras and 1 entry
    // gives 0.
    EXPECT_EQ(extra ? static_cast<size_t>(sk_X509_num(extra)) : 0u, c.entries - 1);
    bool verified = false;
    EXPECT_EQ(peer_chain(ctx, ch.root.cert, &verified), c.seen);
    EXPECT_EQ(verified, c.verifies);
    SSL_CTX_free(ctx);
  }
  EXPECT_TRUE(warnings().empty());
}

}  // namespace
