// The style sheet: the short-window steps, `hidden` over the flex classes,
// reduced motion, both colour sets, and screenshots of every view.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import zlib from 'node:zlib';

import { at, core, record, suite } from './harness.mjs';

const { withPage } = suite(before, after);

const docker = (state) => record({ docker_access: { state, detail: null } });
const STARTING = record({ start_in_progress: true, services: core('ready', 'starting', 'pending', 'ready') });

test('short windows tighten the frame in three steps', async () => {
  // viewport → main padding, logo size, brand layout, card padding
  const table = [
    ['1280x900', '34px 17px', '64px', 'block', '34px'],
    ['1280x800', '21.25px 17px', '64px', 'block', '34px'],
    ['1280x760', '21.25px 17px', '48px', 'block', '25.5px 34px'],
    ['800x680', '17px', '30px', 'flex', '22.1px 23.8px'],
    ['800x600', '17px', '30px', 'flex', '22.1px 23.8px'],
    ['600x800', '21.25px 17px', '64px', 'block', '25.5px'],
  ];
  for (const [size, mainPadding, logo, brand, cardPadding] of table) {
    const [width, height] = size.split('x').map(Number);
    await withPage({ viewport: { width, height }, answers: { get_startup_progress_command: { value: STARTING } } }, async (page) => {
      await at(page, 1000);
      const got = await page.evaluate(() => {
        const style = (s) => getComputedStyle(document.querySelector(s));
        return [style('main').padding, style('.logo').width, style('.brand').display, style('.card').padding];
      });
      assert.deepEqual(got, [mainPadding, logo, brand, cardPadding], size);
    });
  }
});

test('hidden beats every flex class', async () => {
  await withPage({ answers: { get_startup_progress_command: { never: true } } }, async (page) => {
    const displays = await page.evaluate(() =>
      ['progress', 'command', 'actions', 'waiting', 'initialising'].map((id) => {
        const e = document.getElementById(id);
        e.hidden = true;
        return `${id} ${getComputedStyle(e).display}`;
      }),
    );
    assert.deepEqual(displays, ['progress none', 'command none', 'actions none', 'waiting none', 'initialising none']);
    const shown = await page.evaluate(() => {
      const e = document.getElementById('progress');
      e.hidden = false;
      return getComputedStyle(e).display;
    });
    assert.equal(shown, 'flex');
  });
});

test('reduced motion stops the spinners, the pulse and the bar transition', async () => {
  for (const [motion, want] of [
    ['no-preference', ['qz-spin', 'qz-spin', 'qz-pulse', '0.7s']],
    ['reduce', ['none', 'none', 'none', '0s']],
  ]) {
    await withPage({ reducedMotion: motion, answers: { get_startup_progress_command: { value: STARTING } } }, async (page) => {
      await at(page, 1000);
      const got = await page.evaluate(() => [
        getComputedStyle(document.querySelector('#initialising .spinner')).animationName,
        getComputedStyle(document.querySelector('#waiting .spinner')).animationName,
        getComputedStyle(document.querySelector('.mark-pulse')).animationName,
        getComputedStyle(document.getElementById('bar-fill')).transitionDuration,
      ]);
      assert.deepEqual(got, want, motion);
    });
  }
});

// What keeps moving once the page has settled: each animation still running
// after the finite ones (the bar's width, a button's colours) have ended,
// named by what it moves and marked when that is out of sight.
function runningAnimations(page) {
  return page.evaluate(async () => {
    const all = () => document.getAnimations();
    await Promise.all(
      all()
        .filter((a) => a.effect.getComputedTiming().iterations !== Infinity)
        .map((a) => a.finished.catch(() => null)),
    );
    return all()
      .filter((a) => a.playState === 'running')
      .map((a) => {
        const target = a.effect.target;
        const row = target.closest('.row');
        const count = target.closest('.count');
        const where = row
          ? `row ${row.querySelector('.row-name').title}`
          : count
            ? `count ${count.textContent.trim()}`
            : `#${target.closest('[id]').id}`;
        const seen = target.closest('[hidden]') === null && target.getClientRects().length > 0;
        return `${a.animationName} ${where}${seen ? '' : ' (out of sight)'}`;
      })
      .sort();
  });
}

test('only what the view shows moving is animated', async () => {
  const failed = { state: 'failed', detail: 'Exited with code 1' };
  const COUNT_PULSE = (n) => `qz-pulse count ${n} Starting`;
  // view, record (null: the progress call never settles; a rejection gives
  // up at 20 s), when the page is looked at, the motion preference, and
  // what runs then.
  const table = [
    ['checking', null, 1000, 'no-preference', ['qz-spin #initialising']],
    ['docker, not running', docker('daemon_unavailable'), 2000, 'no-preference', ['qz-spin #waiting']],
    ['docker, not installed', docker('not_installed'), 2000, 'no-preference', ['qz-spin #waiting']],
    ['docker, no permission', docker('permission_denied'), 2000, 'no-preference', ['qz-spin #waiting']],
    ['docker, no record in time', { reject: 'Docker did not answer' }, 21000, 'no-preference', ['qz-spin #waiting']],
    ['stopped by the user', record({ user_stopped: true, services: core('stopped', 'stopped', 'stopped', 'stopped') }), 2000, 'no-preference', []],
    ['stopped, nothing up', record({ services: core('stopped', 'pending', 'not_started', 'stopped') }), 16000, 'no-preference', []],
    ['failed, a service', record({ services: core('ready', failed, 'ready', 'stopped') }), 2000, 'no-preference', []],
    ['failed, the start', record({ start_error: 'compose up failed', services: core('stopped', 'stopped', 'stopped', 'stopped') }), 2000, 'no-preference', []],
    ['failed beside a service still starting', record({ services: core(failed, 'starting', 'ready', 'ready') }), 2000, 'no-preference', ['qz-pulse row qz-hub-queue', COUNT_PULSE(1)]],
    ['starting', record({ start_in_progress: true, services: core('ready', 'starting', 'starting', 'pending') }), 2000, 'no-preference', ['qz-pulse row qz-hub', 'qz-pulse row qz-hub-queue', COUNT_PULSE(2)]],
    ['starting, nothing started yet', record({ start_in_progress: true, image_pulled: 1, services: core('pending', 'pending', 'pending', 'pending') }), 2000, 'no-preference', []],
    ['stuck', record({ start_in_progress: true, services: core('ready', { state: 'starting', starting_secs: 200 }, 'ready', 'ready') }), 181000, 'no-preference', ['qz-pulse row qz-hub-queue', COUNT_PULSE(1)]],
    ['stuck, no services', record({ start_in_progress: true, services: [] }), 181000, 'no-preference', []],
    ['checking, reduced motion', null, 1000, 'reduce', []],
    ['docker, reduced motion', docker('daemon_unavailable'), 2000, 'reduce', []],
    ['starting, reduced motion', STARTING, 2000, 'reduce', []],
  ];
  for (const [why, rec, ms, motion, want] of table) {
    const answer = rec === null ? { never: true } : 'reject' in rec ? rec : { value: rec };
    await withPage({ reducedMotion: motion, answers: { get_startup_progress_command: answer } }, async (page) => {
      await at(page, ms);
      assert.deepEqual(await runningAnimations(page), [...want].sort(), why);
    });
  }
});

// The colour of one pixel of a PNG screenshot, as "#rrggbb".
function pixel(png, x, y) {
  let offset = 8;
  let width = 0;
  let channels = 0;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('ascii', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      assert.equal(body[8], 8, '8-bit screenshot');
      channels = { 2: 3, 6: 4 }[body[9]];
    }
    if (type === 'IDAT') data.push(body);
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  let previous = Buffer.alloc(stride);
  for (let row = 0; row <= y; row++) {
    const filter = raw[row * (stride + 1)];
    const line = Buffer.from(raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      const p = left + up - upLeft;
      const paeth =
        Math.abs(p - left) <= Math.abs(p - up) && Math.abs(p - left) <= Math.abs(p - upLeft)
          ? left
          : Math.abs(p - up) <= Math.abs(p - upLeft)
            ? up
            : upLeft;
      const add = [0, left, up, (left + up) >> 1, paeth][filter];
      line[i] = (line[i] + add) & 0xff;
    }
    previous = line;
  }
  const at = x * channels;
  return '#' + [0, 1, 2].map((c) => previous[at + c].toString(16).padStart(2, '0')).join('');
}

test('every view at 1280x800 and 800x600, dark and light', async () => {
  const dir = process.env.QZ_SCREENSHOT_DIR || path.join(os.tmpdir(), 'qz-start-page-screens');
  mkdirSync(dir, { recursive: true });
  const views = {
    checking: null,
    starting: STARTING,
    stuck: record({ start_in_progress: true, services: core('ready', { state: 'starting', starting_secs: 200 }, 'ready', 'ready') }),
    failed: record({
      start_error: 'compose up failed',
      services: core('ready', { state: 'failed', detail: 'Error response from daemon: driver failed programming external connectivity' }, 'ready', 'stopped'),
    }),
    stopped: record({ user_stopped: true, user_stopped_at_ms: Date.UTC(2026, 8, 16, 20, 0), services: core('stopped', 'stopped', 'stopped', 'stopped') }),
    docker: record({ docker_access: { state: 'daemon_unavailable', detail: null } }),
  };
  // Background, card and primary colour of each set, read off the pixels.
  const colours = { dark: ['#041620', '#0c323c'], light: ['#f3faf7', '#f0f9f5'] };
  for (const scheme of ['dark', 'light']) {
    for (const [width, height] of [
      [1280, 800],
      [800, 600],
    ]) {
      for (const [view, rec] of Object.entries(views)) {
        const answers = { get_startup_progress_command: rec === null ? { never: true } : { value: rec } };
        await withPage({ viewport: { width, height }, colorScheme: scheme, reducedMotion: 'reduce', answers }, async (page) => {
          await at(page, view === 'stuck' ? 181000 : 2000);
          await page.evaluate(() => document.fonts.ready);
          const shot = await page.screenshot();
          writeFileSync(path.join(dir, `${view}-${width}x${height}-${scheme}.png`), shot);
          const [background, card] = colours[scheme];
          // A bottom corner lies outside both gradients of the lift.
          assert.equal(pixel(shot, 2, height - 3), background, `${view} ${scheme} background`);
          const box = await page.evaluate(() => {
            const r = document.querySelector('.card').getBoundingClientRect();
            return { x: Math.round(r.left + 6), y: Math.round(r.top + 6) };
          });
          assert.equal(pixel(shot, box.x, box.y), card, `${view} ${scheme} card`);
          // Nothing of the card falls out of the window.
          const bottom = await page.evaluate(() => document.querySelector('.card').getBoundingClientRect().bottom);
          assert.ok(bottom <= height, `${view} ${width}x${height} fits: ${bottom}`);
        });
      }
    }
  }
});
