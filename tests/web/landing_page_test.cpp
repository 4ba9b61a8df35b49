/*
 * Checks the landing page constant, first against its golden copy and then for what its use
 * depends on: valid UTF-8, a form that matches the registered route, and a handler that answers
 * with the constant itself.
 */
#include "web/landing_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/text.hpp"
#include "support/golden.hpp"
#include "web/impact_analysis.hpp"

namespace talomer::web {
namespace {

using test_support::golden_landing_page;

TEST(LandingPage, IsTheGoldenPage) {
  EXPECT_EQ(kLandingPage, golden_landing_page());
}

// What a browser relies on beyond the bytes themselves.
TEST(LandingPage, IsUtf8AndItsFormPostsToTheFormRoute) {
  const std::string_view page = kLandingPage;
  // Invalid bytes would be replaced in the result, so equality with the input means that there
  // were none.
  EXPECT_EQ(utf8_lossy(page), page) << "not valid UTF-8";
  EXPECT_FALSE(page.starts_with("\xEF\xBB\xBF")) << "no byte-order mark";
  // The form's target is a row of the route table, for the form's method.
  RouteTable table;
  add_formular_proyecto_row(table);
  ASSERT_EQ(table.rows().size(), 1u);
  EXPECT_EQ(table.rows()[0].method, "POST");
  // The target is taken from the table rather than written out, so renaming the route without
  // changing the page fails here. The rest must match the page character for character, attribute
  // order included.
  const std::string form = "<form action=\"" + table.rows()[0].path +
                           "\" method=\"post\" enctype=\"multipart/form-data\">";
  EXPECT_NE(page.find(form), std::string_view::npos) << form;
}

TEST(LandingPage, DashboardAnswersWithThePageItself) {
  http::Request request;
  request.method = "GET";
  request.target = "/?x=1";
  http::Response response;
  response.reset();
  // Called directly, without a table, so the query in the target plays no part in routing.
  dashboard(request, response);
  EXPECT_EQ(response.status(), 200);
  ASSERT_EQ(response.headers().size(), 1u);
  EXPECT_EQ(response.headers()[0].name, "content-type");
  EXPECT_EQ(response.headers()[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(response.body(), golden_landing_page());
  EXPECT_EQ(response.body().data(), kLandingPage.data()) << "the constant itself, not a copy";
}

}  // namespace
}  // namespace talomer::web
