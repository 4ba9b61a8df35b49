#pragma once
// The landing page: the service's one HTML document, with the project
// request form that posts to "/formular".

#include <string_view>

#include "web/router.hpp"

namespace talomer::web {

// The page bytes, UTF-8, LF line ends, starting with an LF and ending with
// four spaces. Served as they are; the character set travels only in the
// content-type field. An inline array, so that every use refers to the one
// copy stored in the program (a string literal may be duplicated per file).
inline constexpr char kLandingPageBytes[] = R"PAGE(
        <html>
        <head>
            <title>TALOMER - Consultoría de Alto Impacto</title>
            <style>
                body { font-family: 'Segoe UI', sans-serif; background: #0f172a; color: #f8fafc; padding: 40px; }
                .card { max-width: 900px; background: #1e293b; padding: 30px; border-radius: 12px; margin: auto; border: 1px solid #334155; }
                h1 { color: #38bdf8; border-bottom: 2px solid #0ea5e9; }
                .input-group { margin: 20px 0; padding: 15px; background: #334155; border-radius: 8px; }
                button { background: #0ea5e9; color: white; border: none; padding: 15px 30px; border-radius: 6px; cursor: pointer; font-weight: bold; }
                .pilar { color: #fbbf24; font-weight: bold; }
            </style>
        </head>
        <body>
            <div class="card">
                <h1>🚀 TALOMER: Formulación e Ingeniería del Estado</h1>
                <p>Análisis de indicadores territoriales (TerriData/MDM) y estructuración MGA.</p>
                <form action="/formular" method="post" enctype="multipart/form-data">
                    <div class="input-group">
                        <h3>Identificación del Adjudicatario</h3>
                        <label>Municipio/Departamento de Intervención:</label><br>
                        <input type="text" name="municipio" placeholder="Ej: Cali, Valle" style="width:100%; padding:8px;">
                    </div>
                    <div class="input-group">
                        <h3>Documentación del Proponente (DIAN)</h3>
                        <input type="file" name="dian_pdf">
                    </div>
                    <button type="submit">Generar Proyecto Inobjetable</button>
                </form>
                <p class="pilar">Estructura Talomer: 150 USDT (Entrega) + 50 USDT (Servicios) + 3% Éxito.</p>
            </div>
        </body>
        </html>
    )PAGE";
inline constexpr std::string_view kLandingPage{kLandingPageBytes, sizeof kLandingPageBytes - 1};
static_assert(kLandingPage.size() == 1933, "the landing page is 1933 bytes");

inline constexpr std::string_view kLandingPageContentType = "text/html; charset=utf-8";

// The `dashboard` handler: status 200, content-type kLandingPageContentType
// and kLandingPage as the body (referred to, not copied). Reads nothing of
// the request.
void dashboard(const http::Request& request, http::Response& response) noexcept;

// Appends the `dashboard` row: GET "/" answered by dashboard().
void add_dashboard_row(RouteTable& table);

}  // namespace talomer::web
