-- wrk script for the development server's two POSTs, each request with an address of its own
-- (code requests for one address are spaced 30 s apart):
--   wrk -s devserver_post.lua URL -- code PREFIX
--   wrk -s devserver_post.lua URL -- register CODES_FILE
-- CODES_FILE has "address code" lines; thread n of N takes lines n, n + N, ... and registers
-- each address once, with its code. Refusals (an "error" other than 0) are counted and printed.

local threads = {}
local count = 0

function setup(thread)
    count = count + 1
    thread:set("id", count)
    table.insert(threads, thread)
end

function init(args)
    mode = args[1]
    sent = 0
    refused = 0
    wrk.method = "POST"
    wrk.headers["Content-Type"] = "application/json"
    if mode == "register" then
        assigned = {}
        local n = 0
        for line in io.lines(args[2]) do
            if n % threadCount() == id - 1 then
                local email, code = line:match("^(%S+) (%d+)$")
                table.insert(assigned, { email, code })
            end
            n = n + 1
        end
    else
        prefix = args[2] or "load"
    end
end

-- wrk tells a thread neither its number of siblings nor its own; the driver passes the first
-- in the environment, setup() the second.
function threadCount()
    return tonumber(os.getenv("VELMORA_WRK_THREADS") or "1")
end

function request()
    sent = sent + 1
    if mode == "register" then
        local p = assigned[sent]
        if p == nil then
            p = { "none@example.com", "000000" } -- out of codes: refused, and counted so
        end
        return wrk.format(nil, "/user_register", nil, string.format(
            '{"user":"%s","email":"%s","passwd":"pw-1","confirm":"pw-1","varifycode":"%s"}',
            p[1]:match("^[^@]+"), p[1], p[2]))
    end
    return wrk.format(nil, "/get_varifycode", nil,
        string.format('{"email":"%s-%d-%d@example.com"}', prefix, id, sent))
end

function response(status, headers, body)
    if status ~= 200 or not body:find('"error":0', 1, true) then
        refused = refused + 1
    end
end

function done(summary, latency, requests)
    local total = 0
    for _, thread in ipairs(threads) do
        total = total + thread:get("refused")
    end
    io.write(string.format("refused %d\n", total))
end
