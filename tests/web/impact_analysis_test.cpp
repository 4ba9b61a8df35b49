#include "web/impact_analysis.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "support/golden.hpp"
#include "web/json_writer.hpp"

namespace talomer::web {
namespace {

using test_support::golden_impact_analysis;

// A request body that records whether the handler looked at it.
class WatchedBody final : public http::BodyReader {
 public:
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
  std::string bytes =
      "--b\r\nContent-Disposition: form-data; name=\"municipio\"\r\n\r\nPasto\r\n--b--";
  mutable int touches = 0;
};

TEST(AnalisisImpacto, FixedRecordWritesTheGoldenJson) {
  std::string json;
  ASSERT_EQ(write_json(json, analisis_impacto_fijo()), JsonStatus::kOk);
  EXPECT_EQ(json, golden_impact_analysis());
}

TEST(AnalisisImpacto, JsonFollowsTheFieldValues) {
  // The text comes from the record, not from a stored copy of the body.
  AnalisisImpacto a = analisis_impacto_fijo();
  a.municipio = "Pasto \"N\"";
  a.puntaje_mdm = 71.25;
  std::string json;
  ASSERT_EQ(write_json(json, a), JsonStatus::kOk);
  EXPECT_TRUE(
      json.starts_with(R"({"municipio":"Pasto \"N\"","puntaje_mdm":71.25,"alerta_gestion":)"))
      << json;
}

class FormularProyectoTest : public ::testing::Test {
 protected:
  FormularProyectoTest() { add_formular_proyecto_row(table_); }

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

TEST_F(FormularProyectoTest, Row) {
  ASSERT_EQ(table_.rows().size(), 1u);
  EXPECT_EQ(table_.rows()[0].path, "/formular");
  EXPECT_EQ(table_.rows()[0].name, "formular_proyecto");
  EXPECT_EQ(table_.rows()[0].method, "POST");
}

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

TEST_F(FormularProyectoTest, RepeatedRequestsGetIdenticalAnswersInTheSameBuffer) {
  post(nullptr);
  const std::string first(response_.body());
  const char* buffer = response_.body_buffer().data();
  for (int i = 0; i < 3; ++i) {
    post(nullptr);
    EXPECT_EQ(response_.status(), 200);
    EXPECT_EQ(response_.header("content-type"), "application/json");
    EXPECT_EQ(response_.body(), first);
    EXPECT_EQ(response_.body_buffer().data(), buffer) << "buffer capacity reused";
  }
}

}  // namespace
}  // namespace talomer::web
