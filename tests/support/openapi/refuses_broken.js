#!/usr/bin/env node
// The validator run of openapi_description_valid must fail on a broken description: each case below breaks a copy
// of the committed docs/openapi.json in one way and expects validate.js to refuse it. Exits 77 (skipped) when the
// validator is not installed, as validate.js does.
// Usage: node refuses_broken.js <checkout>
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const checkout = path.resolve(process.argv[2] || '.');
const validate = path.join(__dirname, 'validate.js');
const original = JSON.parse(fs.readFileSync(path.join(checkout, 'docs', 'openapi.json'), 'utf8'));

const create = '/api/v2/transfers/outbound-transfers/create';
const search = '/api/v2/transfers/outbound-transfers/search';
const byteRoute = '/extract/library/{policyId}/{fileId}';

const cases = [
  ['a path parameter nobody declares', (d) => { delete d.paths[byteRoute].parameters; }],
  ['a path parameter the path does not have', (d) => {
    d.paths[search].parameters = [{ name: 'taskId', in: 'path', required: true, schema: { type: 'string' } }];
  }],
  ['a reference to nothing', (d) => { d.paths[create].post.requestBody = { $ref: '#/components/requestBodies/Nope' }; }],
  ['a response without a description', (d) => { d.paths[create].post.responses['200'] = {}; }],
  ['a security requirement of an unknown scheme', (d) => { d.paths[create].post.security = [{ nope: [] }]; }],
  ['two operations with one id', (d) => { d.paths[search].get.operationId = d.paths[search].post.operationId; }],
  ['a schema of an unknown type', (d) => { d.components.schemas.Error.properties.err.type = 'text'; }],
  ['no version', (d) => { delete d.openapi; }],
];

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zulvas-openapi-'));
let failures = 0;
try {
  const whole = path.join(dir, 'whole.json');
  fs.writeFileSync(whole, JSON.stringify(original));
  const baseline = spawnSync(process.execPath, [validate, checkout, whole], { encoding: 'utf8' });
  if (baseline.status === 77) {
    process.stdout.write(baseline.stdout);
    process.exit(77);
  }
  if (baseline.status !== 0) {
    console.error(`the unbroken description is refused already:\n${baseline.stdout}${baseline.stderr}`);
    process.exit(1);
  }
  cases.forEach(([name, breakIt], index) => {
    const copy = JSON.parse(JSON.stringify(original));
    breakIt(copy);
    const file = path.join(dir, `case${index}.json`);
    fs.writeFileSync(file, JSON.stringify(copy));
    const run = spawnSync(process.execPath, [validate, checkout, file], { encoding: 'utf8' });
    if (run.status === 1) {
      console.log(`refused as it should: ${name}`);
    } else {
      console.error(`NOT refused (exit ${run.status}): ${name}\n${run.stdout}${run.stderr}`);
      failures += 1;
    }
  });
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
process.exit(failures === 0 ? 0 : 1);
