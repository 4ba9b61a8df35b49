-- wrk script for bench/run.sh. BENCH_MODE picks what every request is:
--   get       GET (the path comes from the URL: / or /nope)
--   post      POST of the landing page's form as a browser sends it:
--             multipart/form-data with the municipio field and a small
--             dian_pdf file (talomer's handler never reads it, nginx discards it)
--   pipeline  BENCH_PIPELINE (16) GETs written at once, the next batch once
--             all their answers are in
--   close     GET with "Connection: close": the server closes after each
--             answer and wrk opens a new connection for the next request
-- At the end one "RESULT key=value ..." line gives the figures in plain units
-- (microseconds, bytes) for the script to tabulate.
local mode = os.getenv("BENCH_MODE") or "get"

if mode == "post" then
  local boundary = "----WebKitFormBoundary7MA4YWxkTrZu0gW"
  local pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n" ..
              "2 0 obj << /Type /Pages /Kids [] /Count 0 >> endobj\n" ..
              "trailer << /Root 1 0 R >>\n%%EOF\n"
  wrk.method = "POST"
  wrk.headers["Content-Type"] = "multipart/form-data; boundary=" .. boundary
  wrk.body = table.concat({
    "--" .. boundary,
    'Content-Disposition: form-data; name="municipio"',
    "",
    "Cali, Valle del Cauca",
    "--" .. boundary,
    'Content-Disposition: form-data; name="dian_pdf"; filename="rut-dian.pdf"',
    "Content-Type: application/pdf",
    "",
    pdf,
    "--" .. boundary .. "--",
    "",
  }, "\r\n")
elseif mode == "close" then
  wrk.headers["Connection"] = "close"
elseif mode == "pipeline" then
  local depth = tonumber(os.getenv("BENCH_PIPELINE") or "16")
  init = function(args)
    local r = {}
    for i = 1, depth do r[i] = wrk.format() end
    batch = table.concat(r)
  end
  request = function() return batch end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format(
    "RESULT duration_us=%d requests=%d bytes=%d p50_us=%d p90_us=%d p99_us=%d max_us=%d " ..
    "connect_errors=%d read_errors=%d write_errors=%d timeouts=%d non2xx=%d\n",
    summary.duration, summary.requests, summary.bytes,
    latency:percentile(50), latency:percentile(90), latency:percentile(99), latency.max,
    e.connect, e.read, e.write, e.timeout, e.status))
end
