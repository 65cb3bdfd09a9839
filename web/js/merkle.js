// The chunk-merkle-v1 manifest, computed with Web Crypto's SHA-256 (one-shot digests: one per chunk, leaf, node
// and root; nothing needs the whole file in memory).

const subtle = globalThis.crypto && globalThis.crypto.subtle;
const ROOT_TAG = new TextEncoder().encode('VYR-UPLOAD-MERKLE-V1');
const EMPTY_TAG = new TextEncoder().encode('VYR-UPLOAD-MERKLE-V1-EMPTY');

export async function sha256(data) {
  return new Uint8Array(await subtle.digest('SHA-256', data));
}

export function hex(bytes) {
  let s = '';
  for (const b of bytes) s += b.toString(16).padStart(2, '0');
  return s;
}

export function fromHex(text) {
  const out = new Uint8Array(text.length / 2);
  for (let i = 0; i < out.length; i += 1) out[i] = parseInt(text.substr(i * 2, 2), 16);
  return out;
}

// x as 8 bytes, most significant first. Sizes stay far below 2^53, so a Number holds them exactly.
function putU64(view, offset, x) {
  view.setUint32(offset, Math.floor(x / 0x100000000));
  view.setUint32(offset + 4, x >>> 0);
}

export function chunkCount(size, chunkSize) {
  return size === 0 ? 0 : Math.ceil(size / chunkSize);
}

export function chunkRange(index, size, chunkSize) {
  const start = index * chunkSize;
  return { start, end: Math.min(start + chunkSize, size) };
}

// leaf_i = SHA-256(0x00 || u64(i) || u64(len) || d)
export async function leafHash(index, length, digest) {
  const msg = new Uint8Array(49);
  const view = new DataView(msg.buffer);
  msg[0] = 0x00;
  putU64(view, 1, index);
  putU64(view, 9, length);
  msg.set(digest, 17);
  return sha256(msg);
}

async function nodeHash(left, right) {
  const msg = new Uint8Array(65);
  msg[0] = 0x01;
  msg.set(left, 1);
  msg.set(right, 33);
  return sha256(msg);
}

// The tree over the leaves in order; an odd level pairs its last entry with itself.
export async function treeHash(leaves) {
  if (leaves.length === 0) {
    const msg = new Uint8Array(1 + EMPTY_TAG.length);
    msg[0] = 0x03;
    msg.set(EMPTY_TAG, 1);
    return sha256(msg);
  }
  let level = leaves;
  while (level.length > 1) {
    const next = [];
    for (let j = 0; j < level.length; j += 2) next.push(nodeHash(level[j], level[Math.min(j + 1, level.length - 1)]));
    level = await Promise.all(next);
  }
  return level[0];
}

// root = SHA-256(0x02 || "VYR-UPLOAD-MERKLE-V1" || u64(fileSize) || u64(chunkSize) || u64(chunkCount) || T)
export async function merkleRoot(fileSize, chunkSize, digests) {
  const leaves = await Promise.all(digests.map((d, i) => {
    const { start, end } = chunkRange(i, fileSize, chunkSize);
    return leafHash(i, end - start, d);
  }));
  const tree = await treeHash(leaves);
  const msg = new Uint8Array(1 + ROOT_TAG.length + 24 + 32);
  const view = new DataView(msg.buffer);
  msg[0] = 0x02;
  msg.set(ROOT_TAG, 1);
  const at = 1 + ROOT_TAG.length;
  putU64(view, at, fileSize);
  putU64(view, at + 8, chunkSize);
  putU64(view, at + 16, digests.length);
  msg.set(tree, at + 24);
  return hex(await sha256(msg));
}
