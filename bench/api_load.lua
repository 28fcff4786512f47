-- wrk script of bench/api-load: the first script argument picks the request
-- (options, notfound, enable or status); done() prints one line for the caller to read.
--   wrk -s api_load.lua http://127.0.0.1:PORT/api/status -- status

local kinds = {
  -- A browser's preflight before a switching request from the desktop page.
  options = {
    method = "OPTIONS",
    headers = {
      ["Origin"] = "http://127.0.0.1:3000",
      ["Access-Control-Request-Method"] = "POST",
      ["Access-Control-Request-Headers"] = "content-type",
    },
  },
  -- A path with no route: the routing error, logged and answered 500.
  notfound = { method = "GET" },
  -- The empty body makes wrk send "Content-Length: 0".
  enable = { method = "POST", body = "" },
  status = { method = "GET" },
}

function init(args)
  local kind = kinds[args[1]]
  if kind == nil then
    error("api_load.lua: unknown request kind '" .. tostring(args[1]) .. "'")
  end
  wrk.method = kind.method
  wrk.body = kind.body
  for name, value in pairs(kind.headers or {}) do
    wrk.headers[name] = value
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT requests=%d duration_us=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "connect=%d read=%d write=%d status=%d timeout=%d\n",
    summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.status, e.timeout))
end
