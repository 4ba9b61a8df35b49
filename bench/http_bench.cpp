// Microbenchmarks of the protocol layer: request-head parsing and response
// serialisation, each on the inputs a real visit produces.

#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <string_view>

#include "http/parser.hpp"
#include "http/response.hpp"
#include "http/types.hpp"
#include "server/worker_clock.hpp"
#include "web/landing_page.hpp"

namespace {

using namespace talomer;

// What a desktop browser sends for the landing page.
constexpr std::string_view kBrowserGet =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "Connection: keep-alive\r\n"
    "Cache-Control: max-age=0\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Upgrade-Insecure-Requests: 1\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
    "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7\r\n"
    "Sec-Fetch-Site: none\r\n"
    "Sec-Fetch-Mode: navigate\r\n"
    "Sec-Fetch-User: ?1\r\n"
    "Sec-Fetch-Dest: document\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Accept-Language: es-CO,es;q=0.9,en;q=0.8\r\n"
    "\r\n";

// What curl and most load generators send.
constexpr std::string_view kCurlGet =
    "GET / HTTP/1.1\r\n"
    "Host: 127.0.0.1:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

// Parsing and analysis are timed together, since the analysis works on the head that the parse has
// just filled. Both result objects live outside the loop, so each round overwrites them and their
// construction is not counted.
void parse_head(benchmark::State& state, std::string_view input) {
  http::RequestHead head;
  http::RequestInfo info;
  for (auto _ : state) {
    benchmark::DoNotOptimize(input.data());
    http::ParseResult r = http::parse_request_head(std::span<const char>(input), head);
    // Timing a head that was cut short or refused would measure different work, so such a run is
    // reported as an error instead of a figure.
    if (r.status != http::ParseStatus::Complete) state.SkipWithError("head not complete");
    benchmark::DoNotOptimize(http::analyze_head(head, info));
    // Marking both results as used keeps the optimiser from dropping the writes that fill them.
    benchmark::DoNotOptimize(head);
    benchmark::DoNotOptimize(info);
  }
  // Turns the count into a byte rate: the curl request is 78 bytes long, so 1,000 rounds count as
  // 78,000 bytes.
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(input.size()));
}

// Fifteen header fields against three in the curl case: the gap between the two figures shows what
// extra fields and longer values cost.
void BM_ParseRequestHead_Browser(benchmark::State& state) {
  parse_head(state, kBrowserGet);
}
BENCHMARK(BM_ParseRequestHead_Browser);

void BM_ParseRequestHead_Curl(benchmark::State& state) {
  parse_head(state, kCurlGet);
}
BENCHMARK(BM_ParseRequestHead_Curl);

// The landing page answer written into a reused output buffer, as the
// connection layer does for every GET /.
void BM_WriteResponse_LandingPage(benchmark::State& state) {
  server::WorkerClock date;
  http::Response response;
  response.reset(200);
  // The handler runs once, ahead of the loop, so the figure covers serialisation alone. The date
  // text is likewise taken only once, for the context below.
  web::dashboard(http::Request{}, response);
  const http::ResponseContext ctx{.version = http::Version::Http11,
                                  .disposition = http::Disposition::KeepAlive,
                                  .head_request = false,
                                  .date = date.text()};
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    // Clearing keeps the capacity, so the buffer's storage is reused from round to round.
    out.clear();
    http::write_response(out, response, ctx);
    benchmark::DoNotOptimize(out.data());
    // Together with the escaped data pointer above, this makes the bytes written to the buffer
    // count as observed, so the stores cannot be removed.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(out.size()));
}
BENCHMARK(BM_WriteResponse_LandingPage);

}  // namespace
