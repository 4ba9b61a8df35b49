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

  // Describes the record as one object whose members are the fields, in
  // declaration order, keyed by the field names. Never misuses the writer.
  template <class W>
  void serialize(W& w) const {
    w.begin_object();
    w.member("municipio", municipio);
    w.member("puntaje_mdm", puntaje_mdm);
    w.member("alerta_gestion", alerta_gestion);
    w.member("pilar_economico", pilar_economico);
    w.member("estado_mga", estado_mga);
    w.end_object();
  }
};

// The analysis that every request receives.
AnalisisImpacto analisis_impacto_fijo();

// Appends the `formular_proyecto` row: POST "/formular". The row's handler
// holds one analisis_impacto_fijo() made here, once per route table, and
// writes it per request into the response's reused body buffer, so that
// answering does not allocate once that buffer has grown.
void add_formular_proyecto_row(RouteTable& table);

}  // namespace talomer::web
