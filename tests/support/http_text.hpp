#pragma once
// Building requests and reading answers as text, for tests that talk to the
// service over a socket or read what a connection wrote.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "common/ascii.hpp"

namespace talomer::test_support {

// A GET request with a Host field; `extra_headers` are complete lines.
inline std::string get(std::string_view target, std::string_view version = "HTTP/1.1",
                       std::string_view extra_headers = "") {
  std::string r = "GET ";
  r.append(target).append(" ").append(version).append("\r\nHost: 127.0.0.1:8080\r\n");
  r.append(extra_headers).append("\r\n");
  return r;
}

// A POST request with a Host field; `headers` are complete lines. The body
// follows as given: its framing fields are the caller's to write (or to get
// wrong on purpose); content_length() gives the right one.
inline std::string post(std::string_view target, std::string_view headers,
                        std::string_view body = "", std::string_view version = "HTTP/1.1") {
  std::string r = "POST ";
  r.append(target).append(" ").append(version).append("\r\nHost: 127.0.0.1:8080\r\n");
  r.append(headers).append("\r\n").append(body);
  return r;
}

inline std::string content_length(std::string_view body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n";
}

// The status code of a response text, or 0.
inline int status_of(std::string_view response) {
  if (response.size() < 12 || response.substr(0, 5) != "HTTP/") return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

// The value of the first header field of that name (case-insensitive).
inline std::optional<std::string> header_of(std::string_view response, std::string_view name) {
  const std::string_view head = response.substr(0, response.find("\r\n\r\n"));
  for (std::size_t pos = head.find("\r\n"); pos != std::string_view::npos;) {
    const std::size_t next = head.find("\r\n", pos + 2);
    const std::string_view line =
        head.substr(pos + 2, next == std::string_view::npos ? head.npos : next - pos - 2);
    const std::size_t colon = line.find(':');
    bool same = colon == name.size();
    for (std::size_t i = 0; same && i < colon; ++i) {
      same = ascii_lower(line[i]) == ascii_lower(name[i]);
    }
    if (same) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      return std::string(v);
    }
    pos = next;
  }
  return std::nullopt;
}

// The head of a response text, its empty line included (all of it when
// there is no empty line), and the body after it.
inline std::string head_of(std::string_view response) {
  const std::size_t end = response.find("\r\n\r\n");
  return std::string(response.substr(0, end == std::string_view::npos ? end : end + 4));
}
inline std::string body_of(std::string_view response) {
  const std::size_t end = response.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(response.substr(end + 4));
}

// True if `text` is an HTTP date in the fixed 29-character form
// "Www, DD Mon YYYY HH:MM:SS GMT" with valid names and field ranges.
inline bool is_http_date(std::string_view t) {
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (t.size() != 29) return false;
  auto one_of = [](std::string_view v, const auto& names) {
    for (std::string_view n : names) {
      if (v == n) return true;
    }
    return false;
  };
  auto number = [&](std::size_t at, std::size_t len, int lo, int hi) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (t[i] < '0' || t[i] > '9') return false;
      v = v * 10 + (t[i] - '0');
    }
    return v >= lo && v <= hi;
  };
  return one_of(t.substr(0, 3), kDays) && t.substr(3, 2) == ", " && number(5, 2, 1, 31) &&
         t[7] == ' ' && one_of(t.substr(8, 3), kMonths) && t[11] == ' ' &&
         number(12, 4, 1970, 9999) && t[16] == ' ' && number(17, 2, 0, 23) && t[19] == ':' &&
         number(20, 2, 0, 59) && t[22] == ':' && number(23, 2, 0, 60) && t.substr(25) == " GMT";
}

// True if `value` is an HTTP date naming a real instant (the weekday fits
// the day) within a few seconds of the current time.
inline bool is_current_http_date(std::string_view value) {
  if (!is_http_date(value)) return false;
  const std::string text(value);
  std::tm tm{};
  if (!::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return false;
  const std::time_t when = ::timegm(&tm);
  // Formatting the parsed instant again rejects a wrong weekday or an
  // out-of-range field that strptime let through.
  std::tm again{};
  ::gmtime_r(&when, &again);
  char formatted[64];
  std::strftime(formatted, sizeof formatted, "%a, %d %b %Y %H:%M:%S GMT", &again);
  return text == formatted && std::abs(static_cast<long long>(when - std::time(nullptr))) <= 5;
}

// The text with the value of every date field replaced by "<date>", where
// that value is a current HTTP date (is_current_http_date). Any other value
// stays, so that comparing with an expected text shows the bad date, and a
// missing field shows as one.
inline std::string mask_dates(std::string_view text) {
  constexpr std::string_view kField = "\r\ndate: ";
  std::string out(text);
  for (std::size_t at = out.find(kField); at != std::string::npos; at = out.find(kField, at + 1)) {
    const std::size_t start = at + kField.size();
    const std::string_view rest = std::string_view(out).substr(start);
    if (rest.size() >= 31 && rest.substr(29, 2) == "\r\n" &&
        is_current_http_date(rest.substr(0, 29))) {
      out.replace(start, 29, "<date>");
    }
  }
  return out;
}

}  // namespace talomer::test_support
