// The landing page, the impact analysis and the 404 fall-through, as a
// client sees them on the wire.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// The heads as the wire carries them; the bodies are the golden files.
const std::string kPageHead =
    "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(golden_landing_page().size()) +
    "\r\ncontent-type: text/html; charset=utf-8\r\ndate: <date>\r\n\r\n";
// The golden size is read when this constant is initialised, before main runs, so a changed golden
// file moves the expected length with it. The whole head is compared as text: field order,
// lower-case names and the absence of extra fields are all part of the expectation, and <date>
// matches what mask_dates leaves behind.
const std::string kJsonHead =
    "HTTP/1.1 200 OK\r\ncontent-length: " + std::to_string(golden_impact_analysis().size()) +
    "\r\ncontent-type: application/json\r\ndate: <date>\r\n\r\n";
// There is no content-type field here because the answer has no body, which also lets the same
// text serve for a HEAD request.
constexpr std::string_view kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";

// A POST with the length of its body.
std::string post_with_length(std::string_view target, std::string_view headers,
                             std::string_view body) {
  // The length field is appended straight after the given headers, so these must be complete lines
  // ending in CRLF and must not carry a Content-Length of their own.
  return post(target, std::string(headers) + content_length(body), body);
}

// The form of the landing page as a browser submits it: a typed
// municipality other than the one in the answer, and a small PDF.
std::string browser_form_post() {
  // The boundary already starts with four dashes, and a delimiter line in the body adds two more,
  // so six appear on the wire. The closing delimiter also ends in two dashes.
  const std::string boundary = "----WebKitFormBoundaryq8Vb3nT2xKc7LmZa";
  // The bytes C3 B1 are one UTF-8 letter but count as two in the length. The CRLF before a
  // delimiter belongs to the delimiter, so the PDF content ends with the single newline after
  // %%EOF.
  const std::string body = "--" + boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"municipio\"\r\n"
                           "\r\n"
                           "Pasto, Nari\xC3\xB1o\r\n"
                           "--" +
                           boundary +
                           "\r\n"
                           "Content-Disposition: form-data; name=\"dian_pdf\"; "
                           "filename=\"rut_proponente.pdf\"\r\n"
                           "Content-Type: application/pdf\r\n"
                           "\r\n"
                           "%PDF-1.4\n1 0 obj\n<< /Type /Catalog >>\nendobj\n%%EOF\n\r\n"
                           "--" +
                           boundary + "--\r\n";
  // The boundary parameter must be the same string the body was built with, or the parts could not
  // be told apart.
  return post_with_length("/formular",
                          "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 "
                          "Firefox/128.0\r\n"
                          "Accept: text/html,application/xhtml+xml,*/*;q=0.8\r\n"
                          "Accept-Language: es-CO,es;q=0.9\r\n"
                          "Content-Type: multipart/form-data; boundary=" +
                              boundary +
                              "\r\n"
                              "Origin: http://127.0.0.1:8080\r\n"
                              "Referer: http://127.0.0.1:8080/\r\n",
                          body);
}

enum class Answer { kPage, kJson, kNotFound };

// The request is kept as raw bytes, so a case can spell a method or a header block that the get
// and post helpers do not produce. The name appears only in failure output.
struct Case {
  const char* name;
  std::string request;
  Answer answer;
};

// One service process handles the whole table, while a case opens its own connection and sends two
// requests on it. A failed ASSERT leaves the test at once, and the destructor of Talomer then
// stops the process.
TEST(Endpoints, EachRequestGetsItsExactAnswerAndTheConnectionStaysOpen) {
  const std::vector<Case> cases = {
      {"GET /", get("/"), Answer::kPage},
      {"the query is not part of the path", get("/?a=1"), Answer::kPage},
      {"cookies and extra fields change nothing",
       get("/", "HTTP/1.1", "Cookie: sesion=abc\r\nAccept-Language: es\r\n"), Answer::kPage},
      {"the landing page's form from a browser", browser_form_post(), Answer::kJson},
      {"urlencoded form",
       post_with_length("/formular", "Content-Type: application/x-www-form-urlencoded\r\n",
                        "municipio=Medell%C3%ADn&dian_pdf="),
       Answer::kJson},
      {"JSON body",
       post_with_length("/formular", "Content-Type: application/json\r\n",
                        "{\"municipio\":\"Bogot\xC3\xA1\"}"),
       Answer::kJson},
      {"no body and no framing field", post("/formular", "", ""), Answer::kJson},
      {"Content-Length: 0", post("/formular", "Content-Length: 0\r\n", ""), Answer::kJson},
      {"query on the form's target", post("/formular?x=1", "Content-Length: 0\r\n", ""),
       Answer::kJson},
      {"%61 decodes to a", post("/formul%61r", "Content-Length: 0\r\n", ""), Answer::kJson},
      {"HEAD is not GET", "HEAD / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", Answer::kNotFound},
      {"POST /", post("/", "Content-Length: 0\r\n", ""), Answer::kNotFound},
      {"PUT /", "PUT / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 0\r\n\r\n",
       Answer::kNotFound},
      {"methods are compared with their letter case",
       "get / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n", Answer::kNotFound},
      {"GET /formular", get("/formular"), Answer::kNotFound},
      {"no trailing-slash tolerance", post("/formular/", "Content-Length: 0\r\n", ""),
       Answer::kNotFound},
      {"no slash merging", post("//formular", "Content-Length: 0\r\n", ""), Answer::kNotFound},
      {"paths are compared with their letter case", post("/Formular", "Content-Length: 0\r\n", ""),
       Answer::kNotFound},
  };
  Talomer t;
  // Besides accepting requests, the service must have its stop signals in hand before the SIGTERM
  // at the end, which this wait checks as well.
  ASSERT_TRUE(t.wait_serving());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connect());
    client.send(c.request);
    // A HEAD answer ends with its head whatever length it declares, so the reader has to be told
    // not to expect body bytes. The comparison is case-sensitive and includes the space after the
    // method.
    const bool head_request = c.request.starts_with("HEAD ");
    const std::string response = mask_dates(client.read_response(10s, head_request));
    // Adding 4 steps over the blank line, so the head keeps its final CRLF pair, as the expected
    // constants do, and the body starts at the next byte.
    const std::size_t head_end = response.find("\r\n\r\n") + 4;
    const std::string_view head = std::string_view(response).substr(0, head_end);
    const std::string_view body = std::string_view(response).substr(head_end);
    switch (c.answer) {
      case Answer::kPage:
        EXPECT_EQ(head, kPageHead);
        EXPECT_EQ(body, golden_landing_page());
        break;
      case Answer::kJson:
        EXPECT_EQ(head, kJsonHead);
        EXPECT_EQ(body, golden_impact_analysis());
        break;
      case Answer::kNotFound:
        EXPECT_EQ(head, kNotFoundHead);
        EXPECT_EQ(body, "");
        break;
    }
    // A second request on the same connection is answered cleanly: nothing
    // of the first exchange (a body, bytes after a HEAD answer) is left over.
    client.send(get("/nada"));
    // No case above uses this path, and its answer has an empty body, so the complete response can
    // be compared with the head alone.
    EXPECT_EQ(mask_dates(client.read_response()), kNotFoundHead);
  }
  t.signal(SIGTERM);
  // The process has to be gone before its error output is read; otherwise a message written during
  // shutdown could be missed.
  expect_clean_exit(t.wait_exit());
  EXPECT_EQ(t.err(), "");
}

}  // namespace
}  // namespace e2e
