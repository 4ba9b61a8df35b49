#include "web/router.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "common/text.hpp"

namespace talomer::web {

namespace {

constexpr bool is_alpha(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

constexpr bool is_scheme_char(char c) noexcept {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// The byte encoded by a "%XY" at `i`, or -1 when there is none or it is one
// of the bytes that stay encoded ("%", "/", "+"), whose decoding would change
// how the path splits into segments or reads.
int decoded_byte_at(std::string_view path, std::size_t i) noexcept {
  if (path[i] != '%' || path.size() - i < 3) return -1;
  const int high = hex_digit_value(path[i + 1]);
  const int low = hex_digit_value(path[i + 2]);
  if (high < 0 || low < 0) return -1;
  const int byte = high * 16 + low;
  if (byte == 0x25 || byte == 0x2F || byte == 0x2B) return -1;
  return byte;
}

// The path component of a request target, query removed.
std::string_view path_component(std::string_view target) noexcept {
  if (!target.empty() && target.front() == '/') return target.substr(0, target.find('?'));
  if (target == "*") return target;
  // Absolute form: scheme "://" authority, then the path.
  std::size_t i = 0;
  if (target.empty() || !is_alpha(target[0])) return {};
  while (i < target.size() && is_scheme_char(target[i])) ++i;
  if (target.substr(i, 3) != "://") return {};  // authority form, or no form at all
  const std::string_view rest = target.substr(i + 3);
  const std::size_t path_start = rest.find_first_of("/?");
  if (path_start == std::string_view::npos || rest[path_start] == '?') return "/";
  const std::string_view path = rest.substr(path_start);
  return path.substr(0, path.find('?'));
}

}  // namespace

std::string_view match_path(std::string_view target, std::string& scratch) {
  const std::string_view path = path_component(target);
  std::size_t first = 0;
  while (first < path.size() && decoded_byte_at(path, first) < 0) ++first;
  if (first == path.size()) return path;

  // Decoded bytes go to the front of `scratch`, their UTF-8 reading right
  // after them. Replacement turns at most one byte into three, so reserving
  // four times the path keeps the decoded bytes in place while they are read.
  scratch.clear();
  scratch.reserve(4 * path.size());
  scratch.append(path.data(), first);
  for (std::size_t i = first; i < path.size();) {
    const int byte = decoded_byte_at(path, i);
    if (byte >= 0) {
      scratch.push_back(static_cast<char>(byte));
      i += 3;
    } else {
      scratch.push_back(path[i]);
      ++i;
    }
  }
  const std::size_t decoded_size = scratch.size();
  append_utf8_lossy(scratch, std::string_view(scratch.data(), decoded_size));
  return std::string_view(scratch).substr(decoded_size);
}

void RouteTable::add_row(std::string_view path, std::string_view name, std::string_view method,
                         Handler handler) {
  RouteRow row;
  if (path.empty() || path.front() != '/') row.path.push_back('/');
  row.path.append(path);
  row.name = name;
  row.method = method;
  row.handler = std::move(handler);
  rows_.push_back(std::move(row));
}

void RouteTable::dispatch(const http::Request& request, http::Response& response) {
  const std::string_view path = match_path(request.target, scratch_);
  for (const RouteRow& row : rows_) {
    if (row.path == path && row.method == request.method) {
      row.handler(request, response);
      return;
    }
  }
  response.reset(404);
}

}  // namespace talomer::web
