/*
 * Serves a page compiled into the program: add_dashboard_row() registers the handler, which sets
 * status, content type and body.
 */
#include "web/landing_page.hpp"

namespace talomer::web {

void dashboard(const http::Request& /*request*/, http::Response& response) noexcept {
  response.set_status(200);
  response.insert_header("content-type", kLandingPageContentType);
  response.set_body(kLandingPage);
}

void add_dashboard_row(RouteTable& table) {
  table.add_row("/", "dashboard", "GET", &dashboard);
}

}  // namespace talomer::web
