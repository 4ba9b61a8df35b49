// The landing page, the impact analysis and the 404 fall-through, as a
// client sees them on the wire.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace e2e {
namespace {

// Written out here on its own rather than taken from the service's sources,
// so that a change on either side shows.
constexpr std::string_view kAnalisisJson =
    "{\"municipio\":\"Cali\",\"puntaje_mdm\":58.4,\"alerta_gestion\":\"BAJO DESEMPE\xC3\x91O "
    "DETECTADO. El proyecto es prioritario para mejorar indicadores fiscales.\","
    "\"pilar_economico\":\"Tarifa Base: 200 USDT\",\"estado_mga\":\"Fase de "
    "Estructuraci\xC3\xB3n: Identificaci\xC3\xB3n y Necesidad completada.\"}";
static_assert(kAnalisisJson.size() == 269);

constexpr std::string_view kPageHead =
    "HTTP/1.1 200 OK\r\ncontent-length: 1933\r\ncontent-type: text/html; charset=utf-8\r\n"
    "date: <date>\r\n\r\n";
constexpr std::string_view kJsonHead =
    "HTTP/1.1 200 OK\r\ncontent-length: 269\r\ncontent-type: application/json\r\n"
    "date: <date>\r\n\r\n";
constexpr std::string_view kNotFoundHead =
    "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\ndate: <date>\r\n\r\n";

std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != text.npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The page bytes themselves are checked in the unit tests; here only that
// the whole page arrives, undamaged and unrecoded.
void expect_landing_page(std::string_view body) {
  EXPECT_EQ(body.size(), 1933u);
  EXPECT_TRUE(body.starts_with("\n        <html>\n        <head>\n")) << body.substr(0, 40);
  EXPECT_TRUE(body.ends_with("    </body>\n        </html>\n    ")) << body.substr(1900);
  EXPECT_EQ(count(body, "\n"), 33u);
  EXPECT_EQ(body.find_first_of("\r\t"), body.npos);
  EXPECT_NE(body.find("<title>TALOMER - Consultor\xC3\xAD"
                      "a de Alto Impacto</title>"),
            body.npos);
  EXPECT_NE(body.find("<h1>\xF0\x9F\x9A\x80 TALOMER: Formulaci\xC3\xB3n e Ingenier\xC3\xAD"
                      "a del Estado</h1>"),
            body.npos);
  EXPECT_NE(
      body.find("<form action=\"/formular\" method=\"post\" enctype=\"multipart/form-data\">"),
      body.npos);
  EXPECT_NE(body.find("+ 3% \xC3\x89xito.</p>"), body.npos);
  // Every non-ASCII character of the page: ó ×5, í ×2, á, É and the rocket.
  EXPECT_EQ(count(body, "\xC3\xB3"), 5u);
  EXPECT_EQ(count(body, "\xC3\xAD"), 2u);
  EXPECT_EQ(count(body, "\xC3\xA1"), 1u);
  EXPECT_EQ(count(body, "\xC3\x89"), 1u);
  EXPECT_EQ(count(body, "\xF0\x9F\x9A\x80"), 1u);
  EXPECT_EQ(std::count_if(body.begin(), body.end(), [](char c) { return (c & 0x80) != 0; }),
            5 * 2 + 2 * 2 + 2 + 2 + 4);
}

std::string post(std::string_view target, std::string_view headers, std::string_view body) {
  std::string r = "POST ";
  r.append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n").append(headers);
  if (!body.empty()) r.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  r.append("\r\n").append(body);
  return r;
}

// The form of the landing page as a browser submits it: a typed
// municipality other than the one in the answer, and a small PDF.
std::string browser_form_post() {
  const std::string boundary = "----WebKitFormBoundaryq8Vb3nT2xKc7LmZa";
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
  return post("/formular",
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

struct Case {
  const char* name;
  std::string request;
  Answer answer;
};

TEST(Endpoints, EachRequestGetsItsExactAnswerAndTheConnectionStaysOpen) {
  const std::vector<Case> cases = {
      {"GET /", get("/"), Answer::kPage},
      {"the query is not part of the path", get("/?a=1"), Answer::kPage},
      {"cookies and extra fields change nothing",
       get("/", "HTTP/1.1", "Cookie: sesion=abc\r\nAccept-Language: es\r\n"), Answer::kPage},
      {"the landing page's form from a browser", browser_form_post(), Answer::kJson},
      {"urlencoded form",
       post("/formular", "Content-Type: application/x-www-form-urlencoded\r\n",
            "municipio=Medell%C3%ADn&dian_pdf="),
       Answer::kJson},
      {"JSON body",
       post("/formular", "Content-Type: application/json\r\n", "{\"municipio\":\"Bogot\xC3\xA1\"}"),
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
  ASSERT_TRUE(t.wait_serving());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    ASSERT_TRUE(client.connect());
    client.send(c.request);
    const bool head_request = c.request.starts_with("HEAD ");
    const std::string response = mask_date(client.read_response(10s, head_request));
    const std::size_t head_end = response.find("\r\n\r\n") + 4;
    const std::string_view head = std::string_view(response).substr(0, head_end);
    const std::string_view body = std::string_view(response).substr(head_end);
    switch (c.answer) {
      case Answer::kPage:
        EXPECT_EQ(head, kPageHead);
        expect_landing_page(body);
        break;
      case Answer::kJson:
        EXPECT_EQ(head, kJsonHead);
        EXPECT_EQ(body, kAnalisisJson);
        break;
      case Answer::kNotFound:
        EXPECT_EQ(head, kNotFoundHead);
        EXPECT_EQ(body, "");
        break;
    }
    // A second request on the same connection is answered cleanly: nothing
    // of the first exchange (a body, bytes after a HEAD answer) is left over.
    client.send(get("/nada"));
    EXPECT_EQ(mask_date(client.read_response()), kNotFoundHead);
  }
  t.signal(SIGTERM);
  expect_clean_exit(t.wait_exit());
  EXPECT_EQ(t.err(), "");
}

}  // namespace
}  // namespace e2e
