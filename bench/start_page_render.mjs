// The start page's steady render tick against a tick that rebuilds the rows,
// in the same Chromium run: the stuck view with seven services (four core,
// three optional), driven by the page's own 1 s timer on its fake clock.
//
//   QZ_PAGE_SERVER=build/debug/tests/start_page/qz_start_page_server \
//     node bench/start_page_render.mjs [ticks per sample] [samples per side]
//
// The time is taken inside the page with the browser's real `performance`
// around each call of the page's render timer, and covers the call and a
// forced style and layout of what it changed (the browser does that work at
// its next frame). The fake clock's own work, the hand-over loop's timers,
// the animations' frames and Playwright's round trips fall outside it. After
// the stuck view is reached the progress call never settles again, so no new
// record arrives: each tick is the timer's redraw alone. The rebuilding side
// is the same page with the rows' remembered signature removed before each
// tick, outside the timed part. A third side, the floor, runs no redraw at
// all: it writes new texts into the time line and the stuck row's clock, the
// two things the rules move every second in this view, so its time is the
// browser's own cost of those changes with their style and layout: the least
// any steady tick can cost. Samples of the sides alternate (ABC CBA) after a
// warm-up; a sample's figure is the median of its ticks, which a tick
// preempted by another process on a loaded machine does not move, and each
// side's figure is the median of its samples.
import { at, core, flush, launchBrowser, openPage, record, service, setAnswer, startServer } from '../tests/start_page/harness.mjs';

const ticks = Number(process.argv[2] || 100);
const samples = Number(process.argv[3] || 15);
const WARM_UP = 3;

const SEVEN = record({
  start_in_progress: true,
  services: [
    ...core('ready', 'starting', { state: 'starting', starting_secs: 40 }, 'pending'),
    { ...service('Private VPN', 'hub-tailscale', 'ready'), optional: true },
    { ...service('Tunnel', 'cloudflared', 'unavailable'), optional: true },
    { ...service('Ollama', 'host-ollama', 'ready'), optional: true },
  ],
});

// Keeps the browser's own stopwatch under a name the page never uses; the
// clock replaces `performance` right after this runs.
function keepRealStopwatch() {
  const real = performance;
  Object.defineProperty(window, '__benchNow', { value: () => real.now() });
}

// Wraps the page's one 1 s interval (its render timer) so that each call is
// timed. `side`: "steady" calls it as it is, "rebuild" drops the rows'
// signature first, "floor" writes the two moving texts instead of calling it.
function timeRenderTimer() {
  const fakeSetInterval = window.setInterval;
  const stats = { side: 'steady', script: [], total: [], rebuilt: 0 };
  Object.defineProperty(window, '__bench', { value: stats });
  window.setInterval = function (callback, ms, ...rest) {
    if (ms !== 1000 || typeof callback !== 'function') return fakeSetInterval.call(this, callback, ms, ...rest);
    return fakeSetInterval.call(
      this,
      () => {
        const rows = document.getElementById('rows');
        if (stats.side === 'rebuild') rows.removeAttribute('data-signature');
        const first = rows.firstElementChild;
        // The animations' style since the last frame is not the tick's work.
        void document.body.offsetHeight;
        const t0 = window.__benchNow();
        if (stats.side === 'floor') {
          const n = stats.total.length;
          document.getElementById('progress-time').textContent = `${n} elapsed`;
          rows.querySelector('.row-attn .state').textContent = `Starting for ${n}`;
        } else {
          callback();
        }
        const t1 = window.__benchNow();
        void document.body.offsetHeight;
        const t2 = window.__benchNow();
        stats.script.push(t1 - t0);
        stats.total.push(t2 - t0);
        if (rows.firstElementChild !== first) stats.rebuilt += 1;
      },
      ms,
      ...rest,
    );
  };
}

// Cross-origin isolation: the browser's stopwatch then reads in 5 µs steps
// instead of 100 µs. The page's bytes are served unchanged.
async function isolated(route) {
  const response = await route.fetch();
  await route.fulfill({
    response,
    headers: {
      ...response.headers(),
      'cross-origin-opener-policy': 'same-origin',
      'cross-origin-embedder-policy': 'require-corp',
    },
  });
}

const median = (xs) => {
  const v = [...xs].sort((a, b) => a - b);
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
};

const server = await startServer();
const browser = await launchBrowser();
const { page } = await openPage(browser, server, {
  answers: { get_startup_progress_command: { value: SEVEN } },
  routes: [['**/index.html', isolated]],
  beforeClock: keepRealStopwatch,
  afterClock: timeRenderTimer,
});
await at(page, 181000);
await setAnswer(page, 'get_startup_progress_command', { never: true });
await page.clock.runFor(2000);
await flush(page);

// One sample: `ticks` ticks of one side; the median tick in milliseconds.
async function sample(side) {
  await page.evaluate((d) => {
    Object.assign(window.__bench, { side: d, script: [], total: [], rebuilt: 0 });
  }, side);
  await page.clock.runFor(ticks * 1000);
  const s = await page.evaluate(() => ({ ...window.__bench }));
  const expectRebuilt = side === 'rebuild' ? s.total.length : 0;
  if (s.total.length !== ticks || s.rebuilt !== expectRebuilt) {
    throw new Error(`${side} sample: ${s.total.length} ticks, ${s.rebuilt} rebuilt`);
  }
  return { script: median(s.script), total: median(s.total) };
}

const SIDES = ['steady', 'rebuild', 'floor'];
const figures = { steady: [], rebuild: [], floor: [] };
for (let i = 0; i < WARM_UP + samples; i++) {
  // ABC CBA: a slow patch of the machine falls on every side alike.
  const order = i % 2 === 0 ? SIDES : [...SIDES].reverse();
  for (const side of order) {
    const s = await sample(side);
    if (i >= WARM_UP) figures[side].push(s);
  }
}
const title = await page.textContent('#title');
const isolatedPage = await page.evaluate(() => crossOriginIsolated);
await browser.close();
server.stop();

const spread = (xs) => `${Math.min(...xs).toFixed(3)}..${Math.max(...xs).toFixed(3)}`;
const total = (side) => median(figures[side].map((s) => s.total));
const line = (name, side) =>
  console.log(
    `${name} ${total(side).toFixed(3)} ms (script ${median(figures[side].map((s) => s.script)).toFixed(3)}; ` +
      `samples ${spread(figures[side].map((s) => s.total))})`,
  );
const ratios = figures.steady.map((s, i) => s.total / figures.rebuild[i].total);
console.log(`view: ${title}${isolatedPage ? '' : ' (not isolated: 100 µs steps)'}`);
console.log(`${samples} samples per side of ${ticks} ticks each, after ${WARM_UP} warm-up samples`);
line('steady tick:    ', 'steady');
line('rebuilding tick:', 'rebuild');
line('floor:          ', 'floor');
console.log(`ratio:           ${(total('steady') / total('rebuild')).toFixed(3)} (budget 0.25; per sample pair ${spread(ratios)})`);
console.log(`floor ratio:     ${(total('floor') / total('rebuild')).toFixed(3)} (the two moving texts written, no redraw)`);
