-- Spreads GET /mock/<token>/bench over the seeded tokens, each wrk thread from its own offset.
local tokens = {}
local counter = 0
local threadCount = 0

function setup(thread)
  threadCount = threadCount + 1
  thread:set("offset", threadCount * 7919)
end

function init(args)
  for line in io.lines(args[1]) do
    if #line > 0 then tokens[#tokens + 1] = line end
  end
  counter = offset or 0
end

function request()
  counter = counter + 1
  local tok = tokens[(counter % #tokens) + 1]
  return wrk.format("GET", "/mock/" .. tok .. "/bench")
end
