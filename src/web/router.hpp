#pragma once
// The route table: ordered rows of literal path, name, exact method and
// handler, and the 404 fall-through.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/service.hpp"

namespace talomer::web {

using Handler = std::function<void(const http::Request&, http::Response&)>;

struct RouteRow {
  std::string path;  // literal, always starting with "/"
  std::string name;
  std::string method;  // compared exactly, case-sensitively
  Handler handler;
};

// The path that route rows are compared with, derived from a request target:
// - origin form ("/a?q"): the path before the first "?";
// - absolute form (scheme "://" authority, then path): the path after the
//   authority, query removed, "/" when that path is empty;
// - the asterisk form "*" (OPTIONS): "*", which no row's path can equal;
// - anything else, the authority form of CONNECT ("host:443") included: "".
// The path is then percent-decoded, except that %25, %2F and %2B (of either
// letter case) stay as they are and a "%" without two hex digits after it is
// left alone; when anything was decoded, the bytes are read as UTF-8 with
// every invalid sequence replaced by U+FFFD. Nothing else changes: no case
// folding, no dot-segment removal, no slash merging.
// The result is a view into `target` when nothing was decoded (no copy), else
// into `scratch`, whose capacity is reused between calls; it is valid until
// the next call with the same scratch.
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
