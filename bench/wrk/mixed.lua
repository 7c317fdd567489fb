-- A mixed read load for a memory soak: each request takes the next of the reads below, and
-- every 50th is a sign-in with a wrong password for one of the bench accounts bench0@ …
-- bench999@ (a throttle count, an event row; the soak's flows sign in to the others). Prints
-- the RESULT line of report.lua; the answers that are not 2xx are the wrong passwords' 401s
-- (and the odd 429 once an account's window is full).
local here = debug.getinfo(1, "S").source:match("^@(.*/)") or "./"
dofile(here .. "report.lua")  -- the RESULT line

local reads = {
  "/health", "/api/v1/langs", "/api/v1/translations?lang_id=1", "/bench/small.js",
  "/bench/large.js", "/", "/openapi.json",
}
local n = 0
request = function()
  n = n + 1
  if n % 50 == 0 then
    local body = string.format('{"email":"bench%d@bench.test","password":"wrong-%d"}', n % 1000, n)
    return wrk.format("POST", "/api/v1/public/auth/login", {["Content-Type"] = "application/json"}, body)
  end
  local h = {}
  if n % 3 == 0 then h["Accept-Encoding"] = "gzip, br" end
  return wrk.format("GET", reads[n % #reads + 1], h)
end
