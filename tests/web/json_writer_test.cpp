/*
 * Checks the JSON writer from single scalars up to whole HTTP responses. Records describe
 * themselves through a serialize() template that drives a JsonWriter, write_json() runs one value
 * through it into a string, and json_response() puts the result into a response. The writer keeps
 * the first error it meets and writes nothing after it, so callers may make a series of calls and
 * look at the status once, in finish(). The tests pin both the text produced and the status for
 * each kind of wrong call order.
 */
#include "web/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <set>
#include <string>
#include <string_view>

namespace talomer::web {
namespace {

using namespace std::string_literals;

// Passes the view on with its length, so a NUL inside the text is written as an escape and does
// not end it.
std::string json_of_string(std::string_view text) {
  std::string out;
  EXPECT_EQ(write_json(out, text), JsonStatus::kOk);
  return out;
}

std::string json_of_number(double value) {
  std::string out;
  EXPECT_EQ(write_json(out, value), JsonStatus::kOk);
  return out;
}

TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string text;
    std::string json;
    const char* why;
  };
  const Case cases[] = {
      {"", R"("")", "empty"},
      {"Cali", R"("Cali")", "plain"},
      {"a\"b", R"("a\"b")", "double quote"},
      {"a\\b", R"("a\\b")", "backslash"},
      {"\\\"", R"("\\\"")", "backslash then quote"},
      {"\x08\x09\x0A\x0C\x0D", R"("\b\t\n\f\r")", "short escapes"},
      {"\0"s, R"("\u0000")", "NUL"},
      {"\x01\x0B\x0E\x1B\x1F", R"("\u0001\u000b\u000e\u001b\u001f")", "lower-case hex"},
      {"x\ty\nz", R"("x\ty\nz")", "escapes between plain runs"},
      {"\x20~\x7F", "\"\x20~\x7F\"", "space, tilde and DEL raw"},
      {"</script>", R"("</script>")", "slash raw"},
      {"'", R"("'")", "single quote raw"},
      {"DESEMPE\xC3\x91O \xC3\xB3 \xF0\x9F\x9A\x80",
       "\"DESEMPE\xC3\x91O \xC3\xB3 \xF0\x9F\x9A\x80\"", "multi-byte UTF-8 raw"},
      {"\xFF\xC3", "\"\xFF\xC3\"", "bytes are not checked as UTF-8"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_of_string(c.text), c.json) << c.why;
  }
}

TEST(JsonWriter, NumbersAreShortestRoundTrip) {
  struct Case {
    double value;
    std::string_view json;
  };
  // The digits are the fewest that still name the same double: 0.1 + 0.2 needs 17 of them because
  // 0.3 is a different double, while 3.0 loses its fraction altogether. Exponents have a sign and
  // at least two digits, as in 1e-07.
  const Case cases[] = {
      {58.4, "58.4"},
      {3.0, "3"},
      {0.0, "0"},
      {-0.0, "-0"},
      {-2.5, "-2.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.001, "0.001"},
      {100.0, "100"},
      {123456.0, "123456"},
      {1e5, "1e+05"},  // scientific is shorter than "100000"
      {9007199254740992.0, "9007199254740992"},
      {1e-7, "1e-07"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.7976931348623157e308, "-1.7976931348623157e+308"},
  };
  for (const Case& c : cases) {
    const std::string json = json_of_number(c.value);
    EXPECT_EQ(json, c.json);
    // It reads back to the very same double, sign of zero included.
    const double back = std::strtod(json.c_str(), nullptr);
    // A comparison with == would accept 0 for -0.0; comparing the bytes does not.
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << json;
  }
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
  // Such a value is not an error: the helper also expects the status kOk, so a record holding a
  // NaN is still written in full.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) EXPECT_EQ(json_of_number(v), "null") << v;
}

TEST(JsonWriter, OtherScalars) {
  // Generic so that each argument reaches write_json() with its own type. A string literal arrives
  // as a char array, and its closing NUL must not show up in the output.
  const auto json = [](const auto& v) {
    std::string out;
    EXPECT_EQ(write_json(out, v), JsonStatus::kOk);
    return out;
  };
  EXPECT_EQ(json(0), "0");
  EXPECT_EQ(json(-42), "-42");
  // The two extremes show that integers do not pass through double, which cannot hold
  // 18446744073709551615 exactly.
  EXPECT_EQ(json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(json(2.5f), "2.5");
  EXPECT_EQ(json(true), "true");
  EXPECT_EQ(json(false), "false");
  EXPECT_EQ(json(nullptr), "null");
  EXPECT_EQ(json("literal"), R"("literal")");
  EXPECT_EQ(json("owned"s), R"("owned")");
}

// A record needs no base class: a const serialize() template taking the writer is enough for
// write_json() and for nesting as a member or an array element.
struct Inner {
  int n = 7;
  template <class W>
  void serialize(W& w) const {
    w.begin_object();
    w.member("n", n);
    w.end_object();
  }
};

struct Outer {
  std::string name = "x\"y";
  Inner inner;
  template <class W>
  void serialize(W& w) const {
    w.begin_object();
    w.member("name", name);
    w.member("inner", inner);
    // member() takes a key and a value together; a container written in place needs key() first
    // and then the opening call, which counts as the key's value.
    w.key("list");
    w.begin_array();
    w.value(1);
    w.value(inner);
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.null();
    w.end_array();
    // The line break in this key shows that keys are escaped in the same way as values.
    w.member("k\n", false);
    w.end_object();
  }
};

TEST(JsonWriter, NestedRecordsArraysAndEmptyContainers) {
  // Text already in the string must survive, since write_json() appends and does not clear.
  std::string out = "prefix:";
  ASSERT_EQ(write_json(out, Outer{}), JsonStatus::kOk);
  EXPECT_EQ(out,
            R"(prefix:{"name":"x\"y","inner":{"n":7},"list":[1,{"n":7},[],{},null],"k\n":false})");
}

TEST(JsonWriter, DepthLimit) {
  std::string out;
  JsonWriter ok(out);
  // Exactly kMaxDepth open containers are still allowed; the limit is on those open at once.
  for (std::size_t i = 0; i < JsonWriter::kMaxDepth; ++i) ok.begin_array();
  for (std::size_t i = 0; i < JsonWriter::kMaxDepth; ++i) ok.end_array();
  EXPECT_EQ(ok.finish(), JsonStatus::kOk);
  EXPECT_EQ(out, std::string(JsonWriter::kMaxDepth, '[') + std::string(JsonWriter::kMaxDepth, ']'));

  out.clear();
  JsonWriter deep(out);
  // The <= makes one call more than the limit. That last call fails and adds no bracket, so the
  // output holds kMaxDepth characters. The arrays are also left open, but finish() reports the
  // earlier error.
  for (std::size_t i = 0; i <= JsonWriter::kMaxDepth; ++i) deep.begin_array();
  EXPECT_EQ(deep.finish(), JsonStatus::kTooDeep);
  EXPECT_EQ(out.size(), JsonWriter::kMaxDepth) << "nothing written after the error";
}

TEST(JsonWriter, MisuseIsReported) {
  struct Case {
    const char* what;
    std::function<void(JsonWriter&)> write;
    JsonStatus expected;
  };
  // Most cases make just one mistake and then go on as if nothing had happened, so the expected
  // status is that of the first wrong call. In "second value after one key" the member has used up
  // its key, so the 2 has none; in "array closing an object" the object also stays open, yet the
  // mismatch is what finish() returns. The last two mistakes are seen only by finish(), as no
  // single call is wrong.
  const Case cases[] = {
      {"value in object without key",
       [](JsonWriter& w) {
         w.begin_object();
         w.string("v");
         w.end_object();
       },
       JsonStatus::kValueWithoutKey},
      {"second value after one key",
       [](JsonWriter& w) {
         w.begin_object();
         w.member("k", 1);
         w.value(2);
         w.end_object();
       },
       JsonStatus::kValueWithoutKey},
      {"key at top level", [](JsonWriter& w) { w.key("k"); }, JsonStatus::kKeyOutsideObject},
      {"key in array",
       [](JsonWriter& w) {
         w.begin_array();
         w.key("k");
         w.end_array();
       },
       JsonStatus::kKeyOutsideObject},
      {"key after key",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("a");
         w.key("b");
         w.end_object();
       },
       JsonStatus::kKeyWithoutValue},
      {"object closed after a key",
       [](JsonWriter& w) {
         w.begin_object();
         w.key("a");
         w.end_object();
       },
       JsonStatus::kKeyWithoutValue},
      {"array closing an object",
       [](JsonWriter& w) {
         w.begin_object();
         w.end_array();
       },
       JsonStatus::kMismatchedClose},
      {"close with nothing open", [](JsonWriter& w) { w.end_object(); },
       JsonStatus::kMismatchedClose},
      {"two top-level values",
       [](JsonWriter& w) {
         w.value(1);
         w.value(2);
       },
       JsonStatus::kSecondTopLevelValue},
      {"object left open",
       [](JsonWriter& w) {
         w.begin_object();
         w.member("a", 1);
       },
       JsonStatus::kUnclosedContainer},
      {"nothing written", [](JsonWriter&) {}, JsonStatus::kNoValue},
  };
  for (const Case& c : cases) {
    std::string out;
    JsonWriter w(out);
    c.write(w);
    EXPECT_EQ(w.finish(), c.expected) << c.what;
  }
}

TEST(JsonWriter, FirstErrorSticksAndStopsOutput) {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.string("no key");
  EXPECT_EQ(w.status(), JsonStatus::kValueWithoutKey);
  // A copy, because the writer keeps appending to out itself and a view would change along with
  // it.
  const std::string at_error = out;
  // These calls would be right or wrong on their own account, but after an error none may add text
  // or replace the stored status.
  w.key("k");
  w.value(1);
  w.end_object();
  w.end_array();
  EXPECT_EQ(out, at_error);
  EXPECT_EQ(w.finish(), JsonStatus::kValueWithoutKey);
}

TEST(JsonWriter, EveryStatusHasItsOwnText) {
  const JsonStatus all[] = {JsonStatus::kOk,
                            JsonStatus::kValueWithoutKey,
                            JsonStatus::kKeyOutsideObject,
                            JsonStatus::kKeyWithoutValue,
                            JsonStatus::kMismatchedClose,
                            JsonStatus::kTooDeep,
                            JsonStatus::kSecondTopLevelValue,
                            JsonStatus::kUnclosedContainer,
                            JsonStatus::kNoValue};
  // A set drops duplicates, so two statuses sharing one text would make it smaller than the list.
  // The list is written by hand, and a status left out of it is not checked.
  std::set<std::string_view> texts;
  for (JsonStatus s : all) {
    EXPECT_FALSE(json_status_text(s).empty());
    texts.insert(json_status_text(s));
  }
  EXPECT_EQ(texts.size(), std::size(all));
}

// The text "1" and the number 0.5 side by side show that the type decides the quotes:
// {"a":"1","b":0.5}.
struct Pair {
  std::string_view a = "1";
  double b = 0.5;
  template <class W>
  void serialize(W& w) const {
    w.begin_object();
    w.member("a", a);
    w.member("b", b);
    w.end_object();
  }
};

// A record whose description of itself is broken: a value where the key of
// the second member should be.
struct Broken {
  template <class W>
  void serialize(W& w) const {
    w.begin_object();
    w.member("a", 1);
    // The mistake comes after one good member, so the output has already begun when the writer
    // fails and there is partial text to get rid of.
    w.value("no key");
    w.end_object();
  }
};

TEST(JsonResponse, WritesIntoTheBodyBufferAndSetsTheContentType) {
  http::Response response;
  response.reset();
  // Unlike write_json(), json_response() must replace what the buffer holds; appending would put
  // this text in front of the JSON.
  response.body_buffer() = "left over";
  json_response(response, Pair{});
  EXPECT_EQ(response.status(), 200);
  ASSERT_EQ(response.headers().size(), 1u);
  EXPECT_EQ(response.headers()[0].name, "content-type");
  EXPECT_EQ(response.headers()[0].value, "application/json");
  EXPECT_EQ(response.body(), R"({"a":"1","b":0.5})");
  // Equal addresses show that the body is a view of the response's own buffer and was not copied
  // elsewhere.
  EXPECT_EQ(response.body().data(), response.body_buffer().data());
}

TEST(JsonResponse, KeepsAContentTypeAlreadySet) {
  http::Response response;
  response.reset(201);
  // Spelled in capitals here and looked up in lower case below, so the header already set must be
  // recognised whatever its case, and no second one added. The status 201 must survive as well.
  response.insert_header("Content-Type", "application/problem+json");
  json_response(response, Pair{});
  EXPECT_EQ(response.status(), 201);
  ASSERT_EQ(response.headers().size(), 1u);
  EXPECT_EQ(response.header("content-type"), "application/problem+json");
  EXPECT_EQ(response.body(), R"({"a":"1","b":0.5})");
}

TEST(JsonResponse, SerialisationFailureBecomesA500) {
  http::Response response;
  response.reset();
  // On success a content type already set is kept, but here it would mislabel the error text, so
  // it has to be replaced. The count of 2 shows that it was not added a second time and that the
  // unrelated header stayed.
  response.insert_header("content-type", "application/json");
  response.insert_header("x-other", "kept");
  json_response(response, Broken{});
  EXPECT_EQ(response.status(), 500);
  EXPECT_EQ(response.headers().size(), 2u);
  EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response.body(),
            "Json serialize error: " + std::string(json_status_text(JsonStatus::kValueWithoutKey)));
  EXPECT_EQ(response.body().find('{'), std::string_view::npos) << "no partial JSON left";
}

}  // namespace
}  // namespace talomer::web
