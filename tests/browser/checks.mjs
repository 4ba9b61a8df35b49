// What the Node parts of the browser test share: the answers talomer must give (the golden
// files in tests/golden) and the way a part lists and records its checks for run.sh.
//
// A part is run as `node PART.mjs --list`, which prints the name of every check it will record,
// one a line, without touching the network; and as `node PART.mjs BASE_URL RESULTS_FILE`, which
// makes the checks and appends one line per check to RESULTS_FILE: PASS or FAIL, the name and a
// note, separated by tabs. run.sh compares the two, so a part that dies early or skips a check
// fails the run instead of leaving it green. The exit status is 1 when any check failed.

import { appendFileSync, readFileSync } from 'node:fs';

// The exact answers: the same golden files the C++ and Python tests compare with.
const golden = (name) => readFileSync(new URL(`../golden/${name}`, import.meta.url));
export const PAGE_BYTES = golden('landing_page.html');
export const ANALISIS_BYTES = golden('impact_analysis.json');
export const ANALISIS_TEXT = ANALISIS_BYTES.toString('utf8');
export const MB = 1024 * 1024;

const oneLine = (text) => String(text).replace(/[\t\r\n]+/g, ' | ');
const reason = (e) => String(e?.message ?? e).split('\n').slice(0, 6).join('\n');

// Lists `plan` or runs `body({ base, check })`; `check(name, fn)` records PASS with what `fn`
// returns as the note, or FAIL with what it threw. A throw out of `body` itself is recorded as
// "LABEL session"; the checks it left unmade are then missing, which run.sh counts as failures.
export async function runPart(label, plan, body) {
  if (process.argv[2] === '--list') {
    process.stdout.write(plan.map((name) => `${name}\n`).join(''));
    process.exit(0);
  }
  const base = (process.argv[2] ?? 'http://127.0.0.1:8080').replace(/\/$/, '');
  const results = process.argv[3];
  let passed = 0;
  let failed = 0;
  const record = (ok, name, note) => {
    if (ok) passed++;
    else failed++;
    console.log(`  ${ok ? 'ok  ' : 'FAIL'} ${name}${note ? ` -- ${oneLine(note)}` : ''}`);
    if (results) appendFileSync(results, `${ok ? 'PASS' : 'FAIL'}\t${oneLine(name)}\t${oneLine(note)}\n`);
    return ok;
  };
  const check = async (name, fn) => {
    let note;
    try {
      note = (await fn()) ?? '';
    } catch (e) {
      return record(false, name, reason(e));
    }
    return record(true, name, note);
  };
  try {
    await body({ base, check });
  } catch (e) {
    record(false, `${label} session`, reason(e));
  }
  console.log(`${label} checks: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
}
