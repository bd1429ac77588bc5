// The buttons' actions: what they send, what they show, and their guards.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { NAMES, at, calls, callsOf, core, describe, record, setAnswer, settle, suite, until, withDates } from './harness.mjs';

const { withPage } = suite(before, after);

const STOPPED = record({ user_stopped: true, services: core('stopped', 'stopped', 'stopped', 'stopped') });
// Commands the page calls with arguments; every other call goes without an
// arguments object.
const WITH_ARGUMENTS = new Set([
  'check_hub_status',
  'plugin:window|is_maximized',
  'plugin:window|minimize',
  'plugin:window|toggle_maximize',
  'plugin:window|close',
]);

async function assertArgumentShapes(page) {
  for (const c of await calls(page)) {
    assert.equal(c.argc, WITH_ARGUMENTS.has(c.cmd) ? 2 : 1, `${c.cmd} called with ${c.argc} arguments`);
  }
}

test('Start Hub: gone before the command settles; a rejection with no text fails from the click', async () => {
  const answers = { get_startup_progress_command: { value: STOPPED }, start_hub_command: { hold: true } };
  await withPage({ answers }, async (page) => {
    await at(page, 10000);
    assert.equal((await describe(page)).buttons, 'Start Hub');
    await page.click('#start-hub');
    // No clock has moved and the command is still running.
    let d = await describe(page);
    assert.equal(d.heading, 'Starting Quorvel Hub');
    assert.equal(d.buttons, '');
    assert.equal(d.time, '0:00 elapsed');
    assert.equal(d.aside, false);
    // The record still says the user stopped the Hub: the page's own start
    // keeps it from showing stopped.
    await at(page, 75000);
    assert.equal((await describe(page)).heading, 'Starting Quorvel Hub');
    await settle(page, 'start_hub_command', false, '');
    await until(page, () => document.getElementById('title').textContent !== 'Starting Quorvel Hub');
    d = await describe(page);
    assert.equal(d.heading, "Quorvel Hub couldn't start");
    assert.equal(d.time, 'Failed after 1:05');
    assert.equal(d.panelError, "The Hub didn't start.");
    assert.equal(d.buttons, 'Try again, Copy error, View logs');
    // The failure time stays while the view stays.
    await at(page, 90000);
    assert.equal((await describe(page)).time, 'Failed after 1:05');
    await assertArgumentShapes(page);
  });
});

test('a start run elsewhere clears the page\'s failure; a later failure shows its own time', async () => {
  const answers = { get_startup_progress_command: { value: STOPPED }, start_hub_command: { reject: 'port 5002 is taken' } };
  await withPage({ answers }, async (page) => {
    await at(page, 3000);
    await page.click('#start-hub');
    await at(page, 4000);
    let d = await describe(page);
    assert.equal(d.panelError, 'port 5002 is taken');
    assert.equal(d.time, 'Failed after 0:00');
    await setAnswer(page, 'get_startup_progress_command', { value: record({ start_in_progress: true }) });
    await at(page, 6000);
    assert.equal((await describe(page)).heading, 'Starting Quorvel Hub');
    const failedAt = 1789594000000;
    await setAnswer(page, 'get_startup_progress_command', {
      value: record({ start_error: 'the router failed', start_failed_at_ms: failedAt }),
    });
    await at(page, 8000);
    d = await describe(page);
    assert.equal(d.panelError, 'the router failed');
    assert.equal(d.time, await withDates(page, `Failed at {time:${failedAt}}`));
  });
});

test('Restart Hub and Try again send their commands without arguments', async () => {
  const stuck = record({ start_in_progress: true });
  const answers = { get_startup_progress_command: { value: stuck }, restart_hub_command: { hold: true } };
  await withPage({ answers }, async (page) => {
    await at(page, 180000);
    await page.click('#restart-hub');
    assert.equal((await describe(page)).buttons, '');
    assert.equal((await describe(page)).time, '0:00 elapsed');
    await setAnswer(page, 'get_startup_progress_command', { value: record({ start_error: 'x' }) });
    await settle(page, 'restart_hub_command', false, { message: 'restart failed' });
    await until(page, () => document.getElementById('try-again').closest('[hidden]') === null);
    assert.equal((await describe(page)).panelError, 'restart failed');
    await setAnswer(page, 'start_hub_command', { hold: true });
    await page.click('#try-again');
    assert.equal((await callsOf(page, 'start_hub_command')).length, 1);
    await assertArgumentShapes(page);
  });
});

test('Install Docker: one install at a time, its outcome in the note', async () => {
  const rec = record({ docker_access: { state: 'not_installed', detail: null } });
  const answers = { get_startup_progress_command: { value: rec }, install_docker_command: { hold: true } };
  await withPage({ answers, os: 'macos' }, async (page) => {
    await at(page, 1000);
    await page.click('#install-docker');
    let d = await describe(page);
    assert.equal(d.rows, 'note: Installing Docker… This can take a few minutes.');
    assert.equal(d.buttons, 'Install Docker (disabled)');
    assert.equal(await page.getAttribute('#install-docker', 'aria-busy'), 'true');
    await page.click('#install-docker', { force: true });
    assert.equal((await callsOf(page, 'install_docker_command')).length, 1);
    await settle(page, 'install_docker_command', true, { state: 'needs_restart', detail: null });
    await until(page, () => !document.getElementById('install-docker').disabled);
    d = await describe(page);
    assert.equal(d.rows, 'note: Docker is installed. Restart to finish using it.');
    assert.equal(await page.getAttribute('#install-docker', 'aria-busy'), 'false');

    await setAnswer(page, 'install_docker_command', { reject: '' });
    await page.click('#install-docker');
    await until(page, () => !document.getElementById('install-docker').disabled);
    assert.equal((await describe(page)).rows, "note: Docker install didn't finish. Try again, or install Docker yourself.");
    await assertArgumentShapes(page);
  });
});

test('Start engine: one start at a time; a failure without text has its own words', async () => {
  const rec = record({ docker_engine: 'wsl-engine', docker_access: { state: 'error', detail: 'x' } });
  const answers = { get_startup_progress_command: { value: rec }, start_wsl_engine_command: { hold: true } };
  await withPage({ answers }, async (page) => {
    await at(page, 1000);
    await page.click('#start-engine');
    assert.equal((await describe(page)).rows, 'note: Starting the engine… This can take a minute.');
    await page.click('#start-engine', { force: true });
    assert.equal((await callsOf(page, 'start_wsl_engine_command')).length, 1);
    await settle(page, 'start_wsl_engine_command', false, '');
    await until(page, () => !document.getElementById('start-engine').disabled);
    assert.equal((await describe(page)).rows, "note: The engine didn't start. Try again in a minute.");
  });
});

test('an engine start that succeeds after the page left the Docker view leaves no grace behind', async () => {
  const down = record({ docker_engine: 'wsl-engine', docker_access: { state: 'daemon_unavailable', detail: null } });
  const answers = { get_startup_progress_command: { value: down }, start_wsl_engine_command: { hold: true } };
  await withPage({ answers }, async (page) => {
    await at(page, 1000);
    await page.click('#start-engine');
    await setAnswer(page, 'get_startup_progress_command', { value: record({ start_in_progress: true }) });
    await at(page, 2000);
    assert.equal((await describe(page)).heading, 'Starting Quorvel Hub');
    await settle(page, 'start_wsl_engine_command', true, null);
    await setAnswer(page, 'get_startup_progress_command', { value: down });
    await at(page, 4000);
    const d = await describe(page);
    assert.equal(d.rows, 'note: Service status shows here once Docker is running.');
    assert.equal(d.buttons, 'Start engine');
  });
});

test('View logs: its error stays across views until the next click', async () => {
  const failed = record({ start_error: 'boom' });
  const answers = { get_startup_progress_command: { value: failed }, open_logs_dir_command: { reject: '' } };
  await withPage({ answers }, async (page) => {
    await at(page, 1000);
    await page.click('#open-logs');
    await until(page, () => document.getElementById('logs-error').hidden === false);
    assert.equal(await page.textContent('#logs-error'), "Couldn't open the logs folder.");
    await setAnswer(page, 'get_startup_progress_command', { value: record({ start_in_progress: true }) });
    await at(page, 5000);
    assert.equal((await describe(page)).heading, 'Starting Quorvel Hub');
    assert.equal(await page.isVisible('#logs-error'), true);
    await setAnswer(page, 'get_startup_progress_command', { value: failed });
    await at(page, 7000);
    await setAnswer(page, 'open_logs_dir_command', { hold: true });
    await page.click('#open-logs');
    assert.equal(await page.isHidden('#logs-error'), true);
    assert.equal(await page.textContent('#logs-error'), '');
    await settle(page, 'open_logs_dir_command', false, 'Path does not exist: /x/logs');
    await until(page, () => document.getElementById('logs-error').hidden === false);
    assert.equal(await page.textContent('#logs-error'), 'Path does not exist: /x/logs');
  });
});

test('Copy on Linux copies the command hint; the window buttons send their commands', async () => {
  const rec = record({ docker_access: { state: 'daemon_unavailable', detail: null } });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 1000);
    await page.click('#command-copy');
    await until(page, () => document.getElementById('command-copy').textContent === 'Copied');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'sudo systemctl start docker');
    for (const label of ['Minimize window', 'Maximize window', 'Close window']) {
      await page.click(`.titlebar-controls button[aria-label="${label}"]`);
    }
    const sent = (await calls(page)).filter((c) => c.cmd.startsWith('plugin:window|') && c.cmd !== 'plugin:window|is_maximized');
    assert.deepEqual(
      sent.map((c) => [c.cmd, c.args]),
      [
        ['plugin:window|minimize', { label: 'main' }],
        ['plugin:window|toggle_maximize', { label: 'main' }],
        ['plugin:window|close', { label: 'main' }],
      ],
    );
    // The window commands were refused (no answer): nothing shows.
    assert.equal(await page.getAttribute('.titlebar-controls button:nth-child(2)', 'aria-label'), 'Maximize window');
    assert.equal(await page.getAttribute('.titlebar-drag', NAMES.drag), '');
  });
});

test('both clipboard ways refused: nothing shows', async () => {
  const rec = record({ start_error: 'boom' });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await page.evaluate(() => {
      Object.defineProperty(navigator, 'clipboard', { value: undefined });
      document.execCommand = () => false;
    });
    await at(page, 1000);
    await page.click('#copy-error');
    await page.clock.runFor(100);
    assert.equal(await page.textContent('#copy-error'), 'Copy error');
    assert.equal(await page.getAttribute('#copy-error', 'data-label'), null);
    assert.equal(await page.$$eval('textarea', (t) => t.length), 0);
  });
});
