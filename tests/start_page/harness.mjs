// Shared pieces of the start page's browser tests: the page server, Chromium,
// a stand-in bridge under the shell's own names, the page's clock, and a
// one-line description of what the page shows.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const SOURCE_DIR = process.env.QZ_SOURCE_DIR || path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const require = createRequire(path.join(SOURCE_DIR, 'package.json'));
const { chromium } = require('playwright-core');

// The bridge's names, read from the shell's one definition of them.
export const NAMES = (() => {
  const header = readFileSync(path.join(SOURCE_DIR, 'src/shell/bridge_scripts.h'), 'utf8');
  const constant = (name) => {
    const m = header.match(new RegExp(`${name}\\s*=\\s*"([^"]+)"`));
    if (!m) throw new Error(`bridge_scripts.h defines no ${name}`);
    return m[1];
  };
  return { bridge: constant('BRIDGE_GLOBAL'), os: constant('OS_GLOBAL'), drag: constant('DRAG_ATTRIBUTE') };
})();

// The page's opening time in every test: a fixed moment, so expected dates
// and times do not depend on the day the tests run.
export const T0 = Date.UTC(2026, 8, 16, 21, 25, 0);

// Starts the page server; its `origin` serves the built table.
export async function startServer() {
  const child = spawn(process.env.QZ_PAGE_SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const m = out.match(/port (\d+)/);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`page server ended with ${code}`)));
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    // Closing its stdin ends the server.
    stop: () => child.stdin.end(),
  };
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// The stand-in bridge, placed before the page's script like the shell's.
// Each command answers from a table: {value}, {reject}, {never: true} (a
// call that never settles), {hold: true} (settled later by the test through
// __stand.settle), or {live: true} (check_hub_status against the real
// server at `url`). A list of answers is used in order, its last one
// repeating. A command without an answer rejects like the shell's
// dispatcher. Every call is recorded with how many arguments it got.
function installStandIn({ names, os, answers }) {
  const calls = [];
  const table = { ...answers };
  const used = {};
  const held = [];
  const answerFor = (cmd) => {
    const a = table[cmd];
    if (!Array.isArray(a)) return a;
    const i = Math.min(used[cmd] || 0, a.length - 1);
    used[cmd] = (used[cmd] || 0) + 1;
    return a[i];
  };
  window[names.bridge] = {
    invoke(cmd, args) {
      calls.push({ cmd, args: args === undefined ? null : JSON.parse(JSON.stringify(args)), argc: arguments.length, at: Date.now() });
      const a = answerFor(cmd);
      if (a === undefined) return Promise.reject(`Command ${cmd} not found`);
      if (a.never) return new Promise(() => {});
      if (a.hold) return new Promise((resolve, reject) => held.push({ cmd, resolve, reject }));
      if (a.live) {
        return fetch(`${args.url}/api/health/live`).then(
          (r) => r.ok,
          () => false,
        );
      }
      if ('reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(a.value);
    },
  };
  if (os !== null) window[names.os] = { os_type: os };
  window.__stand = {
    calls,
    set(cmd, a) {
      table[cmd] = a;
      used[cmd] = 0;
    },
    settle(cmd, ok, value) {
      const i = held.findIndex((h) => h.cmd === cmd);
      if (i < 0) throw new Error(`no held call of ${cmd}`);
      const [h] = held.splice(i, 1);
      if (ok) h.resolve(value);
      else h.reject(value);
    },
  };
}

// Opens the start page at T0 with the page's clock paused there; gives the
// page, its context, the policy's violations and the page's problems. Options:
// answers (per command), os ("linux" unless given; null: no OS object),
// platform and userAgent (the navigator's texts), viewport, colorScheme, reducedMotion, javaScriptEnabled, block (URL
// patterns to refuse), routes (pairs of a URL pattern and a Playwright route
// handler), clock (false: the real clock), waitUntil (of the
// first load), beforeClock and afterClock (scripts run before and after the
// clock is put in place: the first still sees the browser's own
// `performance`, the second the clock's timers).
export async function openPage(browser, server, options = {}) {
  const context = await browser.newContext({
    locale: 'en-US',
    timezoneId: 'UTC',
    viewport: options.viewport || { width: 1280, height: 800 },
    colorScheme: options.colorScheme || 'dark',
    reducedMotion: options.reducedMotion || 'no-preference',
    javaScriptEnabled: options.javaScriptEnabled !== false,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  const page = await context.newPage();
  // What went wrong in the page beside what a test looks at, told with a
  // failure: a script that threw, a request that failed, a crash.
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()} (${r.failure()?.errorText})`));
  page.on('crash', () => problems.push('the page crashed'));
  const violations = [];
  await page.exposeFunction('__reportViolation', (v) => violations.push(v));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__reportViolation(`${e.violatedDirective} ${e.blockedURI}`),
    );
  });
  await page.addInitScript(installStandIn, {
    names: NAMES,
    os: options.os === undefined ? 'linux' : options.os,
    answers: options.answers || {},
  });
  if (options.platform !== undefined || options.userAgent !== undefined) {
    await page.addInitScript(([platform, userAgent]) => {
      if (platform !== null) Object.defineProperty(Navigator.prototype, 'platform', { get: () => platform });
      if (userAgent !== null) Object.defineProperty(Navigator.prototype, 'userAgent', { get: () => userAgent });
    }, [options.platform ?? null, options.userAgent ?? null]);
  }
  for (const pattern of options.block || []) await page.route(pattern, (route) => route.abort());
  for (const [pattern, handler] of options.routes || []) await page.route(pattern, handler);
  // Init scripts run in the order they were added, the clock's among them.
  if (options.beforeClock) await page.addInitScript(options.beforeClock);
  if (options.clock !== false) {
    await page.clock.install({ time: T0 - 1000 });
    await page.clock.pauseAt(T0);
  }
  if (options.afterClock) await page.addInitScript(options.afterClock);
  await page.goto(`${server.origin}/index.html`, { waitUntil: options.waitUntil || 'load' });
  return { page, context, violations, problems };
}

// `message`, followed by what went wrong in the page, if anything did.
export function withProblems(message, problems) {
  return problems.length === 0 ? message : `${message}\nin the page:\n  ${problems.join('\n  ')}`;
}

export const calls = (page) => page.evaluate(() => window.__stand.calls);
export const callsOf = async (page, cmd) => (await calls(page)).filter((c) => c.cmd === cmd);
export const setAnswer = (page, cmd, answer) => page.evaluate(([c, a]) => window.__stand.set(c, a), [cmd, answer]);
export const settle = (page, cmd, ok, value) =>
  page.evaluate(([c, o, v]) => window.__stand.settle(c, o, v), [cmd, ok, value]);

// Lets settled calls' continuations run without moving the clock.
export const flush = (page) => page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));

// What the page shows, field by field, as texts.
export function describe(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (e) => e.closest('[hidden]') === null;
    const text = (e) => e.textContent;
    const markOf = (e) => {
      const m = e.querySelector('.mark');
      return m ? [...m.classList].find((c) => c.startsWith('mark-')).slice(5) : '?';
    };
    const rows = [...$('rows').children].map((r) => {
      if (r.classList.contains('rows-note')) return `note: ${text(r)}`;
      const state = r.querySelector('.state');
      const detail = r.querySelector('.row-detail');
      const flags = ['row-attn', 'row-fail'].filter((c) => r.classList.contains(c));
      const tone = [...state.classList].find((c) => c.startsWith('tone-'));
      return (
        `${markOf(r)} ${text(r.querySelector('.row-name > span:last-child'))} [${r.querySelector('.row-name').title}]: ` +
        `${text(state)} ${tone}${flags.length ? ' ' + flags.join(' ') : ''}${detail ? ' | ' + text(detail) : ''}`
      );
    });
    const facts = [...$('facts').querySelectorAll('.fact')].map((f) => {
      const dd = f.querySelector('dd');
      return `${text(f.querySelector('dt'))}: ${text(dd)}${dd.className ? ' ' + dd.className : ''}`;
    });
    const counts = [...$('counts').querySelectorAll('.count')].map(
      (c) => `${markOf(c)} ${text(c).trim()}${c.classList.contains('count-zero') ? ' (faded)' : ''}`,
    );
    const visible = [...$('actions').querySelectorAll('button')].filter(shown);
    const buttons = visible.map((b) => text(b) + (b.disabled ? ' (disabled)' : ''));
    const bar = document.body.firstElementChild;
    return {
      titlebar: `${bar.className} ${getComputedStyle(document.documentElement).getPropertyValue('--titlebar-height').trim()}`,
      heading: text($('title')),
      status: text($('status')),
      initialising: shown($('initialising')),
      pct: shown($('progress')) ? text($('progress-pct')) : null,
      width: shown($('progress')) ? $('bar-fill').style.width : null,
      time: shown($('progress')) ? text($('progress-time')) : null,
      facts: shown($('panel')) ? facts.join('; ') : null,
      rows: shown($('panel')) ? rows.join('\n') : null,
      panelError: shown($('panel-error')) ? text($('panel-error')) : null,
      counts: shown($('panel')) ? counts.join('; ') : null,
      buttons: buttons.join(', '),
      aside: shown($('aside')),
      waiting: shown($('waiting')),
      command: shown($('command')) ? text($('command-text')) : null,
    };
  });
}

// A progress record in the shapes of the start-up progress command, with
// the four required services in the given states.
export function record(overrides = {}) {
  return {
    services: [
      service('Database', 'qz-hub-db', 'ready'),
      service('Message queue', 'qz-hub-queue', 'ready'),
      service('Hub backend', 'qz-hub', 'ready'),
      service('Router', 'traefik', 'ready'),
      { ...service('Tunnel', 'cloudflared', 'unavailable'), optional: true },
    ],
    progress_pct: 50,
    image_pulled: 4,
    image_total: 4,
    image_pull_pct: 100,
    all_ready: false,
    start_in_progress: false,
    user_stopped: false,
    user_stopped_at_ms: null,
    start_error: null,
    start_failed_at_ms: null,
    docker_access: { state: 'available', detail: null },
    hub_api_live: false,
    docker_engine: null,
    ...overrides,
  };
}

export function service(label, container, state, more = {}) {
  return { label, container, state, optional: false, detail: null, starting_secs: null, ...more };
}

// The four required services in these states, in order.
export function core(...states) {
  const names = [
    ['Database', 'qz-hub-db'],
    ['Message queue', 'qz-hub-queue'],
    ['Hub backend', 'qz-hub'],
    ['Router', 'traefik'],
  ];
  return states.map((s, i) => (typeof s === 'string' ? service(...names[i], s) : service(...names[i], s.state, s)));
}

// Replaces {day:MS} and {time:MS} in a text with the browser's own short
// date and time of that moment (newer ICU puts U+202F before "PM"), blanks
// kept together as the page keeps them.
export async function withDates(page, text) {
  const parts = [...text.matchAll(/\{(day|time):(\d+)\}/g)];
  let out = text;
  for (const [whole, kind, ms] of parts) {
    const formatted = await page.evaluate(
      ([k, t]) =>
        new Intl.DateTimeFormat(undefined, k === 'day' ? { month: 'short', day: 'numeric' } : { hour: 'numeric', minute: '2-digit' })
          .format(new Date(t))
          .replace(/ /g, '\u00a0'),
      [kind, Number(ms)],
    );
    out = out.replace(whole, formatted);
  }
  return out;
}

// Moves the page's clock to `ms` after it opened.
export async function at(page, ms) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.runFor(T0 + ms - now);
}

// Waits (in real time, without moving the page's clock) until `check` holds
// in the page: for work that the page awaits outside its timers, like the
// clipboard.
export async function until(page, check, arg) {
  for (let i = 0; i < 200; i++) {
    if (await page.evaluate(check, arg)) return;
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
  throw new Error(`never held: ${check}`);
}


// The suite's page server and browser, and `withPage`, which opens the page,
// runs the body, checks that the policy refused nothing, and closes it.
export function suite(before, after) {
  const shared = {};
  before(async () => {
    shared.server = await startServer();
    shared.browser = await launchBrowser();
  });
  after(async () => {
    await shared.browser.close();
    shared.server.stop();
  });
  shared.withPage = async (options, body) => {
    const opened = await openPage(shared.browser, shared.server, options);
    try {
      await body(opened.page, opened);
      assert.deepEqual(opened.violations, [], 'no securitypolicyviolation');
    } catch (e) {
      if (e instanceof Error) e.message = withProblems(e.message, opened.problems);
      throw e;
    } finally {
      await opened.context.close();
    }
  };
  return shared;
}
