// File-response headers on the wire: media types, the connection's next-file type and lines,
// validators and conditional answers, Range read strictly, the Date line, and status answers
// without a length where none may be given.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <uv.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <regex>
#include <string>

#include "portico.h"
#include "support/harness.h"
#include "platform/platform_libc.h"

namespace {

std::mutex mu;
std::string g_path;       // the file every request is answered with
std::string g_next_type;  // set on the connection before the send ("" none)
std::string g_next_headers;
int32_t g_status = 0;  // answer with http_response_status instead (0: file)
http_server* g_server = nullptr;
std::atomic<int32_t> last_id{0};
std::atomic<int32_t> next_type_result{0};

int handle(http_request* request) {
  int32_t keep = 0;
  http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_KEEPALIVE_MS, &keep, 4);
  std::lock_guard<std::mutex> lock(mu);
  if (!g_next_type.empty())
    next_type_result = http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_NEXT_FILE_CONTENT_TYPE,
                                    const_cast<char*>(g_next_type.c_str()), -1);
  if (!g_next_headers.empty())
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, request->client, HTTP_OPT_NEXT_FILE_HEADERS,
                 const_cast<char*>(g_next_headers.data()), static_cast<int32_t>(g_next_headers.size()));
  last_id = request->id;
  if (g_status)
    http_response_status(g_server, request->id, g_status, "Status", nullptr, nullptr, nullptr);
  else
    http_file_send_start(g_server, request->id, g_path.c_str(), nullptr, nullptr);
  return 0;
}

std::string http_date(time_t t) {
  static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  struct tm tm;
  gmtime_r(&t, &tm);
  char out[64];
  snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
           tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

// The validators the server must send for a file, from the file's own status.
struct Validators {
  std::string etag;
  std::string last_modified;
  time_t mtime;
};

// A file's status through the event library, as the server takes it (the C runtime's stat on
// Windows has neither a file number nor sub-second times).
// The loop the event library's synchronous file calls are made on; it never runs.
uv_loop_t* fs_loop() {
  static uv_loop_t loop;
  static bool ready = uv_loop_init(&loop) == 0;
  EXPECT_TRUE(ready);
  return &loop;
}

uv_stat_t file_status(const std::string& path) {
  uv_fs_t req;
  uv_stat_t st{};
  EXPECT_EQ(uv_fs_stat(fs_loop(), &req, path.c_str(), nullptr), 0) << path;
  if (req.result == 0) st = req.statbuf;
  uv_fs_req_cleanup(&req);
  return st;
}

Validators validators_of(const std::string& path) {
  uv_stat_t st = file_status(path);
  unsigned long long ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                          static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  char tag[96];
  snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
           static_cast<unsigned long long>(st.st_size), ns);
  time_t mtime = static_cast<time_t>(st.st_mtim.tv_sec);
  return {tag, http_date(mtime), mtime};
}

// Sets the file's access and modification times.  Windows keeps times in 100 ns steps, set
// through the event library's seconds as a double (a few hundred nanoseconds exact).
void set_file_time(const std::string& path, time_t sec, long nsec) {
#if defined(_WIN32)
  uv_fs_t req;
  double t = static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
  int rc = uv_fs_utime(fs_loop(), &req, path.c_str(), t, t, nullptr);
  uv_fs_req_cleanup(&req);
  ASSERT_EQ(rc, 0) << path;
#else
  struct timespec times[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
#endif
}

// Sets the file's modification time to a whole second (the If-Modified-Since cases need it).
void set_mtime(const std::string& path, time_t t) { set_file_time(path, t, 0); }

// The date an HTTP date names, read back independently of the server's parser; -1 if it is none.
time_t parse_http_date(const std::string& text) {
  static const char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  char wday[4], month[4];
  struct tm tm = {};
  int used = 0;
  if (sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wday, &tm.tm_mday, month,
             &tm.tm_year, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 7 ||
      static_cast<size_t>(used) != text.size())
    return -1;
  const char* at = strstr(kMonths, month);
  if (strlen(month) != 3 || !at || (at - kMonths) % 3 != 0) return -1;
  tm.tm_mon = static_cast<int>((at - kMonths) / 3);
  tm.tm_year -= 1900;
  return timegm(&tm);
}

class FileHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    pt::log_capture_start();
    {
      std::lock_guard<std::mutex> lock(mu);
      g_next_type.clear();
      g_next_headers.clear();
      g_status = 0;
    }
    data_ = "0123456789abcdefghij";  // 20 bytes
    g_path = pt::write_temp_file("page.html", data_);
    set_mtime(g_path, 1700000000);
    server_ = std::make_unique<pt::LoopServer>(handle);
    ASSERT_TRUE(server_->running());
    g_server = server_->server();
  }
  void TearDown() override { server_.reset(); }

  int32_t set_server(int32_t option, uint32_t v) {
    int32_t r = -2;
    server_->on_loop([&] { r = http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, option, &v, 4); });
    return r;
  }
  int32_t set_types(const char* text, int32_t length = -1) {
    int32_t r = -2;
    server_->on_loop([&] {
      r = http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, HTTP_OPT_MIME_TYPES, const_cast<char*>(text), length);
    });
    return r;
  }
  // One request on a fresh connection, the whole answer (the connection closes after it).  The
  // head's "Connection: close" line, which every such answer carries, is left out of what is
  // returned, so that the cases below show only what the options add.
  std::string exchange(const std::string& headers = "", const std::string& method = "GET") {
    pt::RawClient client(server_->port());
    EXPECT_TRUE(client.send(method + " /page.html HTTP/1.1\r\nHost: a\r\n" + headers + "\r\n"));
    std::string seen;
    EXPECT_TRUE(client.wait_closed(3000, &seen));
    size_t close = seen.find("\r\nConnection: close\r\n");
    EXPECT_TRUE(close != std::string::npos && close < seen.find("\r\n\r\n")) << seen;
    if (close != std::string::npos) seen.erase(close + 2, 19);
    return seen;
  }

  std::string data_;
  std::unique_ptr<pt::LoopServer> server_;
};

const char kOctet[] = "Content-Type: application/octet-stream\r\n";

// Each option alone, and none: the exact head it gives.
TEST_F(FileHeaders, EachOptionAloneGivesItsHead) {
  EXPECT_EQ(exchange(), std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\n\r\n" + data_);

  ASSERT_EQ(set_types(nullptr), 0);  // the built-in table
  EXPECT_EQ(exchange(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 20\r\n\r\n" + data_);
  ASSERT_EQ(set_types("", 0), 0);  // no table again
  EXPECT_EQ(exchange(), std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\n\r\n" + data_);

  ASSERT_EQ(set_server(HTTP_OPT_FILE_VALIDATORS, 1), 0);
  Validators v = validators_of(g_path);
  EXPECT_EQ(exchange(), std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\nLast-Modified: " +
                            v.last_modified + "\r\nETag: " + v.etag + "\r\nAccept-Ranges: bytes\r\n\r\n" + data_);
  ASSERT_EQ(set_server(HTTP_OPT_FILE_VALIDATORS, 0), 0);

  {
    std::lock_guard<std::mutex> lock(mu);
    g_next_type = "text/x-test";
    g_next_headers = "Cache-Control: no-cache\nContent-Disposition: attachment; filename=\"p.html\"\r\n";
  }
  EXPECT_EQ(exchange(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/x-test\r\nContent-Length: 20\r\n"
            "Cache-Control: no-cache\r\nContent-Disposition: attachment; filename=\"p.html\"\r\n\r\n" +
                data_);
}

TEST_F(FileHeaders, TableLookupByLastExtensionWithoutCase) {
  ASSERT_EQ(set_types("html text/html\nGZ application/gzip\r\n"), 0);
  uint32_t count = 0;
  int32_t len = 4;
  server_->on_loop([&] { http_get_opt(HTTP_OPT_LEVEL_SERVER, g_server, HTTP_OPT_MIME_TYPES, &count, &len); });
  EXPECT_EQ(count, 2u);
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {{"a.HTML", "text/html"},
               {"a.tar.gz", "application/gzip"},
               {"a.css", "application/octet-stream"},
               {"noext", "application/octet-stream"},
               {".html", "application/octet-stream"}};
  for (const Case& c : cases) {
    g_path = pt::write_temp_file(c.name, "x");
    std::string seen = exchange();
    EXPECT_EQ(pt::head_of(seen),
              std::string("HTTP/1.1 200 OK\r\nContent-Type: ") + c.type + "\r\nContent-Length: 1\r\n\r\n")
        << c.name;
  }
}

TEST_F(FileHeaders, BadOptionValuesAreRefusedAndChangeNothing) {
  EXPECT_EQ(set_types("html\n"), -1);
  EXPECT_EQ(set_types("h/tml text/html\n"), -1);
  EXPECT_EQ(set_types("html text/html\x01\n"), -1);
  EXPECT_EQ(pt::head_of(exchange()), std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\n\r\n");
  uint32_t v = 1;
  int32_t len = 0;
  server_->on_loop([&] {
    // Options the server does not have stay refused at both levels.
    EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, 1, &v, 4), -1);
    EXPECT_EQ(http_get_opt(HTTP_OPT_LEVEL_SERVER, g_server, 35, &v, &len), -1);
    EXPECT_EQ(http_set_opt(HTTP_OPT_LEVEL_SERVER, g_server, HTTP_OPT_DATE, nullptr, 4), -1);
  });
  // Lines that would end the head or smuggle another line in are refused at the connection.
  struct Probe {
    std::string text;
    int32_t option;
  } probes[] = {{"X-A: 1\r\n\r\nHTTP/1.1 200 OK", HTTP_OPT_NEXT_FILE_HEADERS},
                {"no colon", HTTP_OPT_NEXT_FILE_HEADERS},
                {"Bad Name: x", HTTP_OPT_NEXT_FILE_HEADERS},
                {"X-A: a\rb", HTTP_OPT_NEXT_FILE_HEADERS},
                {"text/html\r\nX-B: 1", HTTP_OPT_NEXT_FILE_CONTENT_TYPE},
                {"", HTTP_OPT_NEXT_FILE_CONTENT_TYPE}};
  std::atomic<int> refused{0};
  std::atomic<int32_t> kept_len{-1};
  server_.reset();
  server_ = std::make_unique<pt::LoopServer>([&](http_request* r) {
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_NEXT_FILE_HEADERS, const_cast<char*>("X-Ok: 1"), -1);
    for (const Probe& p : probes)
      refused += http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, p.option, const_cast<char*>(p.text.c_str()), -1) ==
                 -1;
    int32_t n = 0;
    http_get_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_NEXT_FILE_HEADERS, nullptr, &n);
    kept_len = n;
    int32_t keep = 0;
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_KEEPALIVE_MS, &keep, 4);
    http_file_send_start(r->client ? server_->server() : nullptr, r->id, g_path.c_str(), nullptr, nullptr);
    return 0;
  });
  g_server = server_->server();
  std::string seen = exchange();
  EXPECT_EQ(refused.load(), static_cast<int>(sizeof probes / sizeof probes[0]));
  EXPECT_EQ(kept_len.load(), 7);
  EXPECT_EQ(pt::head_of(seen),
            std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\nX-Ok: 1\r\n\r\n");
}

struct Conditional {
  const char* name;
  std::string headers;  // request header lines; "$ETAG" and "$DATE" are the file's
  int status;
  const char* content_range;  // for a 206
  size_t first, length;       // body bytes
};

std::string expand(std::string s, const Validators& v) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"$ETAG", v.etag}, {"$DATE", v.last_modified}}) {
    for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
  }
  return s;
}

TEST_F(FileHeaders, ConditionalAndRangedRequests) {
  ASSERT_EQ(set_server(HTTP_OPT_FILE_VALIDATORS, 1), 0);
  Validators v = validators_of(g_path);
  const std::string older = "If-Modified-Since: " + http_date(v.mtime - 1) + "\r\n";
  const std::string newer = "If-Modified-Since: " + http_date(v.mtime + 3600) + "\r\n";
  const Conditional cases[] = {
      {"none", "", 200, "", 0, 20},
      {"inm_match", "If-None-Match: $ETAG\r\n", 304, "", 0, 0},
      {"inm_star", "If-None-Match: *\r\n", 304, "", 0, 0},
      {"inm_in_list_weak", "If-None-Match: \"x\", W/$ETAG\r\n", 304, "", 0, 0},
      {"inm_no_match", "If-None-Match: \"other\"\r\n", 200, "", 0, 20},
      {"ims_older", older, 200, "", 0, 20},
      {"ims_equal", "If-Modified-Since: $DATE\r\n", 304, "", 0, 0},
      {"ims_newer", newer, 304, "", 0, 0},
      {"ims_malformed", "If-Modified-Since: yesterday\r\n", 200, "", 0, 20},
      {"inm_no_match_wins_over_ims", "If-None-Match: \"other\"\r\nIf-Modified-Since: $DATE\r\n", 200, "", 0, 20},
      {"range", "Range: bytes=5-9\r\n", 206, "5-9/20", 5, 5},
      {"range_first_byte", "Range: bytes=0-0\r\n", 206, "0-0/20", 0, 1},
      {"range_suffix", "Range: bytes=-4\r\n", 206, "16-19/20", 16, 4},
      {"range_open", "Range: bytes=18-\r\n", 206, "18-19/20", 18, 2},
      {"range_list_whole", "Range: bytes=0-1,5-6\r\n", 200, "", 0, 20},
      {"range_other_unit", "Range: items=0-1\r\n", 200, "", 0, 20},
      {"range_past_end", "Range: bytes=30-\r\n", 200, "", 0, 20},
      {"if_range_match", "Range: bytes=5-9\r\nIf-Range: $ETAG\r\n", 206, "5-9/20", 5, 5},
      {"if_range_date_match", "Range: bytes=5-9\r\nIf-Range: $DATE\r\n", 206, "5-9/20", 5, 5},
      {"if_range_mismatch", "Range: bytes=5-9\r\nIf-Range: \"stale\"\r\n", 200, "", 0, 20},
      {"if_range_weak_is_no_match", "Range: bytes=5-9\r\nIf-Range: W/$ETAG\r\n", 200, "", 0, 20},
  };
  for (const Conditional& c : cases) {
    std::string seen = exchange(expand(c.headers, v));
    std::string head;
    if (c.status == 304) {
      head = "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + v.last_modified + "\r\nETag: " + v.etag + "\r\n\r\n";
    } else {
      head = c.status == 206 ? "HTTP/1.1 206 The server has fulfilled the partial GET request for the resource\r\n"
                             : "HTTP/1.1 200 OK\r\n";
      head += kOctet;
      // The head writes no Content-Range for a range from 0 to 0: the sender adds it as a line.
      bool zero = std::string(c.content_range).rfind("0-0/", 0) == 0;
      if (c.status == 206 && !zero) head += std::string("Content-Range: bytes ") + c.content_range + "\r\n";
      head += "Content-Length: " + std::to_string(c.length) + "\r\nLast-Modified: " + v.last_modified +
              "\r\nETag: " + v.etag + "\r\nAccept-Ranges: bytes\r\n";
      if (zero) head += std::string("Content-Range: bytes ") + c.content_range + "\r\n";
      head += "\r\n";
    }
    EXPECT_EQ(seen, head + data_.substr(c.first, c.length)) << c.name;
  }
  // HEAD gets the same answer without the body; another method is answered unconditionally.
  EXPECT_EQ(pt::status_line(exchange(expand("If-None-Match: $ETAG\r\n", v), "HEAD")), "HTTP/1.1 304 Not Modified");
  EXPECT_EQ(pt::status_line(exchange(expand("If-None-Match: $ETAG\r\n", v), "POST")), "HTTP/1.1 200 OK");
}

TEST_F(FileHeaders, EtagChangesWithTheFileAndTheNextFileLinesGoWithA304) {
  ASSERT_EQ(set_server(HTTP_OPT_FILE_VALIDATORS, 1), 0);
  Validators before = validators_of(g_path);
  {
    std::lock_guard<std::mutex> lock(mu);
    g_next_headers = "Cache-Control: no-cache";
  }
  EXPECT_EQ(exchange("If-None-Match: " + before.etag + "\r\n"),
            "HTTP/1.1 304 Not Modified\r\nLast-Modified: " + before.last_modified + "\r\nETag: " + before.etag +
                "\r\nCache-Control: no-cache\r\n\r\n");
  // Rewritten in place with the same size within the same second: only the nanoseconds differ.
  {
    FILE* f = fopen(g_path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    fputs("ABCDEFGHIJ0123456789", f);
    fclose(f);
  }
  set_file_time(g_path, before.mtime, 500);
  Validators after = validators_of(g_path);
  EXPECT_NE(after.etag, before.etag);
  std::string seen = exchange("If-None-Match: " + before.etag + "\r\nRange: bytes=0-1\r\nIf-Range: " + before.etag +
                              "\r\n");
  EXPECT_EQ(pt::status_line(seen), "HTTP/1.1 200 OK");
  EXPECT_NE(seen.find("ETag: " + after.etag + "\r\n"), std::string::npos);
  EXPECT_EQ(pt::body_of(seen), "ABCDEFGHIJ0123456789");
}

TEST_F(FileHeaders, NextFileOptionsAreUsedOnce) {
  pt::RawClient client(server_->port());
  std::atomic<int> step{0};
  // Keep the connection: two file responses on it, the options set before the first only.
  server_.reset();
  server_ = std::make_unique<pt::LoopServer>([&](http_request* r) {
    int32_t keep = 2000;
    http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_KEEPALIVE_MS, &keep, 4);
    if (step++ == 0) {
      http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_NEXT_FILE_CONTENT_TYPE, const_cast<char*>("a/b"), 3);
      http_set_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_NEXT_FILE_HEADERS, const_cast<char*>("X-Once: 1"),
                   -1);
      char text[16];
      int32_t len = sizeof text;
      EXPECT_EQ(http_get_opt(HTTP_OPT_LEVEL_CLIENT, r->client, HTTP_OPT_NEXT_FILE_CONTENT_TYPE, text, &len), 0);
      EXPECT_EQ(std::string(text), "a/b");
      EXPECT_EQ(len, 3);
    }
    http_file_send_start(g_server, r->id, g_path.c_str(), nullptr, nullptr);
    return 0;
  });
  g_server = server_->server();
  pt::RawClient c(server_->port());
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::head_of(c.read_response()),
            "HTTP/1.1 200 OK\r\nContent-Type: a/b\r\nContent-Length: 20\r\nX-Once: 1\r\n\r\n");
  ASSERT_TRUE(c.send("GET /a HTTP/1.1\r\nHost: a\r\n\r\n"));
  EXPECT_EQ(pt::head_of(c.read_response()),
            std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\n\r\n");
}

TEST_F(FileHeaders, StatusAnswersWithoutALengthWhereNoneMayBeGiven) {
  struct Case {
    int32_t status;
    bool length;
  } cases[] = {{100, false}, {103, false}, {204, false}, {304, false}, {200, true}, {404, true}, {500, true}};
  for (const Case& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      g_status = c.status;
    }
    std::string seen = exchange();
    EXPECT_EQ(seen, "HTTP/1.1 " + std::to_string(c.status) + " Status\r\n" +
                        (c.length ? "Content-Length: 0\r\n" : "") + "\r\n")
        << c.status;
  }
}

TEST_F(FileHeaders, DateLineFormatAndOncePerSecond) {
  {
    std::lock_guard<std::mutex> lock(mu);
    g_status = 404;
  }
  EXPECT_EQ(exchange(), "HTTP/1.1 404 Status\r\nContent-Length: 0\r\n\r\n");
  ASSERT_EQ(set_server(HTTP_OPT_DATE, 1), 0);
  const std::regex line(
      "^HTTP/1\\.1 404 Status\r\nDate: ((Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-3][0-9] "
      "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] "
      "GMT)\r\nContent-Length: 0\r\n\r\n$");
  // Two answers in the same second carry the same text; a pair that straddles a second boundary
  // is tried again.
  bool same_pair = false;
  for (int attempt = 0; attempt < 5 && !same_pair; ++attempt) {
    std::smatch a, b;
    std::string first = exchange();
    std::string second = exchange();
    ASSERT_TRUE(std::regex_match(first, a, line)) << first;
    ASSERT_TRUE(std::regex_match(second, b, line)) << second;
    same_pair = a[1] == b[1];
    // Parsed back, the text is the date it names.
    time_t named = parse_http_date(a[1].str());
    ASSERT_NE(named, -1) << a[1].str();
    EXPECT_EQ(http_date(named), a[1].str());
  }
  EXPECT_TRUE(same_pair);
  // File responses carry it too, right behind the status line.
  {
    std::lock_guard<std::mutex> lock(mu);
    g_status = 0;
  }
  std::string seen = exchange();
  EXPECT_EQ(seen.compare(0, 23, "HTTP/1.1 200 OK\r\nDate: "), 0) << seen;
  ASSERT_EQ(set_server(HTTP_OPT_DATE, 0), 0);
  EXPECT_EQ(pt::head_of(exchange()), std::string("HTTP/1.1 200 OK\r\n") + kOctet + "Content-Length: 20\r\n\r\n");
}

}  // namespace
