-- wrk: every request carries a bearer token never sent before, so a guard
-- with a cache or single-flight still introspects each one.
local counter = 0
local run = tostring(os.time()) .. "-" .. tostring(math.random(1000000000))

request = function()
  counter = counter + 1
  local headers = {}
  headers["Authorization"] = "Bearer u-" .. run .. "-" .. counter
  return wrk.format(nil, nil, headers)
end
