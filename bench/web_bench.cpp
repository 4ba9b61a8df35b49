// Microbenchmarks of the application layer: match-path derivation and a
// whole request through the route table built by the application factory.

#include <benchmark/benchmark.h>

#include <span>
#include <string>
#include <string_view>

#include "http/parser.hpp"
#include "http/response.hpp"
#include "http/types.hpp"
#include "server/worker_clock.hpp"
#include "web/router.hpp"

namespace {

using namespace talomer;

void match(benchmark::State& state, std::string_view target) {
  std::string scratch;
  for (auto _ : state) {
    benchmark::DoNotOptimize(target.data());
    benchmark::DoNotOptimize(web::match_path(target, scratch));
  }
}

void BM_MatchPath_Root(benchmark::State& state) {
  match(state, "/");
}
BENCHMARK(BM_MatchPath_Root);

void BM_MatchPath_Query(benchmark::State& state) {
  match(state, "/formular?origen=landing&v=2");
}
BENCHMARK(BM_MatchPath_Query);

void BM_MatchPath_Absolute(benchmark::State& state) {
  match(state, "http://127.0.0.1:8080/formular");
}
BENCHMARK(BM_MatchPath_Absolute);

// Percent-decoding path: copies into the scratch buffer and reads UTF-8.
void BM_MatchPath_Encoded(benchmark::State& state) {
  match(state, "/formulaci%C3%B3n/proyecto%20nuevo");
}
BENCHMARK(BM_MatchPath_Encoded);

// One request through the application's dispatcher, from the parsed head to
// the serialised answer, as a worker handles it (the socket I/O aside).
void dispatch(benchmark::State& state, std::string_view raw) {
  http::Application app = web::make_application();
  server::WorkerClock date;
  http::RequestHead head;
  http::RequestInfo info;
  http::Response response;
  std::string out;
  out.reserve(4096);
  for (auto _ : state) {
    benchmark::DoNotOptimize(raw.data());
    http::ParseResult parsed = http::parse_request_head(std::span<const char>(raw), head);
    if (parsed.status != http::ParseStatus::Complete ||
        http::analyze_head(head, info) != http::HttpError::None) {
      state.SkipWithError("request not accepted by the parser");
      break;
    }
    http::Request request{.method = head.method,
                          .target = head.target,
                          .version = head.version,
                          .headers = head.headers()};
    response.reset(200);
    app.service->dispatch(request, response);
    out.clear();
    http::write_response(out, response,
                         http::ResponseContext{.version = head.version,
                                               .disposition = info.disposition,
                                               .head_request = info.is_head,
                                               .date = date.text()});
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["answer_bytes"] = double(out.size());
}

void BM_Dispatch_GetLandingPage(benchmark::State& state) {
  dispatch(state,
           "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\nAccept: */*\r\n\r\n");
}
BENCHMARK(BM_Dispatch_GetLandingPage);

// The body is never read by the handler, so the head alone is enough here.
void BM_Dispatch_PostFormular(benchmark::State& state) {
  dispatch(state,
           "POST /formular HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: wrk\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n\r\n");
}
BENCHMARK(BM_Dispatch_PostFormular);

void BM_Dispatch_NotFound(benchmark::State& state) {
  dispatch(state, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
}
BENCHMARK(BM_Dispatch_NotFound);

}  // namespace
