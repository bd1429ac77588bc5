// The start page's steady render tick against a tick that rebuilds the rows,
// in the same Chromium run: the stuck view with seven services (four core,
// three optional), on the page's own clock.
//
//   QZ_PAGE_SERVER=build/debug/tests/start_page/qz_start_page_server node bench/start_page_render.mjs [ticks]
//
// Each tick is one run of the page's 1 s timer (no poll in between: the
// poll timer fires on even seconds and both sides get the same number). The
// main thread's time (script, style, layout) is read from Chromium's own
// counters around the ticks. Both sides run the same helper call before each
// tick; only the rebuilding side's call makes the rows' signature stale.
import { core, launchBrowser, openPage, record, service, startServer } from '../tests/start_page/harness.mjs';

const ticks = Number(process.argv[2] || 200);
const SEVEN = record({
  start_in_progress: true,
  services: [
    ...core('ready', 'starting', { state: 'starting', starting_secs: 40 }, 'pending'),
    { ...service('Private VPN', 'hub-tailscale', 'ready'), optional: true },
    { ...service('Tunnel', 'cloudflared', 'unavailable'), optional: true },
    { ...service('Ollama', 'host-ollama', 'ready'), optional: true },
  ],
});

const server = await startServer();
const browser = await launchBrowser();

// Main-thread milliseconds of one tick, averaged over `ticks`, for a page
// opened with `answer` and looked at from `from` ms on; `rebuild` makes the
// rows' signature stale before each tick.
async function session(answer, from) {
  const opened = await openPage(browser, server, { answers: { get_startup_progress_command: answer } });
  const cdp = await opened.context.newCDPSession(opened.page);
  await cdp.send('Performance.enable');
  await opened.page.clock.runFor(from);
  return { page: opened.page, cdp };
}
const stuck = await session({ value: SEVEN }, 181000);
// The checking view draws almost nothing: its tick is mostly the fake
// clock's own work, which both sides above carry too.
const checking = await session({ never: true }, 5000);

let page;
let cdp;
const busy = async () => {
  const { metrics } = await cdp.send('Performance.getMetrics');
  const get = (name) => metrics.find((m) => m.name === name).value;
  return get('ScriptDuration') + get('RecalcStyleDuration') + get('LayoutDuration');
};

async function measure(rebuild) {
  let total = 0;
  for (let i = 0; i < ticks; i++) {
    await page.evaluate((stale) => {
      const rows = document.getElementById('rows');
      if (stale) rows.removeAttribute('data-signature');
      else rows.removeAttribute('data-bench');
    }, rebuild);
    const before = await busy();
    await page.clock.runFor(1000);
    // Style and layout of the tick's changes.
    await page.evaluate(() => document.body.getBoundingClientRect());
    total += (await busy()) - before;
  }
  return (total / ticks) * 1000;
}

// Alternate the sides so that a slow patch of the machine hits all three.
let steady = 0;
let rebuilding = 0;
let base = 0;
for (let round = 0; round < 4; round++) {
  ({ page, cdp } = stuck);
  steady += (await measure(false)) / 4;
  rebuilding += (await measure(true)) / 4;
  ({ page, cdp } = checking);
  base += (await measure(false)) / 4;
}
console.log(`view: ${await stuck.page.textContent('#title')}`);
console.log(`steady tick:      ${steady.toFixed(3)} ms of main-thread work`);
console.log(`rebuilding tick:  ${rebuilding.toFixed(3)} ms`);
console.log(`checking tick:    ${base.toFixed(3)} ms (the clock's own share and a near-empty render)`);
console.log(`ratio:            ${(steady / rebuilding).toFixed(3)} as measured (budget 0.25)`);
console.log(`ratio less clock: ${((steady - base) / (rebuilding - base)).toFixed(3)}`);
await browser.close();
server.stop();
