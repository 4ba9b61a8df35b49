#pragma once
// The route table: ordered rows of literal path, name, exact method and
// handler, and the 404 fall-through.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "server/service.hpp"

namespace talomer::web {

using Handler = std::function<void(const http::Request&, http::Response&)>;

struct RouteRow {
  std::string path;    // literal, always starting with "/"
  std::string name;
  std::string method;  // compared exactly, case-sensitively
  Handler handler;
};

// The path that route rows are compared with, derived from a request target:
// the path component (query dropped; absolute form reduced to its path, "/"
// when that is empty; authority form gives ""), percent-decoded except for
// %25, %2F and %2B, and, when anything was decoded, read as UTF-8 with
// invalid sequences replaced by U+FFFD. The result is a view either into
// `target` or into `scratch`, whose capacity is reused between calls.
std::string_view match_path(std::string_view target, std::string& scratch);

class RouteTable final : public http::Service {
 public:
  // Appends a row; a path without a leading "/" receives one.
  void add_row(std::string_view path, std::string_view name, std::string_view method,
               Handler handler);
  const std::vector<RouteRow>& rows() const noexcept { return rows_; }

  // The handler of the first row whose path and method both accept the
  // request, else the fall-through: 404, no fields, empty body.
  void dispatch(const http::Request& request, http::Response& response) override;

 private:
  std::vector<RouteRow> rows_;
  std::string scratch_;
};

// The application factory: the route table with its rows in order (landing
// page, then impact analysis) and the default connection settings.
http::Application make_application();

}  // namespace talomer::web
