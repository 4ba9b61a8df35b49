/*
 * Checks the application that make_application() assembles: the rows of its route table, the
 * timeouts in its settings and the answers its service gives. Requests are built by hand and
 * passed straight to dispatch(), so no connection is involved and the settings have no part in the
 * answers. Successful bodies are compared with the golden page and the golden JSON.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string_view>

#include "support/golden.hpp"
#include "web/router.hpp"

namespace talomer::web {
namespace {

using namespace std::chrono_literals;
using test_support::golden_impact_analysis;
using test_support::golden_landing_page;

TEST(Application, RowsInOrder) {
  const http::Application app = make_application();
  // The application holds its service through a more general type, so the rows are reached by a
  // cast. A service of another type gives null, and the ASSERT below ends the test before the
  // pointer is used.
  const auto* table = dynamic_cast<const RouteTable*>(app.service.get());
  ASSERT_NE(table, nullptr);
  // This has to be an ASSERT because the lines below index rows 0 and 1, which a shorter table
  // would not have.
  ASSERT_EQ(table->rows().size(), 2u);
  EXPECT_EQ(table->rows()[0].name, "dashboard");
  EXPECT_EQ(table->rows()[0].path, "/");
  EXPECT_EQ(table->rows()[0].method, "GET");
  EXPECT_EQ(table->rows()[1].name, "formular_proyecto");
  EXPECT_EQ(table->rows()[1].path, "/formular");
  EXPECT_EQ(table->rows()[1].method, "POST");
}

// The bounds the service runs with, as documented: the end-to-end tests wait
// only for the 5 s ones, so this is where a change of the others shows.
TEST(Application, RunsWithTheDocumentedTimeouts) {
  const http::ConnectionSettings s = make_application().settings;
  // Both durations are held in milliseconds, so the literals convert exactly: 5s is compared as
  // 5000 ms.
  struct Row {
    const char* what;
    std::chrono::milliseconds actual, documented;
  };
  const Row rows[] = {
      {"first request head", s.request_head_timeout, 5s},
      {"idle after an answer", s.keep_alive_timeout, 5s},
      {"later request head", s.later_head_timeout, 60s},
      {"dropped chunked body without a byte", s.body_progress_timeout, 60s},
      {"answers not read", s.send_progress_timeout, 60s},
      {"lingering without a byte", s.linger_idle_timeout, 5s},
      {"lingering in all", s.linger_total_timeout, 30s},
  };
  for (const Row& row : rows) EXPECT_EQ(row.actual, row.documented) << row.what;
}

TEST(Application, Dispatch) {
  enum class Answer { kPage, kJson, kNotFound };
  struct Case {
    std::string_view method, target;
    Answer answer;
  };
  // The query and the scheme with its authority are dropped and the path is percent-decoded before
  // matching, so "/formul%61r" reaches "/formular". The comparison is then exact in case and
  // length: "get", "/Formular" and "/formular/" miss. HEAD is not answered by the GET row, and a
  // known path with the wrong method gives 404, not 405.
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
    // One response object serves the whole list, so without this reset a header or body from the
    // previous case could be taken for the current answer.
    response.reset();
    app.service->dispatch(request, response);
    switch (c.answer) {
      case Answer::kPage:
        EXPECT_EQ(response.status(), 200);
        // The exact count catches an extra header, which looking up content-type alone would let
        // through.
        EXPECT_EQ(response.headers().size(), 1u);
        EXPECT_EQ(response.header("content-type"), "text/html; charset=utf-8");
        EXPECT_EQ(response.body(), golden_landing_page());
        break;
      case Answer::kJson:
        EXPECT_EQ(response.status(), 200);
        EXPECT_EQ(response.headers().size(), 1u);
        EXPECT_EQ(response.header("content-type"), "application/json");
        EXPECT_EQ(response.body(), golden_impact_analysis());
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
