/*
 * Answers the form's POST with a fixed record written as JSON by hand. The record is serialized
 * while the row is being added, and the handler keeps the resulting text in its capture, so a
 * request only sets the status, the content type and the body. The text must therefore live as
 * long as the handler, since the response refers to it.
 */
#include "web/impact_analysis.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace talomer::web {

namespace {

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed the bytes of "Ñ" would be negative, pass for control
    // characters and be escaped.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Plain bytes are copied in runs: for a"b the quote at 1 first flushes a, then run becomes 2
    // and the append after the loop copies b.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case 0x08:
        out.append("\\b");
        break;
      case 0x09:
        out.append("\\t");
        break;
      case 0x0A:
        out.append("\\n");
        break;
      case 0x0C:
        out.append("\\f");
        break;
      case 0x0D:
        out.append("\\r");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

void append_number(std::string& out, double value) {
  // to_chars would write "inf" or "nan", which would make the whole object invalid JSON.
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  // The longest shortest form is 24 characters ("-2.2250738585072014e-308").
  char digits[32];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no terminating null, so the length comes from the end pointer it returns.
  out.append(digits, result.ptr);
}

}  // namespace

AnalisisImpacto analisis_impacto_fijo() {
  return AnalisisImpacto{
      .municipio = "Cali",
      .puntaje_mdm = 58.4,
      .alerta_gestion =
          "BAJO DESEMPEÑO DETECTADO. El proyecto es prioritario para mejorar indicadores fiscales.",
      .pilar_economico = "Tarifa Base: 200 USDT",
      .estado_mga = "Fase de Estructuración: Identificación y Necesidad completada.",
  };
}

// Member names are literals that already hold their quotes, commas and colons; only the values go
// through the append helpers.
std::string to_json(const AnalisisImpacto& analisis) {
  std::string out;
  out.append(R"({"municipio":)");
  append_string(out, analisis.municipio);
  out.append(R"(,"puntaje_mdm":)");
  append_number(out, analisis.puntaje_mdm);
  out.append(R"(,"alerta_gestion":)");
  append_string(out, analisis.alerta_gestion);
  out.append(R"(,"pilar_economico":)");
  append_string(out, analisis.pilar_economico);
  out.append(R"(,"estado_mga":)");
  append_string(out, analisis.estado_mga);
  out.push_back('}');
  return out;
}

void add_formular_proyecto_row(RouteTable& table) {
  table.add_row("/formular", "formular_proyecto", "POST",
                [json = to_json(analisis_impacto_fijo())](const http::Request& /*request*/,
                                                          http::Response& response) {
                  response.set_status(200);
                  response.insert_header("content-type", "application/json");
                  response.set_body(json);
                });
}

}  // namespace talomer::web
