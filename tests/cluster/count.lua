-- wrk script: counts answers by class so that a test can tell failed requests (no answer, or
-- a balancer's 5xx) from answers the route gives on purpose (401 for a bad refresh token).
-- WRK_METHOD, WRK_BODY and WRK_HEADER (one "Name: value") set the request.
local method = os.getenv("WRK_METHOD") or "GET"
local body = os.getenv("WRK_BODY")
local header = os.getenv("WRK_HEADER")
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  ok, client_errors, server_errors = 0, 0, 0
  wrk.method = method
  if body then
    wrk.body = body
    wrk.headers["Content-Type"] = "application/json"
  end
  if header then
    local name, value = header:match("^([^:]+):%s*(.*)$")
    if name then wrk.headers[name] = value end
  end
end

function response(status, headers, body)
  if status >= 500 then
    server_errors = server_errors + 1
  elseif status >= 400 then
    client_errors = client_errors + 1
  else
    ok = ok + 1
  end
end

function done(summary, latency, requests)
  local o, c, s = 0, 0, 0
  for _, t in ipairs(threads) do
    o = o + t:get("ok")
    c = c + t:get("client_errors")
    s = s + t:get("server_errors")
  end
  local e = summary.errors
  io.write(string.format("RESULT requests=%d ok=%d client_errors=%d server_errors=%d " ..
    "connect=%d read=%d write=%d timeout=%d p99_ms=%.2f\n",
    summary.requests, o, c, s, e.connect, e.read, e.write, e.timeout,
    latency:percentile(99) / 1000))
end
