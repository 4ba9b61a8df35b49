/*
 * Builds the application from a route table, filled with the dashboard row and then the form row,
 * and default connection settings.
 */
#include <memory>

#include "web/impact_analysis.hpp"
#include "web/landing_page.hpp"
#include "web/router.hpp"

namespace talomer::web {

http::Application make_application() {
  auto table = std::make_unique<RouteTable>();
  add_dashboard_row(*table);
  add_formular_proyecto_row(*table);
  return http::Application{std::move(table), http::ConnectionSettings{}};
}

}  // namespace talomer::web
