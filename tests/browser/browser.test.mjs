// Drives talomer's landing page in headless Chromium the way a visitor does: reads what the
// page shows, fills in the project request form, attaches a PDF and submits it, then reads
// the impact analysis that the browser displays. Large uploads are repeated several times,
// because a server that closes the connection on an unread upload makes the browser show a
// "connection reset" error page instead of the answer, and only now and then.
//
// Usage: node browser.test.mjs --list | BASE_URL RESULTS_FILE (see checks.mjs)
// playwright-core is loaded only for a run, so that listing works wherever node does.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { ANALISIS_TEXT, MB, runPart } from './checks.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));
const OUT = join(HERE, 'out');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const SUBMISSION_SIZE = 3 * MB;
const LARGE_UPLOADS = [
  { size: 5 * MB, tries: 5 },
  { size: 20 * MB, tries: 5 },
];
const EXPECTED_ANALISIS = JSON.parse(ANALISIS_TEXT);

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
async function submitForm(context, base, municipio, pdfPath, screenshot) {
  const page = await context.newPage();
  try {
    page.setDefaultTimeout(30_000);
    await page.goto(`${base}/`, { waitUntil: 'load' });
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

function assertAnalisis(base, result) {
  assert.ok(result.response, `no response for the submission (page at ${result.url})`);
  assert.equal(result.url, `${base}/formular`);
  assert.equal(result.response.status(), 200);
  assert.equal(result.response.headers()['content-type'], 'application/json');
  assert.deepStrictEqual(JSON.parse(result.shown), EXPECTED_ANALISIS);
  assert.equal(result.shown, ANALISIS_TEXT);
}

// What the landing page must show, checked in this order on one tab; `landing` is the
// answer to its navigation.
const LANDING_CHECKS = [
  ['landing page: status 200, text/html; charset=utf-8', ({ landing }) => {
    assert.equal(landing.status(), 200);
    assert.equal(landing.headers()['content-type'], 'text/html; charset=utf-8');
  }],
  ['landing page: document title', async ({ page }) =>
    assert.equal(await page.title(), 'TALOMER - Consultoría de Alto Impacto'),
  ],
  ['landing page: main heading', async ({ page }) =>
    assert.equal(
      await page.locator('h1').innerText(),
      '🚀 TALOMER: Formulación e Ingeniería del Estado',
    ),
  ],
  ['landing page: form posts multipart to /formular', async ({ page, base }) => {
    const form = await page.locator('form').evaluate((f) => ({
      action: f.action,
      method: f.method,
      enctype: f.enctype,
      fields: [...f.elements].filter((e) => e.name).map((e) => `${e.name}:${e.type}`),
    }));
    assert.deepStrictEqual(form, {
      action: `${base}/formular`,
      method: 'post',
      enctype: 'multipart/form-data',
      fields: ['municipio:text', 'dian_pdf:file'],
    });
  }],
  ['landing page: municipality field, placeholder and label', async ({ page }) => {
    const input = page.locator('input[name="municipio"]');
    assert.equal(await input.getAttribute('placeholder'), 'Ej: Cali, Valle');
    assert.ok(await input.isVisible(), 'municipio input is not visible');
    assert.equal(
      await page.locator('label').innerText(),
      'Municipio/Departamento de Intervención:',
    );
  }],
  ['landing page: document file field', async ({ page }) => {
    const input = page.locator('input[name="dian_pdf"]');
    assert.equal(await input.getAttribute('type'), 'file');
    assert.ok(await input.isVisible(), 'dian_pdf input is not visible');
    assert.equal(await input.getAttribute('accept'), null);
  }],
  ['landing page: submit button', async ({ page }) => {
    const button = page.locator('button[type="submit"]');
    assert.equal(await button.innerText(), 'Generar Proyecto Inobjetable');
    assert.ok(await button.isVisible(), 'submit button is not visible');
  }],
  ['landing page: fee line in bold amber', async ({ page }) => {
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
  }],
  ['landing page: screenshot saved', async ({ page }) => {
    const screenshot = join(OUT, 'landing.png');
    await page.screenshot({ path: screenshot, fullPage: true });
    assert.ok(statSync(screenshot).size > 1000, 'screenshot is suspiciously small');
  }],
];
const SUBMISSION_CHECK =
  `form submission (${SUBMISSION_SIZE / MB} MB PDF): the browser shows the impact analysis`;
const uploadCheck = (size, i, tries) =>
  `upload ${size / MB} MB, try ${i}/${tries}: answered with the analysis`;

const PLAN = [
  ...LANDING_CHECKS.map(([name]) => name),
  SUBMISSION_CHECK,
  ...LARGE_UPLOADS.flatMap(({ size, tries }) =>
    Array.from({ length: tries }, (_, i) => uploadCheck(size, i + 1, tries)),
  ),
];

await runPart('browser', PLAN, async ({ base, check }) => {
  const { chromium } = await import('playwright-core');
  mkdirSync(OUT, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'talomer-browser-'));
  try {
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
      const landing = await page.goto(`${base}/`, { waitUntil: 'load' });
      for (const [name, fn] of LANDING_CHECKS) await check(name, () => fn({ page, landing, base }));

      const pdfPath = join(work, 'rut_dian.pdf');
      writeFileSync(pdfPath, makePdf(SUBMISSION_SIZE));
      await check(SUBMISSION_CHECK, async () =>
        assertAnalisis(
          base,
          await submitForm(context, base, 'Cali, Valle', pdfPath, join(OUT, 'analisis.png')),
        ),
      );

      for (const { size, tries } of LARGE_UPLOADS) {
        const bigPath = join(work, `rut_dian_${size / MB}mb.pdf`);
        writeFileSync(bigPath, makePdf(size));
        for (let i = 1; i <= tries; i++) {
          await check(uploadCheck(size, i, tries), async () =>
            assertAnalisis(base, await submitForm(context, base, `Municipio ${i}`, bigPath)),
          );
        }
        rmSync(bigPath, { force: true });
      }
    } finally {
      await context.close();
    }
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
});
