#pragma once
// The impact analysis endpoint: POST "/formular", where the landing page's
// project request form is posted, answered with a fixed AnalisisImpacto in
// JSON. Nothing of the request is read.

#include <string>

#include "web/router.hpp"

namespace talomer::web {

// An impact analysis as the client receives it. The record owns its texts.
struct AnalisisImpacto {
  std::string municipio;
  double puntaje_mdm = 0.0;
  std::string alerta_gestion;
  std::string pilar_economico;
  std::string estado_mga;
};

// The analysis that every request receives.
AnalisisImpacto analisis_impacto_fijo();

// The record's JSON form: one compact object (no whitespace between
// tokens), its fields as members in declaration order. Texts are JSON
// strings: `"` and `\` are backslash-escaped, bytes below 0x20 become \b \t
// \n \f \r or \u00xx (lower-case hex), and every other byte, "/", 0x7F and
// the bytes of multi-byte UTF-8 included, is copied unchanged. The score is
// the shortest decimal that reads back to the same double, in the form
// std::to_chars chooses ("58.4"; "1e-07" where scientific is shorter); a
// NaN or an infinity, which JSON cannot express, is written as null.
std::string to_json(const AnalisisImpacto& analisis);

// Appends the `formular_proyecto` row: POST "/formular". The record is the
// same for every request, so its JSON text is made once, with the row, and
// every answer's body is a view of it, as the landing page's is.
void add_formular_proyecto_row(RouteTable& table);

}  // namespace talomer::web
