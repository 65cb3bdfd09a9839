// Starts the real local stack for the browser tests: scripts/run-server.sh (clamd, zulvas-drogon with encryption
// at rest and the virus scan on, nginx serving the web client) on free ports with its own state folder. The
// configuration is the generated one with a 10 MiB chunk size (a 20 MiB file goes in two chunks) and the
// development SMS provider, which writes the codes to the server's log. The tests find the stack through
// ZULVAS_URL, the administrator's password in ZULVAS_ADMIN_PASSWORD and the log in ZULVAS_SERVER_LOG.

const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '../..');

// A free loopback port below the kernel's ephemeral range (32768 up), where any process's outgoing connection could
// take it between this choice and the stack's bind; a port another test holds is seen and skipped.
function portIsFree(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(false));
    srv.listen(port, '127.0.0.1', () => srv.close(() => resolve(true)));
  });
}

async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * (32768 - 20000));
    if (await portIsFree(port)) return port;
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

module.exports = async function globalSetup() {
  const build = process.env.ZULVAS_BUILD_DIR || path.join(root, 'build');
  const varDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zulvas-browser-'));
  const serverPort = await freePort();
  let frontPort = await freePort();
  while (frontPort === serverPort) frontPort = await freePort();

  execFileSync(path.join(root, 'scripts/local-config.sh'), [varDir],
    { env: { ...process.env, ZULVAS_PORT: String(serverPort) }, stdio: ['ignore', 'ignore', 'inherit'] });
  const configPath = path.join(varDir, 'zulvas.json');
  const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
  config.transfer = { ...(config.transfer || {}), chunkSize: 10 * 1024 * 1024 };
  config.auth = { ...(config.auth || {}), sms: { ...((config.auth || {}).sms || {}), enabled: true, provider: 'devLog' } };
  fs.writeFileSync(configPath, JSON.stringify(config, null, 2), { mode: 0o600 });

  // Office previews when LibreOffice is there: the server hands documents to a spool that a worker beside it
  // converts to PDF.
  const soffice = process.env.ZULVAS_SOFFICE || '/usr/lib/libreoffice/program/soffice';
  const officeSpool = fs.existsSync(soffice) ? path.join(varDir, 'office-spool') : '';
  const outPath = path.join(varDir, 'run-server.out');
  const out = fs.openSync(outPath, 'a');
  const child = spawn(path.join(root, 'scripts/run-server.sh'),
    ['--var', varDir, '--build', build, '--front-port', String(frontPort), '--port', String(serverPort),
      '--no-install', '--no-build'],
    { detached: true, stdio: ['ignore', out, out],
      env: { ZULVAS_SIGNATURES: 'local', ...process.env, ...(officeSpool ? { ZULVAS_OFFICE_SPOOL: officeSpool } : {}) } });
  let exited = null;
  child.on('exit', (code, signal) => { exited = { code, signal }; });

  const deadline = Date.now() + 180000;
  let url = '';
  while (!url) {
    const text = fs.readFileSync(outPath, 'utf8');
    const m = text.match(/zulvas is ready at (\S+)/);
    if (m) url = m[1];
    else if (exited || Date.now() > deadline) {
      try { process.kill(-child.pid, 'SIGTERM'); } catch (_) { /* gone */ }
      throw new Error(`the local stack did not start (${exited ? `exit ${exited.code}` : 'timeout'}):\n${text.slice(-4000)}`);
    } else await sleep(250);
  }

  let worker = null;
  if (officeSpool) {
    const workerOut = fs.openSync(path.join(varDir, 'office-worker.out'), 'a');
    worker = spawn(path.join(build, 'zulvas-drogon'),
      ['--office-preview-worker', '--office-preview-spool', officeSpool, '--office-preview-executable', soffice],
      { detached: true, stdio: ['ignore', workerOut, workerOut], env: { ...process.env } });
    process.env.ZULVAS_OFFICE_PREVIEW = '1';
  }

  process.env.ZULVAS_URL = url;
  process.env.ZULVAS_CORP_ID = config.bootstrap && config.bootstrap.corpId ? config.bootstrap.corpId : 'local';
  process.env.ZULVAS_ADMIN_PASSWORD = config.bootstrap.password;
  process.env.ZULVAS_VAR_DIR = varDir;
  process.env.ZULVAS_SERVER_LOG = path.join(varDir, 'log');
  process.env.ZULVAS_SCREENSHOTS = process.env.ZULVAS_SCREENSHOTS || path.join(build, 'screenshots');
  fs.mkdirSync(process.env.ZULVAS_SCREENSHOTS, { recursive: true });

  return async function globalTeardown() {
    if (worker) { try { process.kill(-worker.pid, 'SIGTERM'); } catch (_) { /* gone already */ } }
    try { process.kill(-child.pid, 'SIGTERM'); } catch (_) { /* gone already */ }
    for (let i = 0; i < 100 && !exited; i += 1) await sleep(100);
    if (!exited) { try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* gone */ } }
    if (!process.env.ZULVAS_KEEP_BROWSER_STACK) fs.rmSync(varDir, { recursive: true, force: true });
  };
};
