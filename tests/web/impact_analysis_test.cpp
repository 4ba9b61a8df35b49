/*
 * Checks the JSON made from the fixed impact record, first as a plain serialisation and then as
 * the answer of the POST row for the form. The serialisation tests change one field of the record,
 * call to_json() and cut that field's value out of the text, so escaping and number format are
 * tested through the real record. The fixture registers the row in its own RouteTable and posts to
 * it, to show that the answer is ready-made and does not depend on the request body.
 */
#include "web/impact_analysis.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "support/golden.hpp"

namespace talomer::web {
namespace {

using namespace std::string_literals;
using test_support::golden_impact_analysis;

// The JSON of the fixed record with one field changed, cut down to that
// field's value.
std::string json_of_municipio(std::string_view text) {
  // The value is found by what surrounds it: the text must start with the first key, and the value
  // ends where the next member begins. The other fields keep their fixed values, so the literals
  // below must be changed together with the record or the order of its members.
  AnalisisImpacto a = analisis_impacto_fijo();
  a.municipio = text;
  const std::string json = to_json(a);
  const std::string before = R"({"municipio":)";
  // The marker takes in the whole next member, with its value 58.4, so quotes or commas inside the
  // tested text do not end the cut early.
  const std::string after = R"(,"puntaje_mdm":58.4,)";
  // EXPECT is used because an ASSERT returns without a value and cannot stand in a function that
  // returns a string. After a failure the function goes on; if the end marker is missing, the
  // result is simply the rest of the text.
  EXPECT_TRUE(json.starts_with(before)) << json;
  const std::size_t end = json.find(after);
  EXPECT_NE(end, std::string::npos) << json;
  return json.substr(before.size(), end - before.size());
}

// Works like json_of_municipio(), but the score is the second member, so the leading text also
// holds the unchanged "Cali".
std::string json_of_score(double value) {
  AnalisisImpacto a = analisis_impacto_fijo();
  a.puntaje_mdm = value;
  const std::string json = to_json(a);
  const std::string before = R"({"municipio":"Cali","puntaje_mdm":)";
  const std::string after = R"(,"alerta_gestion":)";
  EXPECT_TRUE(json.starts_with(before)) << json;
  const std::size_t end = json.find(after);
  EXPECT_NE(end, std::string::npos) << json;
  return json.substr(before.size(), end - before.size());
}

// A request body that records whether the handler looked at it.
class WatchedBody final : public http::BodyReader {
 public:
  // Each call counts as a touch, even one that only asks for state, so a count of zero proves that
  // the handler did not so much as ask whether the body was complete.
  std::span<const char> available() const noexcept override {
    ++touches;
    return {bytes.data(), bytes.size()};
  }
  void consume(std::size_t) noexcept override { ++touches; }
  bool complete() const noexcept override {
    ++touches;
    return true;
  }
  bool incomplete() const noexcept override {
    ++touches;
    return false;
  }
  // A small but well-formed multipart body naming another place than the record does. A handler
  // that used the form would have something to find.
  std::string bytes =
      "--b\r\nContent-Disposition: form-data; name=\"municipio\"\r\n\r\nPasto\r\n--b--";
  // Mutable because the const methods count their calls too.
  mutable int touches = 0;
};

TEST(AnalisisImpacto, FixedRecordWritesTheGoldenJson) {
  EXPECT_EQ(to_json(analisis_impacto_fijo()), golden_impact_analysis());
}

TEST(AnalisisImpacto, JsonFollowsTheFieldValues) {
  // The text comes from the record, not from a stored copy of the body.
  AnalisisImpacto a = analisis_impacto_fijo();
  // The quotes make this a check of escaping as well as of copying: the inner N must come out
  // between backslashed quotes.
  a.municipio = "Pasto \"N\"";
  a.puntaje_mdm = 71.25;
  const std::string json = to_json(a);
  EXPECT_TRUE(
      json.starts_with(R"({"municipio":"Pasto \"N\"","puntaje_mdm":71.25,"alerta_gestion":)"))
      << json;
}

TEST(AnalisisImpacto, TextsAreJsonStrings) {
  struct Case {
    // A std::string rather than a C string, so that the NUL case keeps its length of one; the s
    // suffix on that literal does the same.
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
    EXPECT_EQ(json_of_municipio(c.text), c.json) << c.why;
  }
}

TEST(AnalisisImpacto, ScoreIsTheShortestDecimalThatReadsBack) {
  struct Case {
    double value;
    std::string_view json;
  };
  // The shorter of fixed and scientific notation is expected: 123456 takes 6 characters against 11
  // for 1.23456e+05. On a tie fixed wins, as 0.001 and 1e-03 both take 5. The last entries are the
  // smallest subnormal, the smallest normal and the largest finite doubles.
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
    const std::string json = json_of_score(c.value);
    EXPECT_EQ(json, c.json);
    // It reads back to the very same double, sign of zero included.
    const double back = std::strtod(json.c_str(), nullptr);
    // Bytes are compared because == holds 0.0 and -0.0 equal and would miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &c.value, sizeof back), 0) << json;
  }
}

TEST(AnalisisImpacto, ScoreWithoutAJsonFormIsNull) {
  // JSON has no notation for NaN or the infinities, so null stands in for them and the document
  // stays parseable.
  const double values[] = {std::numeric_limits<double>::quiet_NaN(),
                           std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()};
  for (double v : values) EXPECT_EQ(json_of_score(v), "null") << v;
}

class FormularProyectoTest : public ::testing::Test {
 protected:
  // The table holds just this one row, so an answer with status 200 can only have come from it.
  FormularProyectoTest() { add_formular_proyecto_row(table_); }

  // The reader is passed on as a bare pointer, so the caller keeps the body alive during the call.
  // Null means a request without a body reader, which this handler must accept.
  void post(http::BodyReader* body) {
    http::Request request;
    request.method = "POST";
    request.target = "/formular";
    request.body = body;
    response_.reset();
    table_.dispatch(request, response_);
  }

  RouteTable table_;
  http::Response response_;
};

TEST_F(FormularProyectoTest, AnswersWithTheJsonAndNeverReadsTheBody) {
  WatchedBody body;
  post(&body);
  EXPECT_EQ(response_.status(), 200);
  ASSERT_EQ(response_.headers().size(), 1u);
  EXPECT_EQ(response_.headers()[0].name, "content-type");
  EXPECT_EQ(response_.headers()[0].value, "application/json");
  EXPECT_EQ(response_.body(), golden_impact_analysis());
  EXPECT_EQ(body.touches, 0);
}

TEST_F(FormularProyectoTest, EveryRequestGetsTheSameBytesMadeOnce) {
  post(nullptr);
  // This view serves only for its address further on. The bytes are compared with the golden text
  // through the current response each time.
  const std::string_view first = response_.body();
  for (int i = 0; i < 3; ++i) {
    post(nullptr);
    EXPECT_EQ(response_.status(), 200);
    EXPECT_EQ(response_.header("content-type"), "application/json");
    // The very same bytes: nothing is serialised again for a request.
    EXPECT_EQ(response_.body().data(), first.data());
    EXPECT_EQ(response_.body(), golden_impact_analysis());
  }
}

}  // namespace
}  // namespace talomer::web
