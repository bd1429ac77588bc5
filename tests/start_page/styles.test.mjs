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
