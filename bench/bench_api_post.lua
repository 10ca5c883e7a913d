-- wrk script for the API load: every request is one POST of a request
-- document with Basic credentials, on keep-alive connections.
--
-- The document and the credentials come from the environment, so the same
-- script drives the agent, the test server and the reference server:
--   BENCH_API_BODY  the request document
--   BENCH_API_AUTH  the value of the Authorization header (may be empty)

wrk.method = "POST"
wrk.body = os.getenv("BENCH_API_BODY") or ""
wrk.headers["Content-Type"] = "text/xml"

local auth = os.getenv("BENCH_API_AUTH") or ""
if auth ~= "" then
    wrk.headers["Authorization"] = auth
end
