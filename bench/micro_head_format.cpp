// Formatting response heads with http_response_make: the status answer, the small streamed answer
// of the benchmarks and a ranged file answer with extra lines.
#include <benchmark/benchmark.h>

#include <cstring>

#include "portico.h"

namespace {

// Times one head layout: each iteration formats the same rsp into the same static buffer, so no
// allocation by this loop enters the figure.
void format(benchmark::State& state, const http_response& rsp) {
  static char storage[16384];
  uv_buf_t head = uv_buf_init(storage, sizeof storage);
  for (auto _ : state) {
    int len = http_response_make(&head, &rsp);
    benchmark::DoNotOptimize(len);
    // Makes the compiler treat the bytes written to storage as observed, since nothing here reads
    // them back.
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// Zeroes the whole record first, so fields a benchmark leaves unset are 0 or null, not stack
// garbage. The reason text is kept by pointer and must outlive the result.
http_response base(int32_t status, const char* reason) {
  http_response rsp;
  memset(&rsp, 0, sizeof rsp);
  rsp.http_major = 1;
  rsp.http_minor = 1;
  rsp.status_code = status;
  rsp.reason = reason;
  return rsp;
}

void BM_HeadStatus(benchmark::State& state) { format(state, base(200, "OK")); }

void BM_HeadHello(benchmark::State& state) {
  http_response rsp = base(200, "OK");
  rsp.content_type = "text/plain";
  rsp.content_length = 13;
  rsp.connection = 1;
  format(state, rsp);
}

void BM_HeadRangedFile(benchmark::State& state) {
  // The null ends the list. One entry carries its own CRLF and the others do not, so both forms
  // are exercised.
  static const char* extra[] = {"Cache-Control: max-age=3600", "Last-Modified: Tue, 15 Nov 1994 08:12:31 GMT\r\n",
                                "ETag: \"5d8c72a5edda8\"", nullptr};
  http_response rsp = base(206, "Partial Content");
  rsp.content_type = "application/octet-stream";
  rsp.range_start = 1048576;
  rsp.range_end = 67108863;
  rsp.range_total = 67108864;
  // The range end is inclusive: 67108863 - 1048576 + 1 = 66060288 bytes, equal to total minus
  // start.
  rsp.content_length = 67108864 - 1048576;
  rsp.connection = 2;
  rsp.extra_headers = extra;
  format(state, rsp);
}

}  // namespace

BENCHMARK(BM_HeadStatus);
BENCHMARK(BM_HeadHello);
BENCHMARK(BM_HeadRangedFile);
