// libFuzzer target: the request-head parser and the framing analysis on
// arbitrary bytes.
//
// Besides the sanitizers, it checks what callers rely on: a Complete head
// never claims more bytes than it was given, every view points into the
// input, at most kMaxHeaderFields fields are reported, parsing is a pure
// function of the bytes, and a prefix of the input never gives an answer
// the whole input contradicts (the connection re-parses growing prefixes).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "http/parser.hpp"

namespace {

using talomer::http::analyze_head;
using talomer::http::BodyFraming;
using talomer::http::HttpError;
using talomer::http::kMaxHeaderFields;
using talomer::http::parse_request_head;
using talomer::http::ParseResult;
using talomer::http::ParseStatus;
using talomer::http::RequestHead;
using talomer::http::RequestInfo;

void check(bool ok) {
  if (!ok) std::abort();
}

bool inside(std::string_view v, const char* begin, std::size_t size) {
  if (v.empty()) return true;
  return v.data() >= begin && v.data() + v.size() <= begin + size;
}

bool same_head(const RequestHead& a, const RequestHead& b) {
  auto same_view = [](std::string_view x, std::string_view y) {
    return x.data() == y.data() && x.size() == y.size();
  };
  if (!same_view(a.method, b.method) || !same_view(a.target, b.target)) return false;
  if (a.version != b.version || a.field_count != b.field_count) return false;
  for (std::size_t i = 0; i < a.field_count; ++i) {
    if (!same_view(a.fields[i].name, b.fields[i].name)) return false;
    if (!same_view(a.fields[i].value, b.fields[i].value)) return false;
  }
  return true;
}

bool same_result(const ParseResult& a, const ParseResult& b) {
  return a.status == b.status && a.consumed == b.consumed && a.error == b.error;
}

// Parses the first `n` bytes from a heap block of exactly that size, so that
// a read past the prefix is an AddressSanitizer report rather than a silent
// look at the bytes that follow.
ParseResult parse_prefix(const char* data, std::size_t n, RequestHead& head) {
  std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
  if (n > 0) std::memcpy(copy.get(), data, n);
  return parse_request_head({copy.get(), n}, head);
}

// What a prefix of `n` bytes may answer, given the whole input's answer.
void check_prefix(const char* data, std::size_t n, const ParseResult& whole) {
  RequestHead head;
  const ParseResult r = parse_prefix(data, n, head);
  switch (whole.status) {
    case ParseStatus::Incomplete:
      check(r.status == ParseStatus::Incomplete);
      break;
    case ParseStatus::Error:
      check(r.status == ParseStatus::Incomplete ||
            (r.status == ParseStatus::Error && r.error == whole.error));
      break;
    case ParseStatus::Complete:
      if (n < whole.consumed) {
        check(r.status == ParseStatus::Incomplete);
      } else {
        check(r.status == ParseStatus::Complete && r.consumed == whole.consumed);
      }
      break;
  }
  // Empty lines dropped early are never more than the whole input drops.
  if (r.status == ParseStatus::Incomplete && whole.status != ParseStatus::Error) {
    check(r.consumed <= whole.consumed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const char* data = reinterpret_cast<const char*>(bytes);

  // RequestHead is large (96 field slots); keep it off the fuzzer's stack.
  auto head = std::make_unique<RequestHead>();
  const ParseResult r = parse_request_head({data, size}, *head);

  check(r.consumed <= size);
  switch (r.status) {
    case ParseStatus::Error:
      check(r.error != HttpError::None && r.consumed == 0);
      break;
    case ParseStatus::Incomplete:
      check(r.error == HttpError::None);
      // Only whole empty lines may be reported as droppable.
      check(r.consumed % 2 == 0);
      for (std::size_t i = 0; i < r.consumed; i += 2) {
        check(data[i] == '\r' && data[i + 1] == '\n');
      }
      break;
    case ParseStatus::Complete: {
      check(r.error == HttpError::None && r.consumed > 0);
      check(r.consumed >= 4 && std::memcmp(data + r.consumed - 4, "\r\n\r\n", 4) == 0);
      check(head->field_count <= kMaxHeaderFields);
      check(!head->method.empty() && !head->target.empty());
      // Views lie within the head, not just within the input.
      check(inside(head->method, data, r.consumed));
      check(inside(head->target, data, r.consumed));
      for (const auto& f : head->headers()) {
        check(!f.name.empty());
        check(inside(f.name, data, r.consumed));
        check(inside(f.value, data, r.consumed));
      }

      RequestInfo info;
      const HttpError e = analyze_head(*head, info);
      RequestInfo again;
      check(analyze_head(*head, again) == e);
      if (e == HttpError::None) {
        check(info.is_head == (head->method == "HEAD"));
        check(info.framing != BodyFraming::ContentLength || info.content_length > 0);
        check(info.framing == again.framing && info.content_length == again.content_length &&
              info.disposition == again.disposition &&
              info.expect_continue == again.expect_continue);
      }
      break;
    }
  }

  // Pure: the same bytes give the same answer and the same views.
  auto head2 = std::make_unique<RequestHead>();
  const ParseResult r2 = parse_request_head({data, size}, *head2);
  check(same_result(r, r2));
  if (r.status == ParseStatus::Complete) check(same_head(*head, *head2));

  // A few prefixes: one byte short, one picked from the bytes themselves,
  // and around the end of a complete head.
  if (size > 0) {
    check_prefix(data, size - 1, r);
    std::size_t h = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 16777619u;
    check_prefix(data, h % size, r);
  }
  if (r.status == ParseStatus::Complete) {
    check_prefix(data, r.consumed - 1, r);
    check_prefix(data, r.consumed, r);
  }
  return 0;
}
