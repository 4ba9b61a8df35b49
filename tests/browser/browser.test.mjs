// Drives talomer's landing page in headless Chromium the way a visitor does: reads what the
// page shows, fills in the project request form, attaches a PDF and submits it, then reads
// the impact analysis that the browser displays. Large uploads are repeated several times,
// because a server that closes the connection on an unread upload makes the browser show a
// "connection reset" error page instead of the answer, and only now and then.
//
// Usage: node browser.test.mjs [BASE_URL] [RESULTS_FILE]
// Every check prints one line and, when RESULTS_FILE is given, appends "PASS name" or
// "FAIL name: why" to it. The exit status is 1 when any check failed.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { appendFileSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const BASE = (process.argv[2] ?? 'http://127.0.0.1:8080').replace(/\/$/, '');
const RESULTS = process.argv[3];
const HERE = dirname(fileURLToPath(import.meta.url));
const OUT = join(HERE, 'out');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const MB = 1024 * 1024;
const LARGE_UPLOADS = [
  { size: 5 * MB, tries: 5 },
  { size: 20 * MB, tries: 5 },
];

const EXPECTED_ANALISIS = {
  municipio: 'Cali',
  puntaje_mdm: 58.4,
  alerta_gestion:
    'BAJO DESEMPEÑO DETECTADO. El proyecto es prioritario para mejorar indicadores fiscales.',
  pilar_economico: 'Tarifa Base: 200 USDT',
  estado_mga: 'Fase de Estructuración: Identificación y Necesidad completada.',
};
// The exact bytes on the wire: compact, members in declaration order, raw UTF-8.
const EXPECTED_TEXT =
  '{"municipio":"Cali","puntaje_mdm":58.4,"alerta_gestion":"BAJO DESEMPEÑO DETECTADO. ' +
  'El proyecto es prioritario para mejorar indicadores fiscales.","pilar_economico":' +
  '"Tarifa Base: 200 USDT","estado_mga":"Fase de Estructuración: Identificación y ' +
  'Necesidad completada."}';

let passed = 0;
let failed = 0;

async function check(name, fn) {
  try {
    await fn();
    passed++;
    console.log(`  ok   ${name}`);
    if (RESULTS) appendFileSync(RESULTS, `PASS ${name}\n`);
    return true;
  } catch (e) {
    failed++;
    const why = String(e?.message ?? e).split('\n').slice(0, 6).join(' | ');
    console.log(`  FAIL ${name} -- ${why}`);
    if (RESULTS) appendFileSync(RESULTS, `FAIL ${name}: ${why}\n`);
    return false;
  }
}

// A well-formed one-page PDF whose size is exactly `size` bytes: the text page a proponent
// would scan plus an embedded stream of random (incompressible) bytes, with a correct
// cross-reference table so that a PDF reader would accept it.
function makePdf(size) {
  const text = 'BT /F1 14 Tf 72 720 Td (Registro Unico Tributario - DIAN) Tj ET';
  const build = (padLength) => {
    const objects = [
      Buffer.from('<< /Type /Catalog /Pages 2 0 R >>'),
      Buffer.from('<< /Type /Pages /Kids [3 0 R] /Count 1 >>'),
      Buffer.from(
        '<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R ' +
          '/Resources << /Font << /F1 5 0 R >> >> >>',
      ),
      Buffer.from(`<< /Length ${text.length} >>\nstream\n${text}\nendstream`),
      Buffer.from('<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>'),
      Buffer.concat([
        Buffer.from(`<< /Type /EmbeddedFile /Length ${padLength} >>\nstream\n`),
        randomBytes(padLength),
        Buffer.from('\nendstream'),
      ]),
    ];
    const parts = [Buffer.from('%PDF-1.4\n%\xe2\xe3\xcf\xd3\n', 'latin1')];
    let offset = parts[0].length;
    const offsets = [];
    objects.forEach((body, i) => {
      offsets.push(offset);
      const obj = Buffer.concat([Buffer.from(`${i + 1} 0 obj\n`), body, Buffer.from('\nendobj\n')]);
      parts.push(obj);
      offset += obj.length;
    });
    let xref = `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
    for (const off of offsets) xref += `${String(off).padStart(10, '0')} 00000 n \n`;
    xref += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R >>\nstartxref\n${offset}\n%%EOF\n`;
    parts.push(Buffer.from(xref));
    return Buffer.concat(parts);
  };
  let pad = Math.max(0, size - 1024);
  for (let i = 0; i < 4; i++) {
    const pdf = build(pad);
    if (pdf.length === size) return pdf;
    pad += size - pdf.length;
  }
  throw new Error(`could not build a PDF of exactly ${size} bytes`);
}

// Opens the landing page in a new tab, fills the form and submits it; returns what the
// browser shows. A fresh tab per submission keeps an error page of one try (and Chromium's
// automatic reload of it) from interfering with the next.
async function submitForm(context, municipio, pdfPath, screenshot) {
  const page = await context.newPage();
  try {
    page.setDefaultTimeout(30_000);
    await page.goto(`${BASE}/`, { waitUntil: 'load' });
    await page.fill('input[name="municipio"]', municipio);
    await page.setInputFiles('input[name="dian_pdf"]', pdfPath);
    let response;
    try {
      [response] = await Promise.all([
        page.waitForNavigation({ waitUntil: 'load', timeout: 60_000 }),
        page.click('button[type="submit"]'),
      ]);
    } catch (e) {
      // A reset connection surfaces here as net::ERR_CONNECTION_RESET.
      throw new Error(`submission failed: ${e.message.split('\n')[0]}`);
    }
    // Chromium shows a JSON document as plain text in a <pre>, beside its own
    // pretty-print control; the <pre> holds exactly the text it received.
    const shown = await page.evaluate(
      () => document.querySelector('body > pre')?.textContent ?? document.body.innerText,
    );
    if (screenshot) await page.screenshot({ path: screenshot });
    return { response, url: page.url(), shown };
  } finally {
    await page.close();
  }
}

function assertAnalisis(result) {
  assert.ok(result.response, `no response for the submission (page at ${result.url})`);
  assert.equal(result.url, `${BASE}/formular`);
  assert.equal(result.response.status(), 200);
  assert.equal(result.response.headers()['content-type'], 'application/json');
  assert.deepStrictEqual(JSON.parse(result.shown), EXPECTED_ANALISIS);
  assert.equal(result.shown, EXPECTED_TEXT);
}

async function main() {
  mkdirSync(OUT, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'talomer-browser-'));
  const context = await chromium.launchPersistentContext(join(work, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: 60_000,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  try {
    const page = context.pages()[0] ?? (await context.newPage());
    page.setDefaultTimeout(30_000);
    await page.setViewportSize({ width: 1100, height: 800 });

    const landing = await page.goto(`${BASE}/`, { waitUntil: 'load' });
    await check('landing page: status 200, text/html; charset=utf-8', () => {
      assert.equal(landing.status(), 200);
      assert.equal(landing.headers()['content-type'], 'text/html; charset=utf-8');
    });
    await check('landing page: document title', async () =>
      assert.equal(await page.title(), 'TALOMER - Consultoría de Alto Impacto'),
    );
    await check('landing page: main heading', async () =>
      assert.equal(
        await page.locator('h1').innerText(),
        '🚀 TALOMER: Formulación e Ingeniería del Estado',
      ),
    );
    await check('landing page: form posts multipart to /formular', async () => {
      const form = await page.locator('form').evaluate((f) => ({
        action: f.action,
        method: f.method,
        enctype: f.enctype,
        fields: [...f.elements].filter((e) => e.name).map((e) => `${e.name}:${e.type}`),
      }));
      assert.deepStrictEqual(form, {
        action: `${BASE}/formular`,
        method: 'post',
        enctype: 'multipart/form-data',
        fields: ['municipio:text', 'dian_pdf:file'],
      });
    });
    await check('landing page: municipality field, placeholder and label', async () => {
      const input = page.locator('input[name="municipio"]');
      assert.equal(await input.getAttribute('placeholder'), 'Ej: Cali, Valle');
      assert.ok(await input.isVisible(), 'municipio input is not visible');
      assert.equal(
        await page.locator('label').innerText(),
        'Municipio/Departamento de Intervención:',
      );
    });
    await check('landing page: document file field', async () => {
      const input = page.locator('input[name="dian_pdf"]');
      assert.equal(await input.getAttribute('type'), 'file');
      assert.ok(await input.isVisible(), 'dian_pdf input is not visible');
      assert.equal(await input.getAttribute('accept'), null);
    });
    await check('landing page: submit button', async () => {
      const button = page.locator('button[type="submit"]');
      assert.equal(await button.innerText(), 'Generar Proyecto Inobjetable');
      assert.ok(await button.isVisible(), 'submit button is not visible');
    });
    await check('landing page: fee line in bold amber', async () => {
      const fee = page.locator('p.pilar');
      assert.equal(
        await fee.innerText(),
        'Estructura Talomer: 150 USDT (Entrega) + 50 USDT (Servicios) + 3% Éxito.',
      );
      const style = await fee.evaluate((p) => {
        const s = getComputedStyle(p);
        return { color: s.color, weight: s.fontWeight };
      });
      assert.deepStrictEqual(style, { color: 'rgb(251, 191, 36)', weight: '700' });
    });
    const screenshot = join(OUT, 'landing.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    await check('landing page: screenshot saved', () =>
      assert.ok(statSync(screenshot).size > 1000, 'screenshot is suspiciously small'),
    );

    const pdfPath = join(work, 'rut_dian.pdf');
    writeFileSync(pdfPath, makePdf(3 * MB));
    await check('form submission (3 MB PDF): the browser shows the impact analysis', async () => {
      assertAnalisis(await submitForm(context, 'Cali, Valle', pdfPath, join(OUT, 'analisis.png')));
    });

    for (const { size, tries } of LARGE_UPLOADS) {
      const label = `${size / MB} MB`;
      const bigPath = join(work, `rut_dian_${size / MB}mb.pdf`);
      writeFileSync(bigPath, makePdf(size));
      let ok = 0;
      for (let i = 1; i <= tries; i++) {
        const good = await check(`upload ${label}, try ${i}/${tries}: answered with the analysis`,
          async () => assertAnalisis(await submitForm(context, `Municipio ${i}`, bigPath)));
        if (good) ok++;
      }
      console.log(`upload ${label}: ${tries} tries, ${ok} passed`);
      rmSync(bigPath, { force: true });
    }
  } finally {
    await context.close();
    rmSync(work, { recursive: true, force: true });
  }
}

try {
  await main();
} catch (e) {
  failed++;
  console.log(`  FAIL browser session -- ${e?.message ?? e}`);
  if (RESULTS) appendFileSync(RESULTS, `FAIL browser session: ${String(e?.message ?? e).split('\n')[0]}\n`);
}
console.log(`browser checks: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
