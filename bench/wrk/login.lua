-- Signs in the seeded accounts bench0@bench.test … bench<N-1>@bench.test in turn, each wrk
-- thread starting at its own offset. N comes from BENCH_ACCOUNTS, the password from
-- BENCH_PASSWORD.
-- The RESULT line at the end comes from report.lua beside this file.
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")

local accounts = tonumber(os.getenv("BENCH_ACCOUNTS") or "1000")
local password = os.getenv("BENCH_PASSWORD") or ""
local threads = 0

function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end

local i = 0
function init(args)
  i = (tid or 0) * 7919
end

function request()
  i = i + 1
  local body = string.format('{"email":"bench%d@bench.test","password":"%s"}', i % accounts, password)
  return wrk.format("POST", nil, { ["Content-Type"] = "application/json" }, body)
end
