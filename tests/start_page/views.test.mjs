// The six views: (record, page time, platform) → what the page shows.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { T0, core, describe, launchBrowser, openPage, record, service, startServer, until, withDates, withProblems } from './harness.mjs';

const XSS = '<img src=x onerror="document.title=\'owned\'">';
const STOPPED_AT = T0 - 3600 * 1000;
const FAILED_AT = T0 - 300 * 1000;
const SERVICE_DOCKER_NOTE = 'note: Service status shows here once Docker is running.';
const DASH_COUNTS = 'ready — Ready (faded); starting — Starting (faded); waiting — Waiting (faded); failed — Failed (faded)';
const docker = (state, more = {}) => record({ docker_access: { state, detail: null }, ...more });

// Each row: the record the progress command answers (null: it never
// settles), when the page is looked at (ms after it opened), the platform,
// and every field the row expects.
const CASES = [
  {
    why: 'no record yet: the document as it is, nothing else',
    rec: null,
    at: 1000,
    want: {
      heading: 'Checking Quorvel Hub',
      status: "Looking at Docker and the Hub's services…",
      initialising: true,
      pct: null,
      facts: null,
      buttons: '',
      aside: false,
      waiting: false,
      command: null,
    },
  },
  {
    why: 'a start under way: rows in the record order, optional services left out',
    rec: record({
      start_in_progress: true,
      services: [...core('ready', 'starting', 'pending', 'failed'), { ...service('Tunnel', 'cloudflared', 'failed'), optional: true }],
    }),
    at: 5000,
    want: {
      heading: 'Starting Quorvel Hub',
      status: 'Services are coming online…',
      initialising: false,
      pct: '50%',
      width: '50%',
      time: '0:05 elapsed',
      facts: 'Images pulled: 4 of 4 (100%); Docker: Running; Hub API: Not answering yet',
      rows: [
        'ready Database [qz-hub-db]: Ready tone-ok',
        'starting Message queue [qz-hub-queue]: Starting tone-warn',
        'waiting Hub backend [qz-hub]: Waiting tone-muted',
        'failed Router [traefik]: Failed tone-bad row-fail',
      ].join('\n'),
      counts: 'ready 1 Ready; starting 1 Starting; waiting 1 Waiting; failed 1 Failed',
      buttons: '',
      panelError: null,
    },
  },
  {
    why: 'starting at 0 %: the text says 0 %, the bar keeps a sliver',
    rec: record({ start_in_progress: true, progress_pct: 0 }),
    want: { pct: '0%', width: '4%' },
  },
  {
    why: 'a percentage above 100 is limited',
    rec: record({ start_in_progress: true, progress_pct: 150 }),
    want: { pct: '100%', width: '100%' },
  },
  {
    why: 'no percentage counts as 0',
    rec: (() => {
      const r = record({ start_in_progress: true });
      delete r.progress_pct;
      return r;
    })(),
    want: { pct: '0%', width: '4%' },
  },
  {
    why: 'images downloading',
    rec: record({ start_in_progress: true, image_pulled: 2, image_total: 4, image_pull_pct: 50 }),
    want: {
      status: 'Downloading what Quorvel Hub needs. The first start after an install or update can take a few minutes.',
      facts: 'Images pulled: 2 of 4 (50%); Docker: Running; Hub API: Not answering yet',
    },
  },
  {
    why: 'the Hub answers while starting',
    rec: record({ start_in_progress: true, hub_api_live: true }),
    want: { facts: 'Images pulled: 4 of 4 (100%); Docker: Running; Hub API: Answering' },
  },
  {
    why: 'starting past 90 s offers the logs',
    rec: record({ start_in_progress: true, services: core('ready', 'ready', 'starting', 'ready') }),
    at: 91000,
    want: { heading: 'Starting Quorvel Hub', buttons: 'View logs', time: '1:31 elapsed' },
  },
  {
    why: 'stuck: the longest-starting core service is named and marked, with its own clock',
    rec: record({
      start_in_progress: true,
      services: core('ready', { state: 'starting', starting_secs: 10 }, { state: 'starting', starting_secs: 300 }, 'pending'),
    }),
    at: 180000,
    want: {
      heading: "Quorvel Hub hasn't finished starting",
      status: 'Hub backend has been starting for 5 minutes. Restarting the Hub often clears this.',
      time: '3:00 elapsed',
      facts: 'Images pulled: 4 of 4 (100%); Docker: Running; Hub API: Not answering tone-warn',
      rows: [
        'ready Database [qz-hub-db]: Ready tone-ok',
        'starting Message queue [qz-hub-queue]: Starting tone-warn',
        'starting Hub backend [qz-hub]: Starting for 5:00 tone-warn row-attn',
        'waiting Router [traefik]: Waiting tone-muted',
      ].join('\n'),
      buttons: 'Restart Hub, Keep waiting, View logs',
    },
  },
  {
    why: 'stuck with equal starting times: the first in the record is the stuck one',
    rec: record({
      start_in_progress: true,
      services: core({ state: 'starting', starting_secs: 5 }, { state: 'starting', starting_secs: 5 }, 'ready', 'ready'),
    }),
    at: 240000,
    want: {
      status: 'Database has been starting for 4 minutes. Restarting the Hub often clears this.',
      rows: [
        'starting Database [qz-hub-db]: Starting for 4:00 tone-warn row-attn',
        'starting Message queue [qz-hub-queue]: Starting tone-warn',
        'ready Hub backend [qz-hub]: Ready tone-ok',
        'ready Router [traefik]: Ready tone-ok',
      ].join('\n'),
    },
  },
  {
    why: 'stuck with nothing starting names the Hub and counts the wait',
    rec: record({ start_in_progress: true, services: core('pending', 'pending', 'pending', 'pending') }),
    at: 200000,
    want: { status: 'Quorvel Hub has been starting for 3 minutes. Restarting the Hub often clears this.' },
  },
  {
    why: 'failed core service: its phrase, its detail under the row as text, no panel error',
    rec: record({
      services: core({ state: 'failed', detail: XSS }, 'ready', 'ready', 'ready'),
      start_error: 'compose up failed',
      start_failed_at_ms: FAILED_AT,
    }),
    want: {
      heading: "Quorvel Hub couldn't start",
      status: "Docker couldn't start the database. Quorvel Hub won't retry on its own.",
      pct: '50%',
      width: '50%',
      time: 'Failed at {time:' + FAILED_AT + '}',
      facts: 'Images pulled: 4 of 4 (100%); Docker: Running; Hub API: Not running',
      rows: [
        `failed Database [qz-hub-db]: Failed tone-bad row-fail | ${XSS}`,
        'ready Message queue [qz-hub-queue]: Ready tone-ok',
        'ready Hub backend [qz-hub]: Ready tone-ok',
        'ready Router [traefik]: Ready tone-ok',
      ].join('\n'),
      panelError: null,
      buttons: 'Try again, Copy error, View logs',
    },
  },
  {
    why: 'failed start with no failed service: the start error in the panel, as text',
    rec: record({ services: core('stopped', 'stopped', 'stopped', 'stopped'), start_error: XSS }),
    want: {
      status: "Quorvel Hub won't retry on its own until you try again.",
      time: 'Failed',
      panelError: XSS,
      counts: 'ready 0 Ready (faded); starting 0 Starting (faded); waiting 0 Waiting (faded); failed 0 Failed (faded); stopped 4 Stopped',
      buttons: 'Try again, Copy error, View logs',
    },
  },
  {
    why: 'failed service outside the phrase table, with no detail and no start error',
    rec: record({ services: [service('Search Index', 'qz-search', 'failed'), ...core('ready')] }),
    want: {
      status: "Docker couldn't start the search index. Quorvel Hub won't retry on its own.",
      panelError: null,
      buttons: 'Try again, View logs',
    },
  },
  {
    why: 'a start error while a start runs is no failure',
    rec: record({ start_in_progress: true, start_error: 'old failure' }),
    want: { heading: 'Starting Quorvel Hub', panelError: null },
  },
  {
    why: 'stopped by the user, with the time',
    rec: record({ user_stopped: true, user_stopped_at_ms: STOPPED_AT, services: core('stopped', 'stopped', 'stopped', 'stopped') }),
    want: {
      heading: 'Quorvel Hub is stopped',
      status: `You stopped it on {day:${STOPPED_AT}} at {time:${STOPPED_AT}}. It stays stopped until you start it again.`,
      pct: '0%',
      width: '0%',
      time: `Stopped since {day:${STOPPED_AT}}, {time:${STOPPED_AT}}`,
      buttons: 'Start Hub',
      aside: true,
    },
  },
  {
    why: 'stopped by the user, no time in the record',
    rec: record({ user_stopped: true, services: core('stopped', 'stopped', 'stopped', 'stopped') }),
    want: { status: 'You stopped it. It stays stopped until you start it again.', time: 'Not running' },
  },
  {
    why: 'both a start error and the user-stopped marker: failed',
    rec: record({ user_stopped: true, start_error: 'boom' }),
    want: { heading: "Quorvel Hub couldn't start", panelError: 'boom' },
  },
  {
    why: 'nothing up past the 15 s grace: not running, occasional counts shown',
    rec: record({ services: core('stopped', 'pending', 'not_started', 'stopped') }),
    at: 15000,
    want: {
      heading: "Quorvel Hub isn't running",
      status: 'Start it to use Quorvel Hub and your apps.',
      facts: 'Images pulled: 4 of 4 (100%); Docker: Running; Hub API: Not running',
      rows: [
        'stopped Database [qz-hub-db]: Stopped tone-muted',
        'waiting Message queue [qz-hub-queue]: Waiting tone-muted',
        'not-started Hub backend [qz-hub]: Not started tone-muted',
        'stopped Router [traefik]: Stopped tone-muted',
      ].join('\n'),
      counts:
        'ready 0 Ready (faded); starting 0 Starting (faded); waiting 1 Waiting; failed 0 Failed (faded); stopped 2 Stopped; not-started 1 Not started',
      buttons: 'Start Hub',
    },
  },
  {
    why: 'no core services: never stopped by the nothing-up rule',
    rec: record({ services: [] }),
    at: 20000,
    want: { heading: 'Starting Quorvel Hub', rows: '', counts: 'ready 0 Ready (faded); starting 0 Starting (faded); waiting 0 Waiting (faded); failed 0 Failed (faded)' },
  },
  {
    why: 'an optional service failing does not fail the page',
    rec: record({ services: [...core('ready', 'ready', 'ready', 'ready'), { ...service('Tunnel', 'cloudflared', 'failed'), optional: true }] }),
    at: 20000,
    want: { heading: 'Starting Quorvel Hub' },
  },
  {
    why: 'a core service in a state outside the tables: its own name, counted nowhere',
    rec: record({ start_in_progress: true, services: core('unavailable', 'ready', 'ready', 'ready') }),
    want: {
      rows: [
        'waiting Database [qz-hub-db]: unavailable tone-muted',
        'ready Message queue [qz-hub-queue]: Ready tone-ok',
        'ready Hub backend [qz-hub]: Ready tone-ok',
        'ready Router [traefik]: Ready tone-ok',
      ].join('\n'),
      counts: 'ready 3 Ready; starting 0 Starting (faded); waiting 0 Waiting (faded); failed 0 Failed (faded)',
    },
  },
  {
    why: 'a label with markup is shown as text',
    rec: record({ start_in_progress: true, services: [service(XSS, 'qz-x', 'ready')] }),
    want: { rows: `ready ${XSS} [qz-x]: Ready tone-ok` },
  },
  {
    why: 'docker_access without state counts as available',
    rec: record({ start_in_progress: true, docker_access: { detail: 'no state' } }),
    want: { heading: 'Starting Quorvel Hub', facts: 'Images pulled: 4 of 4 (100%); Docker: Running; Hub API: Not answering yet' },
  },
  {
    why: 'no docker_access at all counts as available',
    rec: (() => {
      const r = record({ start_in_progress: true });
      delete r.docker_access;
      return r;
    })(),
    want: { heading: 'Starting Quorvel Hub' },
  },
  {
    why: 'Docker not installed, with a failed service that does not count',
    rec: docker('not_installed', { services: core('failed', 'ready', 'stopped', 'stopped') }),
    os: 'macos',
    want: {
      heading: "Docker isn't installed",
      status: 'Quorvel Hub runs on Docker. Install it and Quorvel Hub will carry on from here.',
      time: '0:01 elapsed',
      facts: 'Images pulled: —; Docker: Not installed tone-bad; Hub API: Not running',
      rows: SERVICE_DOCKER_NOTE,
      counts: DASH_COUNTS,
      buttons: 'Install Docker',
      waiting: true,
      command: null,
    },
  },
  {
    why: 'Docker not installed on Linux: no installer made for macOS, no install command; what the start accepts, and where to get it',
    rec: docker('not_installed'),
    want: {
      heading: "Docker isn't installed",
      status:
        'Quorvel Hub needs Docker Engine with its Compose plugin 2.33 or later. Install them and Quorvel Hub will carry on from here.',
      facts: 'Images pulled: —; Docker: Not installed tone-bad; Hub API: Not running',
      rows:
        "note: Where your distribution's own packages are older (as on Debian 12 and current Ubuntu LTS releases), " +
        "install Docker Engine and its Compose plugin from Docker's own packages for your distribution, as " +
        "Docker's install guide for it describes. Then start Docker with: sudo systemctl start docker",
      buttons: '',
      waiting: true,
      command: null,
    },
  },
  {
    why: 'Docker not running on Linux: the command hint',
    rec: docker('daemon_unavailable'),
    want: {
      heading: "Docker isn't running",
      status: 'Quorvel Hub runs on Docker. Start Docker and Quorvel Hub will carry on from here.',
      facts: 'Images pulled: —; Docker: Not running tone-bad; Hub API: Not running',
      command: 'sudo systemctl start docker',
      buttons: '',
      titlebar: 'titlebar 40px',
    },
  },
  {
    why: 'Docker not running on macOS: Docker Desktop, no hint, the mac strip',
    rec: docker('daemon_unavailable'),
    os: 'macos',
    want: {
      status: 'Quorvel Hub runs on Docker. Open Docker Desktop and Quorvel Hub will carry on from here.',
      command: null,
      titlebar: 'titlebar titlebar-mac 28px',
    },
  },
  {
    why: 'Docker not running on Windows',
    rec: docker('daemon_unavailable'),
    os: 'windows',
    want: {
      status: 'Quorvel Hub runs on Docker. Open Docker Desktop and Quorvel Hub will carry on from here.',
      command: null,
      titlebar: 'titlebar 40px',
    },
  },
  {
    why: 'another OS value is neither macOS nor Linux',
    rec: docker('daemon_unavailable'),
    os: 'android',
    want: {
      status: 'Quorvel Hub runs on Docker. Open Docker Desktop and Quorvel Hub will carry on from here.',
      command: null,
      titlebar: 'titlebar 40px',
    },
  },
  {
    why: 'no OS object: a Mac platform text',
    rec: docker('daemon_unavailable'),
    os: null,
    platform: 'MacIntel',
    want: { command: null, titlebar: 'titlebar titlebar-mac 28px' },
  },
  {
    why: 'no OS object, empty platform, user agent naming Mac and Windows: Mac first',
    rec: docker('daemon_unavailable'),
    os: null,
    platform: '',
    userAgent: 'Mozilla/5.0 (Macintosh; Windows NT 10.0)',
    want: { command: null, titlebar: 'titlebar titlebar-mac 28px' },
  },
  {
    why: 'no OS object, a platform text without Mac: only it decides',
    rec: docker('daemon_unavailable'),
    os: null,
    platform: 'Linux x86_64',
    userAgent: 'Mozilla/5.0 (Macintosh)',
    want: { command: 'sudo systemctl start docker', titlebar: 'titlebar 40px' },
  },
  {
    why: 'no OS object, empty platform, a Windows user agent',
    rec: docker('daemon_unavailable'),
    os: null,
    platform: '',
    userAgent: 'Mozilla/5.0 (Windows NT 10.0)',
    want: { command: null, status: 'Quorvel Hub runs on Docker. Open Docker Desktop and Quorvel Hub will carry on from here.' },
  },
  {
    why: 'no permission on Linux',
    rec: docker('permission_denied'),
    want: {
      heading: "Quorvel Hub can't use Docker",
      status: "Your account isn't allowed to use Docker. Add it to the docker group, then log out and back in.",
      facts: 'Images pulled: —; Docker: No permission tone-bad; Hub API: Not running',
      command: 'sudo usermod -aG docker $USER',
    },
  },
  {
    why: 'Docker unreachable: its detail as the status line, as text',
    rec: record({ docker_access: { state: 'error', detail: XSS } }),
    want: { heading: "Quorvel Hub can't reach Docker", status: XSS, command: null, facts: 'Images pulled: —; Docker: Unreachable tone-bad; Hub API: Not running' },
  },
  {
    why: 'Docker unreachable without a detail',
    rec: docker('error'),
    want: { status: "Docker didn't answer. Check that it's running." },
  },
  {
    why: 'a Docker state outside the table',
    rec: docker('sleeping'),
    want: { heading: "Docker isn't running", facts: 'Images pulled: —; Docker: Unreachable tone-bad; Hub API: Not running', command: null },
  },
  {
    why: 'the WSL engine stopped: its own texts and Start engine',
    rec: docker('error', { docker_engine: 'wsl-engine', docker_access: { state: 'error', detail: 'pipe closed' } }),
    want: {
      heading: "Docker in WSL isn't running",
      status: 'WSL stopped the Docker engine this Hub runs on. Quorvel Hub starts it again by itself unless you stopped the Hub.',
      buttons: 'Start engine',
      command: null,
    },
  },
  {
    why: 'the WSL engine without permission: no Start engine',
    rec: docker('permission_denied', { docker_engine: 'wsl-engine' }),
    want: { heading: "Quorvel Hub can't use Docker", buttons: '' },
  },
];

let server;
let browser;
before(async () => {
  server = await startServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser.close();
  server.stop();
});

test('views table', async () => {
  for (const c of CASES) {
    const answer = c.rec === null ? { never: true } : { value: c.rec };
    const { page, context, violations, problems } = await openPage(browser, server, {
      answers: { get_startup_progress_command: answer },
      os: c.os,
      platform: c.platform,
      userAgent: c.userAgent,
    });
    // The page's script has run (it sets the title bar's height first).
    await until(page, () => getComputedStyle(document.documentElement).getPropertyValue('--titlebar-height') !== '').catch(
      (e) => assert.fail(withProblems(`${c.why}: ${e.message}`, problems)),
    );
    await page.clock.runFor(c.at ?? 1000);
    const got = await describe(page);
    const picked = {};
    const want = {};
    for (const [key, value] of Object.entries(c.want)) {
      picked[key] = got[key];
      want[key] = typeof value === 'string' ? await withDates(page, value) : value;
    }
    assert.deepEqual(picked, want, withProblems(c.why, problems));
    assert.equal(await page.title(), 'Quorvel Hub', `${c.why}: no markup ran`);
    assert.deepEqual(violations, [], c.why);
    await context.close();
  }
});
