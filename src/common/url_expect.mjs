// url_expect.mjs — turns url_cases.json into url_expected.json with Node's URL class, the reference for url.cpp.
//
// Each case is an input and an optional base; its expectation is every URL accessor's value, or "failure" when
// Node throws (for the input or the base). A case may carry "ours": the few results where url.cpp knowingly
// differs from Node, with "why"; it is copied through unchanged so the difference stays written down beside Node's
// answer. The output has one case per line so that a change in Node shows as a small diff.
//
//   node url_expect.mjs           rewrite url_expected.json
//   node url_expect.mjs --check   exit 1 and name the cases if url_expected.json is not what this Node computes
import { readFileSync, writeFileSync } from 'node:fs';

const here = new URL('.', import.meta.url);
const casesFile = new URL('url_cases.json', here);
const expectedFile = new URL('url_expected.json', here);
const fields = ['href', 'origin', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname',
  'search', 'hash'];

function expectation(c) {
  const entry = { input: c.input };
  if ('base' in c) entry.base = c.base;
  let parsed;
  try {
    parsed = 'base' in c ? new URL(c.input, c.base) : new URL(c.input);
  } catch {
    parsed = null;
  }
  if (parsed === null) entry.failure = true;
  else for (const field of fields) entry[field] = parsed[field];
  if ('ours' in c) entry.ours = c.ours;
  return entry;
}

const cases = JSON.parse(readFileSync(casesFile, 'utf8'));
const lines = cases.map((c) => JSON.stringify(expectation(c)));
const text = `[\n${lines.map((l) => `  ${l}`).join(',\n')}\n]\n`;

if (process.argv.includes('--check')) {
  const committed = readFileSync(expectedFile, 'utf8');
  if (committed === text) process.exit(0);
  const old = new Set(committed.split('\n').map((l) => l.replace(/,$/, '').trim()));
  console.error(`url_expected.json differs from what Node ${process.version} computes; run node url_expect.mjs`);
  for (const line of lines) if (!old.has(line)) console.error(`  now: ${line}`);
  process.exit(1);
}
writeFileSync(expectedFile, text);
console.log(`wrote ${lines.length} cases with Node ${process.version}`);
