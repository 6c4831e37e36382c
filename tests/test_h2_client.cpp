// HTTP/2 through a client written here on nghttp2's client session (the library the build links,
// statically on Windows), over the harness's loopback sockets: h2c with prior knowledge on a
// plain server and h2 chosen by ALPN on an HTTPS one, so that the same checks run wherever the
// library runs, with no client program of the system.  The host answers through the ordinary
// interface: a status, a streamed body of unknown length, a file (with a Range), a request body
// through the body reception, many streams at once, and a stop that resets one stream.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "portico.h"
#include "support/certs.h"
#include "support/harness.h"
#include "support/net.h"
#include "support/tls_client.h"

namespace {

// ---- the host --------------------------------------------------------------------------------
http_server* g_server = nullptr;
std::string g_file_path;
pt::Collected<int32_t> g_held;  // ids of requests nobody answers until the test says so
pt::Collected<int32_t> g_ids;   // every request's id

// FNV-1a of a body: what the host saw of an upload, compared with what the client sent.
uint32_t digest(uint32_t h, const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 16777619u;
  return h;
}
constexpr uint32_t kDigestStart = 2166136261u;

// One reply in the making: the pieces still to go (after them, when no length was told, the
// empty piece ends the body), or a request body being taken in, whose digest becomes the reply.
struct Reply {
  std::deque<std::string> pieces;
  std::string sending;  // with the library until it asks for the next piece
  uint64_t body_bytes = 0;
  uint32_t body_digest = kDigestStart;
  http_response* record = nullptr;  // ours again when the start is refused (-1)
};

int finished(http_request* r, int result) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(r->user_data));
  if (reply && result == -1) free(reply->record);
  return 0;
}

int give_piece(http_request* r) {
  Reply* reply = static_cast<Reply*>(r->user_data);
  reply->sending.clear();
  if (!reply->pieces.empty()) {
    reply->sending = std::move(reply->pieces.front());
    reply->pieces.pop_front();
  }
  uv_buf_t piece = http_buf(reply->sending.data(), reply->sending.size());
  http_continue_write_buf(g_server, r->id, &piece);
  return 0;
}

// A 200 carrying the reply's pieces, with their total as Content-Length or with no length.
void send_reply(http_request* r, Reply* reply, bool tell_length) {
  int64_t total = 0;
  for (const std::string& p : reply->pieces) total += static_cast<int64_t>(p.size());
  http_response* record = http_create_response(g_server, r->id);
  record->status_code = 200;
  record->reason = "OK";
  record->content_type = "text/plain";
  record->content_length = tell_length ? total : -1;
  reply->record = record;
  r->user_data = reply;
  if (http_start_write_response(g_server, r->id, record, give_piece, finished, reply) != 0) {
    free(record);
    delete reply;
  }
}

int take_body(http_request* r, uv_buf_t* piece) {
  Reply* reply = static_cast<Reply*>(r->user_data);
  reply->body_digest = digest(reply->body_digest, piece->base, piece->len);
  reply->body_bytes += piece->len;
  return 0;
}

int32_t body_taken(http_request* r, int32_t status) {
  Reply* reply = static_cast<Reply*>(r->user_data);
  if (status != 0) {
    delete reply;
    return 1;  // the library answers
  }
  reply->pieces.push_back("bytes=" + std::to_string(reply->body_bytes) + " digest=" +
                          std::to_string(reply->body_digest) + " length=" + std::to_string(r->content_length));
  send_reply(r, reply, true);
  return 0;
}

int host(http_request* r) {
  g_ids.add(r->id);
  std::string url = r->url ? r->url : "";
  if (url == "/status") {
    http_response_status(g_server, r->id, 200, "OK", nullptr, finished, nullptr);
  } else if (url.rfind("/stream?n=", 0) == 0) {
    Reply* reply = new Reply;
    for (int n = atoi(url.c_str() + 10); n > 0; --n) reply->pieces.push_back("piece " + std::to_string(n) + "\n");
    send_reply(r, reply, false);
  } else if (url == "/file") {
    http_file_send_start(g_server, r->id, g_file_path.c_str(), finished, nullptr);
  } else if (url == "/echo") {
    Reply* reply = new Reply;
    r->user_data = reply;
    if (http_start_recv_buf(g_server, r->id, take_body, body_taken, reply) != 0) delete reply;
  } else if (url == "/hold") {
    g_held.add(r->id);
  } else {
    http_response_status(g_server, r->id, 404, "Not Found", nullptr, finished, nullptr);
  }
  return 0;
}

// ---- the client --------------------------------------------------------------------------------
// The bytes of one connection, plain or through the in-test TLS client.
struct Wire {
  virtual ~Wire() = default;
  virtual bool send(const std::string& bytes) = 0;
  // What arrives within timeout_ms (empty on time-out); false once the peer has gone.
  virtual bool recv(std::string* out, int timeout_ms) = 0;
};

struct PlainWire : Wire {
  explicit PlainWire(uint16_t port) : client(port) {}
  bool send(const std::string& bytes) override { return client.send(bytes); }
  bool recv(std::string* out, int timeout_ms) override {
    int ready = pt::net_wait_readable(client.fd(), timeout_ms);
    if (ready <= 0) return ready == 0;
    char buf[65536];
    int n = static_cast<int>(::recv(client.fd(), buf, sizeof buf, 0));
    if (n <= 0) return false;
    out->append(buf, static_cast<size_t>(n));
    return true;
  }
  pt::RawClient client;
};

struct TlsWire : Wire {
  explicit TlsWire(uint16_t port) : client(port) {}
  bool send(const std::string& bytes) override { return client.write(bytes); }
  bool recv(std::string* out, int timeout_ms) override {
    *out += client.read_some(timeout_ms, 1 << 20);
    return !client.peer_closed();
  }
  pt::TlsClient client;
};

struct Stream {
  int status = 0;
  std::map<std::string, std::string> fields;
  std::string body;
  bool closed = false;
  uint32_t error = 0;       // of the stream's close: NGHTTP2_NO_ERROR, or the RST_STREAM code
  bool reset_seen = false;  // the server sent RST_STREAM
  std::string upload;       // a request body, sent from upload_at
  size_t upload_at = 0;
};

class H2Client {
 public:
  explicit H2Client(std::unique_ptr<Wire> wire) : wire_(std::move(wire)) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&ng_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    nghttp2_submit_settings(ng_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~H2Client() { nghttp2_session_del(ng_); }

  // A request; a POST's body is sent as the flow control lets it.  The stream's id.
  int32_t request(const std::string& method, const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& extra = {},
                  const std::string* body = nullptr) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nv;
    for (auto& f : fields) {
      nv.push_back({reinterpret_cast<uint8_t*>(&f.first[0]), reinterpret_cast<uint8_t*>(&f.second[0]),
                    f.first.size(), f.second.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider;
    provider.read_callback = read_upload;
    auto stream = std::make_unique<Stream>();
    if (body) stream->upload = *body;
    int32_t id = nghttp2_submit_request(ng_, nullptr, nv.data(), nv.size(), body ? &provider : nullptr,
                                        stream.get());
    if (id > 0) streams_[id] = std::move(stream);
    return id;
  }

  Stream* stream(int32_t id) { return streams_.count(id) ? streams_[id].get() : nullptr; }

  // Sends and receives until done() holds, the peer goes or the time is up; done()'s last say.
  bool run_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      if (!flush()) return done();
      if (done()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::string in;
      bool open = wire_->recv(&in, 20);
      if (!in.empty() && nghttp2_session_mem_recv(ng_, reinterpret_cast<const uint8_t*>(in.data()), in.size()) < 0)
        return done();
      if (!open) return flush() && done();
    }
  }
  bool run_until_closed(const std::vector<int32_t>& ids, int timeout_ms = 10000) {
    return run_until(
        [&] {
          for (int32_t id : ids)
            if (!stream(id) || !stream(id)->closed) return false;
          return true;
        },
        timeout_ms);
  }

 private:
  bool flush() {
    std::string out;
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(ng_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
    }
    return out.empty() || wire_->send(out);
  }

  static H2Client* self(void* p) { return static_cast<H2Client*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Stream* st = self(user)->stream(frame->hd.stream_id);
    if (!st) return 0;
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status")
      st->status = atoi(v.c_str());
    else
      st->fields[n] = v;
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    if (Stream* st = self(user)->stream(id)) st->body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Stream* st = self(user)->stream(frame->hd.stream_id);
    if (st && frame->hd.type == NGHTTP2_RST_STREAM) st->reset_seen = true;
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t error, void* user) {
    if (Stream* st = self(user)->stream(id)) {
      st->closed = true;
      st->error = error;
    }
    return 0;
  }
  static ssize_t read_upload(nghttp2_session* ng, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                             nghttp2_data_source*, void*) {
    Stream* st = static_cast<Stream*>(nghttp2_session_get_stream_user_data(ng, id));
    size_t n = std::min(length, st->upload.size() - st->upload_at);
    memcpy(buf, st->upload.data() + st->upload_at, n);
    st->upload_at += n;
    if (st->upload_at == st->upload.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  std::unique_ptr<Wire> wire_;
  nghttp2_session* ng_ = nullptr;
  std::map<int32_t, std::unique_ptr<Stream>> streams_;
};

// ---- the tests ---------------------------------------------------------------------------------
enum class Transport { kPlain, kTls };

class H2Session : public ::testing::TestWithParam<Transport> {
 protected:
  static void SetUpTestSuite() {
    chain_ = new pt::Chain(pt::make_chain(0));
    file_ = new std::string(pt::pseudo_random_bytes(300000, 27));
    g_file_path = pt::write_temp_file("h2-client.bin", *file_);
  }
  static void TearDownTestSuite() {
    delete chain_;
    delete file_;
  }

  void SetUp() override {
    g_held.clear();
    g_ids.clear();
    bool tls = GetParam() == Transport::kTls;
    http_server* server = tls ? pt::https_loopback_server(chain_->leaf.cert, chain_->leaf.key, 128)
                              : pt::loopback_http_server();
    ASSERT_NE(server, nullptr);
    uint32_t bits = tls ? 1u : 2u;  // ALPN "h2"; the preface on a plain connection
    ASSERT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, server, HTTP_OPT_HTTP2, &bits, 4), 0);
    g_server = server;
    server_ = std::make_unique<pt::LoopServer>(server, host);
  }
  void TearDown() override { server_.reset(); }

  // A connection that speaks HTTP/2: prior knowledge on plain TCP, ALPN "h2" over TLS.
  std::unique_ptr<H2Client> connect() {
    uint16_t port = server_->port();
    if (GetParam() == Transport::kPlain) {
      auto wire = std::make_unique<PlainWire>(port);
      EXPECT_TRUE(wire->client.connected());
      return std::make_unique<H2Client>(std::move(wire));
    }
    auto wire = std::make_unique<TlsWire>(port);
    EXPECT_TRUE(wire->client.connected());
    static const unsigned char kAlpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_set_alpn_protos(wire->client.ssl(), kAlpn, sizeof kAlpn);
    EXPECT_TRUE(wire->client.handshake());
    const unsigned char* chosen = nullptr;
    unsigned chosen_len = 0;
    SSL_get0_alpn_selected(wire->client.ssl(), &chosen, &chosen_len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(chosen), chosen_len), "h2");
    return std::make_unique<H2Client>(std::move(wire));
  }

  std::unique_ptr<pt::LoopServer> server_;
  static pt::Chain* chain_;
  static std::string* file_;
};
pt::Chain* H2Session::chain_ = nullptr;
std::string* H2Session::file_ = nullptr;

// Each kind of answer on its own stream of one connection: status, code, the fields that tell
// the length, and the body.
TEST_P(H2Session, AnswersOfEveryKind) {
  auto c = connect();
  std::string upload = pt::pseudo_random_bytes(700001, 28);  // beyond the stream's window
  std::string echoed = "bytes=700001 digest=" + std::to_string(digest(kDigestStart, upload.data(), upload.size()));
  struct Case {
    const char* what;
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> fields;
    const std::string* upload;
    int status;
    std::string body;
    const char* length;  // content-length the response must carry; null: none
  } cases[] = {
      {"a status", "GET", "/status", {}, nullptr, 200, "", "0"},
      {"a miss", "GET", "/nothing", {}, nullptr, 404, "", "0"},
      {"unknown length", "GET", "/stream?n=4", {}, nullptr, 200, "piece 4\npiece 3\npiece 2\npiece 1\n", nullptr},
      {"a whole file", "GET", "/file", {}, nullptr, 200, *file_, "300000"},
      {"a range", "GET", "/file", {{"range", "bytes=1000-1999"}}, nullptr, 206, file_->substr(1000, 1000), "1000"},
      {"a range to the end", "GET", "/file", {{"range", "bytes=-10"}}, nullptr, 206, file_->substr(299990), "10"},
      {"a POST body with its length",
       "POST",
       "/echo",
       {{"content-length", "700001"}},
       &upload,
       200,
       echoed + " length=700001",
       nullptr},
      {"a POST body without a length", "POST", "/echo", {}, &upload, 200, echoed + " length=0", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    int32_t id = c->request(k.method, k.path, k.fields, k.upload);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(c->run_until_closed({id}));
    Stream* st = c->stream(id);
    EXPECT_EQ(st->error, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    EXPECT_FALSE(st->reset_seen);
    EXPECT_EQ(st->status, k.status);
    if (k.body.size() > 200) {
      EXPECT_TRUE(st->body == k.body) << st->body.size() << " bytes";
    } else {
      EXPECT_EQ(st->body, k.body);
    }
    if (k.length) {
      EXPECT_EQ(st->fields["content-length"], k.length);
    } else if (k.method == "GET") {
      EXPECT_EQ(st->fields.count("content-length"), 0u);
    }
    EXPECT_EQ(st->fields.count("connection"), 0u);
    EXPECT_EQ(st->fields.count("transfer-encoding"), 0u);
    if (k.status == 206) {
      EXPECT_EQ(st->fields["content-range"].rfind("bytes ", 0), 0u) << st->fields["content-range"];
    }
  }
  EXPECT_EQ(server_->client_count(), 1u);
}

// Fifty streams open at once on one connection, each answered whole; the connection is one client.
TEST_P(H2Session, FiftyStreamsOnOneConnection) {
  auto c = connect();
  std::vector<int32_t> ids;
  for (int i = 0; i < 50; ++i) {
    std::string path = i % 5 == 4 ? "/file" : "/stream?n=" + std::to_string(1 + i % 7);
    ids.push_back(c->request("GET", path));
    ASSERT_GT(ids.back(), 0);
  }
  ASSERT_TRUE(c->run_until_closed(ids, 20000));
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE("stream " + std::to_string(ids[static_cast<size_t>(i)]));
    Stream* st = c->stream(ids[static_cast<size_t>(i)]);
    EXPECT_EQ(st->status, 200);
    EXPECT_EQ(st->error, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
    if (i % 5 == 4) {
      EXPECT_TRUE(st->body == *file_) << st->body.size() << " bytes";
    } else {
      std::string want;
      for (int n = 1 + i % 7; n > 0; --n) want += "piece " + std::to_string(n) + "\n";
      EXPECT_EQ(st->body, want);
    }
  }
  // Every stream was a request of its own.
  std::vector<int32_t> seen = g_ids.copy();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::unique(seen.begin(), seen.end()) - seen.begin(), 50);
  EXPECT_EQ(server_->client_count(), 1u);
}

// http_stop_response resets its stream (CANCEL) and leaves the connection and its other streams
// alone: the other held request is answered afterwards, and a new stream is served.
TEST_P(H2Session, StopResetsOneStream) {
  auto c = connect();
  int32_t first = c->request("GET", "/hold");
  int32_t second = c->request("GET", "/hold");
  ASSERT_TRUE(c->run_until([] { return g_held.size() >= 2; }));
  int32_t stopped = g_held.at(0), kept = g_held.at(1);
  EXPECT_EQ(http_stop_response(g_server, stopped), 0);
  ASSERT_TRUE(c->run_until_closed({first}));
  EXPECT_TRUE(c->stream(first)->reset_seen);
  EXPECT_EQ(c->stream(first)->error, static_cast<uint32_t>(NGHTTP2_CANCEL));
  EXPECT_FALSE(c->stream(second)->closed);

  EXPECT_EQ(http_response_status(g_server, kept, 200, "OK", nullptr, finished, nullptr), 0);
  int32_t third = c->request("GET", "/stream?n=2");
  ASSERT_TRUE(c->run_until_closed({second, third}));
  EXPECT_EQ(c->stream(second)->status, 200);
  EXPECT_EQ(c->stream(second)->error, static_cast<uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_EQ(c->stream(third)->body, "piece 2\npiece 1\n");
  EXPECT_EQ(server_->client_count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Transports, H2Session, ::testing::Values(Transport::kPlain, Transport::kTls),
                         [](const ::testing::TestParamInfo<Transport>& info) {
                           return info.param == Transport::kPlain ? std::string("h2c") : std::string("h2_alpn");
                         });

}  // namespace
