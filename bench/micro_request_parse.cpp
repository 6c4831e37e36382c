// Parsing a browser's request through http_request_parse on a client that has no socket: the
// parser, the captures, the raw header text and the request record, without the network.
#include <benchmark/benchmark.h>

#include <cstring>

#include "http/conn.h"
#include "base/alloc.h"
#include "http/http_server.h"
#include "http/request.h"
#include "portico.h"

namespace {

// What a current desktop browser sends for a page: 14 header lines, about 700 bytes.
const char kBrowserRequest[] =
    "GET /articles/2024/portico-benchmarks?ref=home&lang=en HTTP/1.1\r\n"
    "Host: www.example.test\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua: \"Chromium\";v=\"124\", \"Not-A.Brand\";v=\"99\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,*/*;q=0.8\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Referer: https://www.example.test/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: en-GB,en;q=0.9\r\n"
    "Cookie: session=6f1c2b9e8a7d4c3b; theme=dark; consent=1\r\n"
    "\r\n";

const char kTinyRequest[] = "GET /hello HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n";

struct fixture {
  http_server* server = zalloc<http_server>();
  http_client* client = zalloc<http_client>();

  fixture() {
    list_init(&server->clients);
    list_init(&server->calls.queue);
    client->server = server;
    http_parser_init(&client->parser, HTTP_REQUEST);
    client->capture_row = -1;
  }
  ~fixture() {
    free_request(client->request);
    free(client);
    free(server);
  }
};

// The whole request in one block, or cut in two at `split` (a token split across two reads).
void parse(benchmark::State& state, const char* text, size_t split) {
  http_log_level(2);  // the per-request debug lines are filtered, as in production
  fixture f;
  const size_t len = strlen(text);
  for (auto _ : state) {
    int32_t rc;
    if (split == 0) {
      rc = http_request_parse(text, static_cast<int32_t>(len), f.client);
    } else {
      rc = http_request_parse(text, static_cast<int32_t>(split), f.client);
      rc |= http_request_parse(text + split, static_cast<int32_t>(len - split), f.client);
    }
    if (rc != 0) {
      state.SkipWithError("parse failed");
      break;
    }
    // The writer releases each answered request; here nothing answers, so release it at once.
    free_request(f.client->request);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * len));
  state.SetItemsProcessed(state.iterations());
}

void BM_ParseBrowserRequest(benchmark::State& state) { parse(state, kBrowserRequest, 0); }
void BM_ParseBrowserRequestSplit(benchmark::State& state) {
  // Cut inside the User-Agent value, as a 512-byte read would.
  parse(state, kBrowserRequest, 300);
}
void BM_ParseTinyRequest(benchmark::State& state) { parse(state, kTinyRequest, 0); }

}  // namespace

BENCHMARK(BM_ParseBrowserRequest);
BENCHMARK(BM_ParseBrowserRequestSplit);
BENCHMARK(BM_ParseTinyRequest);
