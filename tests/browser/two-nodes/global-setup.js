// Starts node-a and node-b for the two-node browser scenarios: scripts/run-two-nodes.sh (each node a
// run-server.sh stack with clamd on the local test signatures, zulvas-drogon and nginx serving the web client,
// registered as each other's peer over mutual TLS) in its own state folder on free ports. The configurations are
// made first, as the script would make them, with a 1 MiB chunk size so that a file of two chunks stays small. The
// scenarios find node-a through ZULVAS_URL (the shared helpers' default) and ZULVAS_A_URL, node-b through
// ZULVAS_B_URL, and the administrators' passwords in ZULVAS_A_ADMIN_PASSWORD and ZULVAS_B_ADMIN_PASSWORD.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../../..');
const CORP = 'local';

function portIsFree(host, port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(false));
    srv.listen(port, host, () => srv.close(() => resolve(true)));
  });
}

// A base port whose six front, server and node-front ports (base..base+2 for node-a, base+100..base+102 for
// node-b) are free on 127.0.0.1 and whose two server ports are free on 127.0.0.2, where the servers' node
// listeners bind. All below the kernel's ephemeral range (32768 up), where any process's outgoing connection could
// take one between this choice and the bind.
async function freeBase() {
  for (let tries = 0; tries < 200; tries += 1) {
    const base = 20000 + Math.floor(Math.random() * (32768 - 103 - 20000));
    const wanted = [[base], [base + 1], [base + 2], [base + 100], [base + 101], [base + 102]]
      .map(([p]) => ['127.0.0.1', p]).concat([['127.0.0.2', base + 1], ['127.0.0.2', base + 101]]);
    let free = true;
    for (const [host, port] of wanted) {
      if (!(await portIsFree(host, port))) { free = false; break; }
    }
    if (free) return base;
  }
  throw new Error('no free base port for the two nodes');
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

function readEnvFile(file) {
  const out = {};
  for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
    const m = line.match(/^([A-Z0-9_]+)=(.*)$/);
    if (m) out[m[1]] = m[2];
  }
  return out;
}

module.exports = async function globalSetup() {
  const build = process.env.ZULVAS_BUILD_DIR || path.join(root, 'build');
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zulvas-2n-browser-'));
  const base = await freeBase();

  for (const [n, offset] of [['a', 0], ['b', 100]]) {
    execFileSync(path.join(root, 'scripts/local-config.sh'), [path.join(dir, n)], {
      env: { ...process.env, ZULVAS_PORT: String(base + offset + 1), ZULVAS_NODE_ID: `node-${n}`, ZULVAS_CORP_ID: CORP },
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    const configPath = path.join(dir, n, 'zulvas.json');
    const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    config.transfer = { ...(config.transfer || {}), chunkSize: 1024 * 1024 };
    fs.writeFileSync(configPath, JSON.stringify(config, null, 2), { mode: 0o600 });
  }

  const outPath = path.join(dir, 'two-nodes.out');
  const out = fs.openSync(outPath, 'a');
  const child = spawn(path.join(root, 'scripts/run-two-nodes.sh'),
    ['--dir', dir, '--build', build, '--base-port', String(base), '--no-install', '--no-build'],
    { detached: true, stdio: ['ignore', out, out], env: { ...process.env, ZULVAS_SIGNATURES: 'local' } });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  const deadline = Date.now() + 300000;
  for (;;) {
    const text = fs.readFileSync(outPath, 'utf8');
    if (/^two nodes are ready: /m.test(text)) break;
    if (exited || Date.now() > deadline) {
      try { process.kill(-child.pid, 'SIGTERM'); } catch (_) { /* gone */ }
      const tail = (f) => { try { return fs.readFileSync(f, 'utf8').slice(-2000); } catch (_) { return ''; } };
      throw new Error(`the two nodes did not start (${exited ? `exit ${exited.code}` : 'timeout'}):\n${text.slice(-3000)}\n`
        + `node-a:\n${tail(path.join(dir, 'a.out'))}\nnode-b:\n${tail(path.join(dir, 'b.out'))}`);
    }
    await sleep(250);
  }

  const nodes = readEnvFile(path.join(dir, 'nodes.env'));
  const password = (n) => JSON.parse(fs.readFileSync(path.join(dir, n, 'zulvas.json'), 'utf8')).bootstrap.password;
  process.env.ZULVAS_URL = nodes.ZULVAS_A_URL;
  process.env.ZULVAS_A_URL = nodes.ZULVAS_A_URL;
  process.env.ZULVAS_B_URL = nodes.ZULVAS_B_URL;
  process.env.ZULVAS_CORP_ID = nodes.ZULVAS_CORP_ID || CORP;
  process.env.ZULVAS_ADMIN_PASSWORD = password('a');
  process.env.ZULVAS_A_ADMIN_PASSWORD = password('a');
  process.env.ZULVAS_B_ADMIN_PASSWORD = password('b');
  process.env.ZULVAS_VAR_DIR = dir;
  process.env.ZULVAS_SCREENSHOTS = process.env.ZULVAS_SCREENSHOTS || path.join(build, 'screenshots');
  fs.mkdirSync(process.env.ZULVAS_SCREENSHOTS, { recursive: true });

  return async function globalTeardown() {
    // The script stops both stacks on SIGTERM; the whole group is killed only when it does not end.
    try { process.kill(child.pid, 'SIGTERM'); } catch (_) { /* gone already */ }
    for (let i = 0; i < 300 && !exited; i += 1) await sleep(100);
    if (!exited) { try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* gone */ } }
    if (!process.env.ZULVAS_KEEP_BROWSER_STACK) fs.rmSync(dir, { recursive: true, force: true });
  };
};
