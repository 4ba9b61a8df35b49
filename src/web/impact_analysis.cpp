#include "web/impact_analysis.hpp"

#include "web/json_writer.hpp"

namespace talomer::web {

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

void add_formular_proyecto_row(RouteTable& table) {
  table.add_row("/formular", "formular_proyecto", "POST",
                [analisis = analisis_impacto_fijo()](const http::Request& /*request*/,
                                                     http::Response& response) {
                  response.set_status(200);
                  json_response(response, analisis);
                });
}

}  // namespace talomer::web
