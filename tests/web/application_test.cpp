#include <gtest/gtest.h>

#include <string_view>

#include "web/landing_page.hpp"
#include "web/router.hpp"

namespace talomer::web {
namespace {

constexpr std::string_view kJsonStart = "{\"municipio\":\"Cali\",\"puntaje_mdm\":58.4,";

TEST(Application, RowsInOrder) {
  const http::Application app = make_application();
  const auto* table = dynamic_cast<const RouteTable*>(app.service.get());
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(table->rows().size(), 2u);
  EXPECT_EQ(table->rows()[0].name, "dashboard");
  EXPECT_EQ(table->rows()[0].path, "/");
  EXPECT_EQ(table->rows()[0].method, "GET");
  EXPECT_EQ(table->rows()[1].name, "formular_proyecto");
  EXPECT_EQ(table->rows()[1].path, "/formular");
  EXPECT_EQ(table->rows()[1].method, "POST");
}

TEST(Application, DefaultConnectionSettings) {
  const http::Application app = make_application();
  const http::ConnectionSettings defaults;
  EXPECT_EQ(app.settings.request_head_timeout, defaults.request_head_timeout);
  EXPECT_EQ(app.settings.keep_alive_timeout, defaults.keep_alive_timeout);
  EXPECT_EQ(app.settings.disconnect_timeout, defaults.disconnect_timeout);
  EXPECT_EQ(app.settings.linger_idle_timeout, defaults.linger_idle_timeout);
  EXPECT_EQ(app.settings.linger_total_timeout, defaults.linger_total_timeout);
}

TEST(Application, Dispatch) {
  enum class Answer { kPage, kJson, kNotFound };
  struct Case {
    std::string_view method, target;
    Answer answer;
  };
  const Case cases[] = {
      {"GET", "/", Answer::kPage},
      {"GET", "/?a=1", Answer::kPage},
      {"GET", "http://localhost:8080", Answer::kPage},
      {"GET", "http://localhost:8080/", Answer::kPage},
      {"POST", "/formular", Answer::kJson},
      {"POST", "/formular?x=1", Answer::kJson},
      {"POST", "/formul%61r", Answer::kJson},
      {"POST", "http://localhost:8080/formular", Answer::kJson},
      {"HEAD", "/", Answer::kNotFound},
      {"POST", "/", Answer::kNotFound},
      {"PUT", "/", Answer::kNotFound},
      {"get", "/", Answer::kNotFound},
      {"GET", "/formular", Answer::kNotFound},
      {"HEAD", "/formular", Answer::kNotFound},
      {"post", "/formular", Answer::kNotFound},
      {"POST", "/formular/", Answer::kNotFound},
      {"POST", "/Formular", Answer::kNotFound},
      {"POST", "//formular", Answer::kNotFound},
      {"POST", "/formular%2F", Answer::kNotFound},
      {"GET", "/index.html", Answer::kNotFound},
      {"GET", "/%FF", Answer::kNotFound},
      {"OPTIONS", "*", Answer::kNotFound},
      {"CONNECT", "localhost:8080", Answer::kNotFound},
  };
  http::Application app = make_application();
  http::Response response;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
    http::Request request;
    request.method = c.method;
    request.target = c.target;
    response.reset();
    app.service->dispatch(request, response);
    switch (c.answer) {
      case Answer::kPage:
        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.headers().size(), 1u);
        EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(response.body(), kLandingPage);
        break;
      case Answer::kJson:
        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.headers().size(), 1u);
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_EQ(response.body().size(), 269u);
        EXPECT_TRUE(response.body().starts_with(kJsonStart));
        break;
      case Answer::kNotFound:
        EXPECT_EQ(response.status(), 404);
        EXPECT_TRUE(response.headers().empty());
        EXPECT_TRUE(response.body().empty());
        break;
    }
  }
}

}  // namespace
}  // namespace talomer::web
