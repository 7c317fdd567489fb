-- Prints one machine-readable line at the end of a wrk run:
-- RESULT requests duration_us p50_us p99_us non2xx socket_errors
-- Optional environment: BENCH_METHOD (e.g. OPTIONS), BENCH_HEADERS ("Name: value|Name: value").
local method = os.getenv("BENCH_METHOD")
if method and method ~= "" then wrk.method = method end
local hs = os.getenv("BENCH_HEADERS")
if hs and hs ~= "" then
  for h in string.gmatch(hs, "[^|]+") do
    local name, value = string.match(h, "^%s*([^:]+):%s*(.*)$")
    if name then wrk.headers[name] = value end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %d %d %d %d %d %d\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99), e.status,
    e.connect + e.read + e.write + e.timeout))
end
