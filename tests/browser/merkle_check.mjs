// The client's chunk-merkle-v1 code against the worked example of docs/api.md, read from the page itself, and
// against an independent computation with node:crypto for layouts with odd levels and a short last chunk.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { sha256, hex, leafHash, treeHash, merkleRoot, chunkCount } from '../../web/js/merkle.js';

const here = path.dirname(fileURLToPath(import.meta.url));
let failures = 0;
function check(what, got, want) {
  if (got !== want) {
    failures += 1;
    console.error(`FAIL ${what}: got ${got}, want ${want}`);
  }
}

// The example block of the walkthrough: "name = <hex> ..." lines between its markers.
const page = readFileSync(path.join(here, '../../docs/api.md'), 'utf8');
const block = page.split('<!-- merkle-example:')[1].split('<!-- /merkle-example -->')[0];
const params = Object.fromEntries(block.split('-->')[0].trim().split(/\s+/).map((kv) => kv.split('=')));
const values = {};
for (const m of block.matchAll(/^(\w+(?:\[\d+\])?)\s*=\s*([0-9a-f]{64})/gm)) values[m[1]] = m[2];
const chunks = params.chunks.split(',');
const fileSize = Number(params.fileSize);
const chunkSize = Number(params.chunkSize);
if (Object.keys(values).length < 8) { console.error('FAIL the example block was not found'); process.exit(1); }

const digests = [];
const leaves = [];
for (let i = 0; i < chunks.length; i += 1) {
  const d = await sha256(new TextEncoder().encode(chunks[i]));
  check(`d[${i}]`, hex(d), values[`d[${i}]`]);
  digests.push(d);
  const leaf = await leafHash(i, chunks[i].length, d);
  check(`leaf[${i}]`, hex(leaf), values[`leaf[${i}]`]);
  leaves.push(leaf);
}
check('tree', hex(await treeHash(leaves)), values.tree);
check('root', await merkleRoot(fileSize, chunkSize, digests), values.root);

// An independent reading of the byte layout with node:crypto.
const nsha = (b) => createHash('sha256').update(b).digest();
const u64 = (x) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(x)); return b; };
function reference(data, cs) {
  const ls = [];
  const ds = [];
  for (let i = 0, at = 0; at < data.length; i += 1, at += cs) {
    const part = data.subarray(at, Math.min(at + cs, data.length));
    const d = nsha(part);
    ds.push(new Uint8Array(d));
    ls.push(nsha(Buffer.concat([Buffer.from([0]), u64(i), u64(part.length), d])));
  }
  let level = ls;
  while (level.length > 1) {
    const next = [];
    for (let j = 0; j < level.length; j += 2) {
      next.push(nsha(Buffer.concat([Buffer.from([1]), level[j], level[Math.min(j + 1, level.length - 1)]])));
    }
    level = next;
  }
  const tree = level.length ? level[0] : nsha(Buffer.concat([Buffer.from([3]), Buffer.from('VYR-UPLOAD-MERKLE-V1-EMPTY')]));
  const root = nsha(Buffer.concat([Buffer.from([2]), Buffer.from('VYR-UPLOAD-MERKLE-V1'), u64(data.length), u64(cs),
    u64(ds.length), tree])).toString('hex');
  return { ds, root };
}
const cases = [
  { size: 1, cs: 1 }, { size: 2, cs: 1 }, { size: 5, cs: 2 }, { size: 7, cs: 1 }, { size: 4096, cs: 1000 },
  { size: 100, cs: 100 }, { size: 101, cs: 100 }, { size: 0, cs: 64 },
];
for (const c of cases) {
  const data = Buffer.alloc(c.size);
  for (let i = 0; i < c.size; i += 1) data[i] = (i * 31 + 7) & 0xff;
  const ref = reference(data, c.cs);
  check(`chunk count size=${c.size} cs=${c.cs}`, chunkCount(c.size, c.cs), ref.ds.length);
  check(`root size=${c.size} cs=${c.cs}`, await merkleRoot(c.size, c.cs, ref.ds), ref.root);
}
// A root spans more than 32 bits of size: the u64 fields must carry the high word.
const big = 5 * 2 ** 32 + 3;
const d0 = new Uint8Array(32);
const want = nsha(Buffer.concat([Buffer.from([2]), Buffer.from('VYR-UPLOAD-MERKLE-V1'), u64(big), u64(big), u64(1),
  nsha(Buffer.concat([Buffer.from([0]), u64(0), u64(big), Buffer.from(d0)]))])).toString('hex');
check('root of a file over 4 GiB', await merkleRoot(big, big, [d0]), want);

if (failures) process.exit(1);
console.log('merkle: all checks passed');
