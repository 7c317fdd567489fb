-- Stops each thread after BENCH_PER_THREAD answers, so that a run sends a fixed number of
-- requests (threads × BENCH_PER_THREAD, plus at most one in flight per connection).
local limit = tonumber(os.getenv("BENCH_PER_THREAD") or "1000")
local seen = 0
function response(status, headers, body)
  seen = seen + 1
  if seen >= limit then wrk.thread:stop() end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout))
end
