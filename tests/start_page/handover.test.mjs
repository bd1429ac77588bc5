// The hand-over to the Hub, against a real loopback server standing in for
// the Hub: when the page asks, where it goes, and what it leaves behind.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { at, callsOf, core, describe, record, setAnswer, suite, until } from './harness.mjs';

const { withPage } = suite(before, after);

// The Hub: answers its liveness path and serves its page at every other
// path, or nothing (204) while `noContent` is set.
let hub;
let hubOrigin;
const hubState = { noContent: false };
before(async () => {
  hub = http.createServer((req, res) => {
    // The liveness path is appended to the base unchanged, so a base that
    // ends in "/" asks for "//api/health/live".
    if (req.url.replace(/^\/+/, '/') === '/api/health/live') {
      // The stand-in bridge asks from the page's own origin.
      res.writeHead(200, { 'Content-Type': 'application/json', 'Access-Control-Allow-Origin': '*' });
      res.end('{"status":"live"}');
      return;
    }
    if (hubState.noContent) {
      res.writeHead(204);
      res.end();
      return;
    }
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>Hub</title><p>Hub interface</p>');
  });
  await new Promise((resolve) => hub.listen(0, '127.0.0.1', resolve));
  hubOrigin = `http://127.0.0.1:${hub.address().port}`;
});
after(() => new Promise((resolve) => hub.close(resolve)));

const STARTING = record({ start_in_progress: true });
const SETTLED = { value: { stack_change_pending: false, start_in_progress: false } };

test('the base address with none, one or two trailing "/" becomes exactly one more "/" at most', async () => {
  for (const [suffix, path] of [
    ['', '/'],
    ['/', '/'],
    ['//', '//'],
  ]) {
    const answers = {
      get_startup_progress_command: { value: STARTING },
      get_hub_api_url_command: { value: hubOrigin + suffix },
      get_stack_change_state_command: SETTLED,
      check_hub_status: { live: true },
    };
    await withPage({ answers, waitUntil: 'commit' }, async (page) => {
      await page.waitForURL(hubOrigin + path, { waitUntil: 'commit' });
      assert.equal(await page.textContent('p'), 'Hub interface');
      // Replaced in the history, not kept behind the Hub.
      await page.goBack();
      assert.equal(page.url().includes('index.html'), false, suffix);
    });
  }
});

test('a hand-over the window does not follow leaves the page frozen on its texts', async () => {
  // A 204 answer cancels the navigation: the start page stays.
  hubState.noContent = true;
  try {
    const answers = {
      get_startup_progress_command: { value: STARTING },
      get_hub_api_url_command: { value: hubOrigin },
      get_stack_change_state_command: SETTLED,
      check_hub_status: { live: true },
    };
    await withPage({ answers, waitUntil: 'commit' }, async (page) => {
      await until(page, () => document.getElementById('title')?.textContent === 'Quorvel Hub is ready');
      assert.equal(await page.textContent('#status'), 'Opening Quorvel Hub…');
      const html = () => page.evaluate(() => document.documentElement.outerHTML);
      const before = await html();
      const checks = (await callsOf(page, 'check_hub_status')).length;
      await page.clock.runFor(5000);
      assert.equal(await html(), before);
      assert.equal((await callsOf(page, 'check_hub_status')).length, checks);
      assert.equal(page.url().endsWith('/index.html'), true);
    });
  } finally {
    hubState.noContent = false;
  }
});

test('no liveness call while a stack change is pending', async () => {
  const answers = {
    get_startup_progress_command: { value: STARTING },
    get_hub_api_url_command: { value: hubOrigin },
    get_stack_change_state_command: { value: { stack_change_pending: true, start_in_progress: false } },
    check_hub_status: { live: true },
  };
  await withPage({ answers }, async (page) => {
    await at(page, 5000);
    assert.ok((await callsOf(page, 'get_stack_change_state_command')).length >= 5);
    assert.equal((await callsOf(page, 'check_hub_status')).length, 0);
    await setAnswer(page, 'get_stack_change_state_command', { value: { stack_change_pending: false, start_in_progress: true } });
    await at(page, 8000);
    assert.equal((await callsOf(page, 'check_hub_status')).length, 0);
    await setAnswer(page, 'get_stack_change_state_command', SETTLED);
    await page.clock.runFor(1000);
    await page.waitForURL(hubOrigin + '/', { waitUntil: 'commit' });
  });
});

test("no liveness call while the page's own start runs, counted from the click", async () => {
  const answers = {
    get_startup_progress_command: { value: record({ user_stopped: true, services: core('stopped', 'stopped', 'stopped', 'stopped') }) },
    get_hub_api_url_command: { value: hubOrigin },
    get_stack_change_state_command: SETTLED,
    check_hub_status: { value: false },
    start_hub_command: { hold: true },
  };
  await withPage({ answers }, async (page) => {
    await at(page, 3000);
    const checks = (await callsOf(page, 'check_hub_status')).length;
    const stackQueries = (await callsOf(page, 'get_stack_change_state_command')).length;
    await page.click('#start-hub');
    // From here on a Hub that answers must not be opened before the start
    // has returned.
    await setAnswer(page, 'check_hub_status', { live: true });
    await at(page, 10000);
    assert.equal((await callsOf(page, 'check_hub_status')).length, checks);
    assert.equal((await callsOf(page, 'get_stack_change_state_command')).length, stackQueries);
    assert.equal(page.url().startsWith(hubOrigin), false);
    await page.evaluate(() => window.__stand.settle('start_hub_command', true, 'started'));
    await page.clock.runFor(1000);
    await page.waitForURL(hubOrigin + '/', { waitUntil: 'commit' });
  });
});

test('the address command rejected: the fallback address only for the passes it is rejected', async () => {
  const answers = {
    get_startup_progress_command: { value: STARTING },
    get_hub_api_url_command: { reject: 'Command get_hub_api_url_command not found' },
    get_stack_change_state_command: { reject: 'no state' },
    check_hub_status: { value: 'true' },
  };
  await withPage({ answers }, async (page) => {
    await at(page, 3000);
    const early = await callsOf(page, 'check_hub_status');
    assert.ok(early.length >= 2);
    assert.deepEqual(new Set(early.map((c) => c.args.url)), new Set(['http://127.0.0.1:5002']));
    await setAnswer(page, 'get_hub_api_url_command', { value: 'http://127.0.0.1:5003' });
    await at(page, 7000);
    const late = (await callsOf(page, 'check_hub_status')).slice(early.length + 1);
    assert.ok(late.length >= 3);
    assert.deepEqual(new Set(late.map((c) => c.args.url)), new Set(['http://127.0.0.1:5003']));
    // Only exactly true counts as answering; a refused stack query counts
    // as settled.
    assert.equal((await describe(page)).heading, 'Starting Quorvel Hub');
  });
});

test('a start that moves the port: the Hub at the new port is opened, never what answers at the old one', async () => {
  // Something else answers every request at the address the page saw first.
  const asked = [];
  const squatter = http.createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html', 'Access-Control-Allow-Origin': '*' });
    res.end('<!doctype html><title>Not the Hub</title>');
  });
  await new Promise((resolve) => squatter.listen(0, '127.0.0.1', resolve));
  const squatterOrigin = `http://127.0.0.1:${squatter.address().port}`;
  try {
    const answers = {
      get_startup_progress_command: { value: STARTING },
      get_hub_api_url_command: { value: squatterOrigin },
      get_stack_change_state_command: { value: { stack_change_pending: true, start_in_progress: false } },
      check_hub_status: { live: true },
    };
    await withPage({ answers }, async (page) => {
      await at(page, 3000);
      await setAnswer(page, 'get_stack_change_state_command', { value: { stack_change_pending: false, start_in_progress: true } });
      await at(page, 6000);
      // The start has settled its ports: the Hub's address is another one.
      await setAnswer(page, 'get_hub_api_url_command', { value: hubOrigin });
      await setAnswer(page, 'get_stack_change_state_command', SETTLED);
      await page.clock.runFor(1000);
      await page.waitForURL(hubOrigin + '/', { waitUntil: 'commit' });
      // Not even asked whether it is the Hub.
      assert.deepEqual(asked, []);
    });
  } finally {
    await new Promise((resolve) => squatter.close(resolve));
  }
});
