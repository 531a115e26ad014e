// Shared fixture of the browser tests: starts the real kshhost on a free loopback port with a
// temporary home (as tests/e2e/kshtest.py does), launches Debian's chromium headless through
// playwright-core with a fresh profile, and collects every console error and page error so that
// a test can require a clean console. Screenshots go to the build folder.
'use strict';
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const BUILD_DIR = process.env.KSH_BUILD_DIR || path.join(__dirname, '..', '..', 'build');
const { chromium } = require(process.env.KSH_PLAYWRIGHT || 'playwright-core');
const CHROMIUM = process.env.KSH_CHROMIUM || '/usr/bin/chromium';
const SHOTS = process.env.KSH_BROWSER_SHOTS || path.join(BUILD_DIR, 'browser-screenshots');

const SANITIZER = [/ERROR: AddressSanitizer/, /ERROR: LeakSanitizer/, /runtime error:/, /ThreadSanitizer/];
// Error-class lines of every clean stop (each hub thread ends when its service is deleted).
const SHUTDOWN = [/^Thread for hub .* is exiting with status/, /^Thread for hub .* has terminated\.$/];

class Host {
  // args: extra kshhost options; prepare(home): called before start (for example to add users).
  constructor({ args = [], prepare = null } = {}) {
    this.args = args;
    this.prepare = prepare;
    this.output = '';
  }

  async start() {
    this.home = fs.mkdtempSync(path.join(os.tmpdir(), 'kshbrowser-'));
    if (this.prepare) this.prepare(this.home);
    this.traceFile = path.join(this.home, 'trace.log');
    const env = { ...process.env, KSH_TRACE: '0x80', KSH_TRACE_FILE: this.traceFile };
    if (!env.ASAN_OPTIONS) env.ASAN_OPTIONS = 'detect_leaks=1';
    this.proc = childProcess.spawn(path.join(BUILD_DIR, 'kshhost'), ['--home', this.home, '--port', '0', ...this.args],
                                   { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve({ code, signal })));
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('kshhost did not start listening:\n' + this.output)), 60000);
      const onData = (chunk) => {
        this.output += chunk;
        const m = /kshhost: listening on (http:\/\/[^:\s]+:(\d+))/.exec(this.output);
        if (m && !this.url) {
          this.url = m[1];
          clearTimeout(timer);
          resolve();
        }
      };
      this.proc.stdout.setEncoding('utf8').on('data', onData);
      this.proc.stderr.setEncoding('utf8').on('data', onData);
      this.exited.then(() => {
        clearTimeout(timer);
        if (!this.url) reject(new Error('kshhost ended before listening:\n' + this.output));
      });
    });
    return this;
  }

  trace() {
    try { return fs.readFileSync(this.traceFile, 'utf8'); } catch { return ''; }
  }

  // Stops kshhost and fails on sanitizer reports or error-class trace lines that match none of
  // expected (regular expressions of the errors the tests provoke).
  async stop(expected = []) {
    if (!this.proc) return;
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGTERM');
    const killer = setTimeout(() => this.proc.kill('SIGKILL'), 30000);
    await this.exited;
    clearTimeout(killer);
    const problems = [];
    const text = this.output + this.trace();
    for (const line of text.split('\n')) if (SANITIZER.some((p) => p.test(line))) problems.push(line);
    for (const line of this.trace().split('\n')) {
      const m = /^\S+ \S+ \[\d+\] \S+\(([0-9A-F]{2})\) (.*)$/.exec(line);
      if (m && (parseInt(m[1], 16) & 0x80) && ![...expected, ...SHUTDOWN].some((e) => e.test(m[2]))) problems.push(line);
    }
    fs.rmSync(this.home, { recursive: true, force: true });
    this.proc = null;
    assert.deepEqual(problems, [], 'kshhost reported problems');
  }
}

// Whether a URL is a request of the service (a POST to it, or an action), not a file.
function isServiceRequest(url) {
  let u;
  try { u = new URL(url); } catch { return false; }
  return /(^|&)action=/.test(u.search.slice(1)) || !/\.[^/]*$/.test(u.pathname);
}

// One chromium for a test file; each test opens its own page.
class Browser {
  async launch() {
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kshbrowser-profile-'));
    this.context = await chromium.launchPersistentContext(this.profile, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: { width: 1280, height: 800 },
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    return this;
  }

  // A new page whose console errors, page errors and requests are recorded.
  async page() {
    const page = await this.context.newPage();
    page.problems = [];
    page.requests = [];
    page.httpErrors = [];
    page.on('console', (m) => {
      if (m.type() !== 'error') return;
      // Chromium logs every answer with an error status and every failed connection; a SOAP
      // fault (500), a refused action or a network failure a test provokes is an answer of the
      // service, not a fault of the page. A file of the page that fails to load is.
      const url = m.location().url || '';
      if (/^Failed to load resource: /.test(m.text()) && isServiceRequest(url)) {
        page.httpErrors.push(url);
        return;
      }
      page.problems.push('console: ' + m.text() + (url ? ' (' + url + ')' : ''));
    });
    page.on('pageerror', (e) => page.problems.push('page error: ' + e.message));
    page.on('request', (r) => page.requests.push(r.method() + ' ' + r.url()));
    return page;
  }

  async close() {
    if (this.context) await this.context.close();
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// Keeps a screenshot of the page in the build folder.
async function screenshot(page, name, { fullPage = true } = {}) {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name + '.png'), fullPage });
}

// Waits until the client page has read the WSDL and the hubs file.
async function openClient(page, url) {
  await page.goto(url);
  await page.waitForSelector('body[data-ready]');
  assert.equal(await page.getByRole('alert').count(), 0, 'the page starts without an alert');
}

function assertCleanConsole(page) {
  assert.deepEqual(page.problems, [], 'the browser console stays clean');
}

module.exports = { Host, Browser, screenshot, openClient, assertCleanConsole, BUILD_DIR };
