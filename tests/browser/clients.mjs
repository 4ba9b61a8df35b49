// Uses talomer the way a Node service calling it would: Node's own http module with a keep-alive
// agent of one socket, an upload to /formular and then the landing page on that same agent, ten
// times for each upload size. The agent reuses its socket unless an answer said
// "connection: close"; a server that closes a connection without saying so makes the next
// request fail with a hang-up or a reset.
//
// Usage: node clients.mjs --list | BASE_URL RESULTS_FILE (see checks.mjs)

import { randomBytes } from 'node:crypto';
import http from 'node:http';

import { ANALISIS_BYTES, MB, PAGE_BYTES, runPart } from './checks.mjs';

const UPLOAD_SIZES = [1 * MB, 20 * MB];
const TRIES = 10;
const ANSWER_TIMEOUT_MS = 30_000;

const uploadCheck = (size) =>
  `node http: POST /formular (${size / MB} MB) then GET / on one keep-alive client, ${TRIES} tries`;

// One request on `agent`; resolves with the status and the whole body of the answer.
function exchange(agent, base, method, path, body) {
  return new Promise((resolve, reject) => {
    const headers = body
      ? { 'content-type': 'application/octet-stream', 'content-length': body.length }
      : {};
    const req = http.request(`${base}${path}`, { method, agent, headers }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      res.on('error', reject);
      res.on('close', () => {
        if (!res.complete) reject(new Error(`the answer to ${method} ${path} was cut short`));
      });
    });
    req.setTimeout(ANSWER_TIMEOUT_MS, () =>
      req.destroy(new Error(`no answer to ${method} ${path} within ${ANSWER_TIMEOUT_MS} ms`)),
    );
    req.on('error', reject);
    req.end(body);
  });
}

async function uploadThenPage(agent, base, upload) {
  const post = await exchange(agent, base, 'POST', '/formular', upload);
  if (post.status !== 200 || !post.body.equals(ANALISIS_BYTES)) {
    throw new Error(`POST /formular answered ${post.status} with ${post.body.length} bytes`);
  }
  const get = await exchange(agent, base, 'GET', '/');
  if (get.status !== 200 || !get.body.equals(PAGE_BYTES)) {
    throw new Error(`GET / answered ${get.status} with ${get.body.length} bytes`);
  }
}

await runPart('node http', UPLOAD_SIZES.map(uploadCheck), async ({ base, check }) => {
  for (const size of UPLOAD_SIZES) {
    await check(uploadCheck(size), async () => {
      const upload = randomBytes(size);
      const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
      let ok = 0;
      let firstFailure = '';
      try {
        for (let i = 1; i <= TRIES; i++) {
          try {
            await uploadThenPage(agent, base, upload);
            ok++;
          } catch (e) {
            firstFailure ||= `try ${i}: ${e.code ? `${e.code} ` : ''}${e.message}`;
          }
        }
      } finally {
        agent.destroy();
      }
      const tally = `${ok}/${TRIES} ok`;
      if (ok !== TRIES) throw new Error(`${tally}; first failure ${firstFailure}`);
      return tally;
    });
  }
});
