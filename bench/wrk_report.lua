-- wrk script of scripts/bench.sh: one machine-readable line at the end of a run.  With
-- BENCH_CLOSE=1 every request asks for "Connection: close", so every request is a new connection.
if os.getenv("BENCH_CLOSE") == "1" then
  wrk.headers["Connection"] = "close"
end

done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d bytes=%d duration_us=%d p50_us=%.1f p99_us=%.1f errors=%d status_errors=%d\n",
    summary.requests, summary.bytes, summary.duration, latency:percentile(50), latency:percentile(99),
    e.connect + e.read + e.write + e.timeout, e.status))
end
