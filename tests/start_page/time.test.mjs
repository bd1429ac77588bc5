// The page's time rules, on the page's own clock: nothing here depends on how
// fast the machine is.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { at, callsOf, core, describe, record, setAnswer, suite, until } from './harness.mjs';

const { withPage } = suite(before, after);

const heading = async (page) => (await describe(page)).heading;

test('every progress call rejected: checking until 20 s, then the Docker error, calls every 2 s', async () => {
  await withPage({ answers: { get_startup_progress_command: { reject: 'no docker' } } }, async (page) => {
    await at(page, 19999);
    assert.equal(await heading(page), 'Checking Quorvel Hub');
    assert.equal((await callsOf(page, 'get_startup_progress_command')).length, 10);
    await at(page, 20000);
    const d = await describe(page);
    assert.equal(d.heading, "Quorvel Hub can't reach Docker");
    assert.equal(d.status, "Checking Docker didn't finish. Check that Docker is running.");
    assert.equal(d.facts, 'Images pulled: —; Docker: Unreachable tone-bad; Hub API: Not running');
    // The next record replaces the stand-in one like any other.
    await setAnswer(page, 'get_startup_progress_command', { value: record({ start_in_progress: true }) });
    await at(page, 22000);
    assert.equal(await heading(page), 'Starting Quorvel Hub');
  });
});

test('a first progress call that never settles: one call ever, rendering goes on', async () => {
  await withPage({ answers: { get_startup_progress_command: { never: true } } }, async (page) => {
    await at(page, 30000);
    const before = await describe(page);
    assert.equal(before.heading, "Quorvel Hub can't reach Docker");
    await at(page, 31000);
    const later = await describe(page);
    assert.notEqual(later.time, before.time);
    assert.equal((await callsOf(page, 'get_startup_progress_command')).length, 1);
    // The hand-over watch goes on too.
    assert.ok((await callsOf(page, 'get_stack_change_state_command')).length >= 30);
  });
});

test('nothing up and no start: starting until 15 s after opening, stopped from 15,000 ms', async () => {
  const rec = record({ services: core('pending', 'stopped', 'not_started', 'pending') });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 14999);
    assert.equal(await heading(page), 'Starting Quorvel Hub');
    await at(page, 15000);
    assert.equal(await heading(page), "Quorvel Hub isn't running");
  });
});

test('user stopped: stopped at once, whatever the time since opening', async () => {
  const rec = record({ user_stopped: true, services: core('stopped', 'stopped', 'stopped', 'stopped') });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 2000);
    assert.equal(await heading(page), 'Quorvel Hub is stopped');
  });
});

test('stuck exactly at the deadline', async () => {
  const rec = record({ start_in_progress: true, services: core('ready', 'starting', 'ready', 'ready') });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 179999);
    assert.equal(await heading(page), 'Starting Quorvel Hub');
    await at(page, 180000);
    assert.equal(await heading(page), "Quorvel Hub hasn't finished starting");
  });
});

test('downloads push the deadline: three minutes after the last rendering that saw one', async () => {
  const downloading = record({ start_in_progress: true, image_pulled: 2, image_total: 4, services: core('pending', 'pending', 'pending', 'pending') });
  await withPage({ answers: { get_startup_progress_command: { value: downloading } } }, async (page) => {
    await at(page, 600000);
    assert.equal(await heading(page), 'Starting Quorvel Hub');
    // The poll at 602 s brings the end of the download; the render tick of
    // the same moment runs before it and is the last to see the download.
    await setAnswer(page, 'get_startup_progress_command', { value: { ...downloading, image_pulled: 4 } });
    await at(page, 781999);
    assert.equal(await heading(page), 'Starting Quorvel Hub');
    await at(page, 782000);
    assert.equal(await heading(page), "Quorvel Hub hasn't finished starting");
  });
});

test('Keep waiting: starting at once, the elapsed clock keeps counting, stuck three minutes after the click', async () => {
  const rec = record({ start_in_progress: true });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 200000);
    assert.equal(await heading(page), "Quorvel Hub hasn't finished starting");
    await page.click('#keep-waiting');
    const d = await describe(page);
    assert.equal(d.heading, 'Starting Quorvel Hub');
    assert.equal(d.time, '3:20 elapsed');
    await at(page, 379999);
    assert.equal(await heading(page), 'Starting Quorvel Hub');
    await at(page, 380000);
    assert.equal(await heading(page), "Quorvel Hub hasn't finished starting");
  });
});

test('View logs in the starting view only after strictly more than 90 s', async () => {
  const rec = record({ start_in_progress: true });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 90000);
    assert.equal((await describe(page)).buttons, '');
    await at(page, 91000);
    assert.equal((await describe(page)).buttons, 'View logs');
  });
});

test('after a successful engine start the note and the disabled button last 15 s', async () => {
  const rec = record({ docker_engine: 'wsl-engine', docker_access: { state: 'daemon_unavailable', detail: null } });
  const answers = { get_startup_progress_command: { value: rec }, start_wsl_engine_command: { value: null } };
  await withPage({ answers }, async (page) => {
    await at(page, 2000);
    await page.click('#start-engine');
    await at(page, 16999);
    let d = await describe(page);
    assert.equal(d.rows, 'note: Starting the engine… This can take a minute.');
    assert.equal(d.buttons, 'Start engine (disabled)');
    assert.equal(await page.getAttribute('#start-engine', 'aria-busy'), 'true');
    await page.click('#start-engine', { force: true });
    assert.equal((await callsOf(page, 'start_wsl_engine_command')).length, 1);
    await at(page, 17000);
    d = await describe(page);
    assert.equal(d.rows, 'note: Service status shows here once Docker is running.');
    assert.equal(d.buttons, 'Start engine');
    assert.equal(await page.getAttribute('#start-engine', 'aria-busy'), 'false');
  });
});

test('a copy reads "Copied" for 2 s; a second click does not extend it', async () => {
  const rec = record({ start_error: 'compose refused the file' });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 1000);
    await page.click('#copy-error');
    await until(page, () => document.getElementById('copy-error').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'compose refused the file');
    await page.clock.runFor(1500);
    await page.click('#copy-error');
    await page.clock.runFor(499);
    assert.equal(await page.textContent('#copy-error'), 'Copied');
    await page.clock.runFor(1);
    assert.equal(await page.textContent('#copy-error'), 'Copy error');
    await page.clock.runFor(1600);
    assert.equal(await page.textContent('#copy-error'), 'Copy error');
    assert.equal(await page.getAttribute('#copy-error', 'data-label'), 'Copy error');
  });
});

test('ten resizes 50 ms apart: one more maximise query, 150 ms after the last', async () => {
  await withPage({ answers: { 'plugin:window|is_maximized': { value: true } } }, async (page) => {
    await at(page, 1000);
    assert.equal(await page.getAttribute('.titlebar-controls button:nth-child(2)', 'aria-label'), 'Restore window');
    for (let i = 0; i < 10; i++) {
      await page.evaluate(() => window.dispatchEvent(new Event('resize')));
      await page.clock.runFor(50);
    }
    // 50 ms have passed since the last resize.
    await page.clock.runFor(99);
    assert.equal((await callsOf(page, 'plugin:window|is_maximized')).length, 1);
    await setAnswer(page, 'plugin:window|is_maximized', { value: false });
    await page.clock.runFor(1);
    const queries = await callsOf(page, 'plugin:window|is_maximized');
    assert.equal(queries.length, 2);
    assert.deepEqual(queries[1].args, { label: 'main' });
    assert.equal(await page.getAttribute('.titlebar-controls button:nth-child(2)', 'aria-label'), 'Maximize window');
  });
});
