#include "web/landing_page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <vector>

#include "support/occurrences.hpp"

namespace talomer::web {
namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos;
       lf = text.find('\n', start)) {
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  lines.push_back(text.substr(start));
  return lines;
}

TEST(LandingPage, Framing) {
  const std::string_view page = kLandingPage;
  ASSERT_EQ(page.size(), 1933u);
  EXPECT_EQ(page.front(), '\x0A');
  EXPECT_EQ(page.substr(page.size() - 4), "    ");
  EXPECT_NE(page[page.size() - 5], ' ') << "line 34 is exactly four spaces";
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 33);
  EXPECT_EQ(page.find('\r'), std::string_view::npos);
  EXPECT_EQ(page.find('\t'), std::string_view::npos);
  EXPECT_NE(page.substr(0, 3), "\xEF\xBB\xBF") << "no byte-order mark";
}

TEST(LandingPage, LineLengthsAndIndents) {
  // Bytes (indent included, LF excluded) and indent of each of the 34 lines.
  const std::size_t kBytes[] = {0,  14, 14, 65, 19,  113, 141, 72, 104, 151, 61, 20,
                                15, 14, 30, 76, 100, 85,  45,  66, 83,  123, 26, 45,
                                69, 59, 26, 79, 23,  110, 18,  15, 15,  4};
  const std::size_t kIndent[] = {0,  8,  8,  12, 12, 16, 16, 16, 16, 16, 16, 12, 8,  8,  12, 16, 16,
                                 16, 20, 24, 24, 24, 20, 20, 24, 24, 20, 20, 16, 16, 12, 8,  8,  4};
  const std::vector<std::string_view> lines = split_lines(kLandingPage);
  ASSERT_EQ(lines.size(), std::size(kBytes));
  std::size_t content = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].size(), kBytes[i]) << "line " << i + 1;
    const std::size_t indent = std::min(lines[i].find_first_not_of(' '), lines[i].size());
    EXPECT_EQ(indent, kIndent[i]) << "line " << i + 1;
    if (indent < lines[i].size()) {
      EXPECT_NE(lines[i].back(), ' ') << "line " << i + 1 << " ends with a space";
    }
    content += lines[i].size();
  }
  EXPECT_EQ(content, 1900u);
}

TEST(LandingPage, NonAsciiCharacters) {
  const std::string_view page = kLandingPage;
  EXPECT_EQ(occurrences(page, "\xC3\xAD"), 2u);          // í
  EXPECT_EQ(occurrences(page, "\xC3\xB3"), 5u);          // ó
  EXPECT_EQ(occurrences(page, "\xC3\xA1"), 1u);          // á
  EXPECT_EQ(occurrences(page, "\xC3\x89"), 1u);          // É
  EXPECT_EQ(occurrences(page, "\xF0\x9F\x9A\x80"), 1u);  // rocket
  // Those are all: 9 two-byte characters and one four-byte one.
  const auto non_ascii = std::count_if(
      page.begin(), page.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  EXPECT_EQ(non_ascii, 22);
}

TEST(LandingPage, TextsAndFormContract) {
  const std::string_view page = kLandingPage;
  const std::string_view expected_texts[] = {
      "<title>TALOMER - Consultor\xC3\xAD"
      "a de Alto Impacto</title>",
      "<h1>\xF0\x9F\x9A\x80 TALOMER: Formulaci\xC3\xB3n e Ingenier\xC3\xAD"
      "a del Estado</h1>",
      "<p>An\xC3\xA1lisis de indicadores territoriales (TerriData/MDM) y estructuraci\xC3\xB3n "
      "MGA.</p>",
      "<form action=\"/formular\" method=\"post\" enctype=\"multipart/form-data\">",
      "<h3>Identificaci\xC3\xB3n del Adjudicatario</h3>",
      "<label>Municipio/Departamento de Intervenci\xC3\xB3n:</label><br>",
      "<input type=\"text\" name=\"municipio\" placeholder=\"Ej: Cali, Valle\" "
      "style=\"width:100%; padding:8px;\">",
      "<h3>Documentaci\xC3\xB3n del Proponente (DIAN)</h3>",
      "<input type=\"file\" name=\"dian_pdf\">",
      "<button type=\"submit\">Generar Proyecto Inobjetable</button>",
      "<p class=\"pilar\">Estructura Talomer: 150 USDT (Entrega) + 50 USDT (Servicios) + 3% "
      "\xC3\x89xito.</p>",
      "background: #0f172a; color: #f8fafc;",
  };
  for (std::string_view text : expected_texts) {
    EXPECT_NE(page.find(text), std::string_view::npos) << text;
  }
  EXPECT_EQ(occurrences(page, "TALOMER"), 2u);
  EXPECT_EQ(occurrences(page, "Talomer"), 1u);
  EXPECT_LT(page.find("name=\"municipio\""), page.find("name=\"dian_pdf\""));
  EXPECT_EQ(page.find("required"), std::string_view::npos);
  EXPECT_EQ(page.find("accept="), std::string_view::npos);
  EXPECT_EQ(page.find("<!"), std::string_view::npos) << "no document-type line";
  EXPECT_EQ(page.find("<meta"), std::string_view::npos) << "no character-set element";
}

TEST(LandingPage, DashboardRefersToThePage) {
  http::Request request;
  request.method = "GET";
  request.target = "/?x=1";
  http::Response response;
  response.reset();
  dashboard(request, response);
  EXPECT_EQ(response.status(), 200);
  ASSERT_EQ(response.headers().size(), 1u);
  EXPECT_EQ(response.headers()[0].name, "content-type");
  EXPECT_EQ(response.headers()[0].value, "text/html; charset=utf-8");
  EXPECT_EQ(response.body().data(), kLandingPage.data()) << "the constant itself, not a copy";
  EXPECT_EQ(response.body().size(), 1933u);
}

TEST(LandingPage, RowIsGetRoot) {
  RouteTable table;
  add_dashboard_row(table);
  ASSERT_EQ(table.rows().size(), 1u);
  EXPECT_EQ(table.rows()[0].path, "/");
  EXPECT_EQ(table.rows()[0].name, "dashboard");
  EXPECT_EQ(table.rows()[0].method, "GET");
}

}  // namespace
}  // namespace talomer::web
