-- wrk script for bench/run.sh. BENCH_METHOD=POST makes every request a small
-- form post (talomer's handler never reads the body, nginx discards it).
-- At the end one "RESULT key=value ..." line gives the figures in plain units
-- (microseconds, bytes) for the script to tabulate.
if os.getenv("BENCH_METHOD") == "POST" then
  wrk.method = "POST"
  wrk.body = "municipio=Cali%2C+Valle&dian_pdf="
  wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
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
