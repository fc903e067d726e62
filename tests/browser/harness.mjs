// What both browser tests share: a temporary app folder with the built program and the
// site's folders, a velk-server started in it on free loopback ports, the chromium on
// PATH driven headless (none is ever downloaded), and the end of all three.
//
// Environment: VELK_SERVER (the built velk-server), VELK_SITE (the site folder); both
// default to the places in this repository.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');
const serverBinary = process.env.VELK_SERVER || path.join(repo, 'build', 'velk-server');
const siteFolder = process.env.VELK_SITE || path.join(repo, 'site');

function findOnPath(names) {
  for (const folder of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of names) {
      const candidate = path.join(folder, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

function listenOnce(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(null));
    probe.listen(port, '127.0.0.1', () => {
      const bound = probe.address().port;
      probe.close(() => resolve(bound));
    });
  });
}

// A loopback port that was free a moment ago, taken below the range the system hands out
// for port 0 and for outgoing connections: a port from that range could go to another
// test's server (or client) before velk-server binds it, and the test would talk to that one.
export async function freePort() {
  const first = 10000;
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {}
  if (low - first >= 1000) {
    for (let attempt = 0; attempt < 100; ++attempt) {
      const port = await listenOnce(first + Math.floor(Math.random() * (low - first)));
      if (port !== null) return port;
    }
  }
  const port = await listenOnce(0);
  if (port === null) throw new Error('no free port');
  return port;
}

export async function waitForPort(port, child) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`velk-server ended with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (open) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(`velk-server does not listen on port ${port}`);
}

// A temporary app folder: the program and the site's folders beside it.
export function makeAppFolder(prefix) {
  assert.ok(fs.existsSync(serverBinary), `no velk-server at ${serverBinary}`);
  const appDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  fs.copyFileSync(serverBinary, path.join(appDir, 'velk-server'));
  fs.chmodSync(path.join(appDir, 'velk-server'), 0o755);
  for (const folder of ['HTML', 'system', 'plugins', 'output']) {
    const from = path.join(siteFolder, folder);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(appDir, folder), { recursive: true });
    else fs.mkdirSync(path.join(appDir, folder));
  }
  return appDir;
}

// The server of appDir, headless on 127.0.0.1:port with the extra environment given;
// resolves once every port in waitFor listens.
export async function startServer(appDir, port, extraEnv = {}, waitFor = [port]) {
  const server = spawn(path.join(appDir, 'velk-server'), [], {
    cwd: appDir,
    env: { ...process.env, VELK_PORT: String(port), VELK_ADDRESS: '127.0.0.1', VELK_HEADLESS: '1', ...extraEnv },
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  for (const listening of waitFor) await waitForPort(listening, server);
  return server;
}

export async function launchBrowser() {
  const chromiumPath = findOnPath(['chromium', 'chromium-browser']);
  assert.ok(chromiumPath, 'no chromium on PATH');
  return chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: ['--disable-gpu', '--disable-background-networking', '--disable-component-update',
           '--disable-sync', '--no-first-run'],
  });
}

// Ends what before() made, whichever of it was made.
export async function endAll(browser, server, appDir) {
  if (browser) await browser.close();
  if (server && server.exitCode === null) {
    const ended = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    await ended;
  }
  if (appDir) fs.rmSync(appDir, { recursive: true, force: true });
}
