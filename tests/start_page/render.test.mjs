// What a render tick leaves alone, the page without its script, the policy
// and the font.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { at, core, describe, record, service, setAnswer, suite } from './harness.mjs';

const { withPage } = suite(before, after);

// Seven services, two of them optional; the Hub backend is the stuck one.
const SEVEN = record({
  start_in_progress: true,
  services: [
    ...core('ready', 'starting', { state: 'starting', starting_secs: 40 }, 'pending'),
    { ...service('Private VPN', 'hub-tailscale', 'ready'), optional: true },
    { ...service('Tunnel', 'cloudflared', 'unavailable'), optional: true },
    { ...service('Ollama', 'host-ollama', 'ready'), optional: true },
  ],
});

// Starts recording every change inside the card.
const observe = (page) =>
  page.evaluate(() => {
    window.__mutations = [];
    const name = (n) => {
      const e = n.nodeType === 1 ? n : n.parentElement;
      return e.id || `${e.parentElement.closest('[id]').id} .${e.className}`;
    };
    new MutationObserver((list) => {
      for (const m of list) window.__mutations.push(`${m.type} ${name(m.target)}${m.attributeName ? ' @' + m.attributeName : ''}`);
    }).observe(document.querySelector('.card'), { subtree: true, childList: true, attributes: true, characterData: true });
    window.__kept = ['facts', 'rows', 'counts'].flatMap((id) => [...document.getElementById(id).children]);
  });
const mutations = (page) => page.evaluate(() => [...new Set(window.__mutations)].sort());
const sameElements = (page) =>
  page.evaluate(() => {
    const now = ['facts', 'rows', 'counts'].flatMap((id) => [...document.getElementById(id).children]);
    return now.length === window.__kept.length && now.every((e, i) => e === window.__kept[i]);
  });

test('a tick with no new record moves only the time line and the stuck clock', async () => {
  const table = [
    {
      why: 'stuck, seven services',
      at: 181000,
      want: ['childList progress-time', 'childList rows .state tone-warn'],
    },
    { why: 'starting', at: 30000, want: ['childList progress-time'] },
  ];
  for (const c of table) {
    await withPage({ answers: { get_startup_progress_command: { value: SEVEN } } }, async (page) => {
      await at(page, c.at);
      await observe(page);
      // Two ticks: one with a poll of the same record, one without.
      await page.clock.runFor(2000);
      assert.deepEqual(await mutations(page), c.want, c.why);
      assert.equal(await sameElements(page), true, c.why);
    });
  }
});

test('a new record in the same view redraws what it changed, and the ticks go on from there', async () => {
  // Each row: the record shown first, the one that follows it while the view
  // stays the same, and what the page shows two ticks after it arrived.
  const table = [
    {
      why: 'starting: images and a service move on',
      at: 10000,
      first: record({ start_in_progress: true, image_pulled: 2, image_pull_pct: 50, services: core('ready', 'starting', 'pending', 'pending') }),
      then: record({ start_in_progress: true, image_pulled: 3, image_pull_pct: 75, services: core('ready', 'ready', 'starting', 'pending') }),
      want: {
        time: '0:14 elapsed',
        facts: 'Images pulled: 3 of 4 (75%); Docker: Running; Hub API: Not answering yet',
        counts: 'ready 2 Ready; starting 1 Starting; waiting 1 Waiting; failed 0 Failed (faded)',
      },
    },
    {
      why: 'stuck: another service becomes the stuck one, and its clock is the one that ticks',
      at: 181000,
      first: SEVEN,
      then: record({ start_in_progress: true, services: core('ready', { state: 'starting', starting_secs: 400 }, { state: 'starting', starting_secs: 40 }, 'pending') }),
      want: {
        time: '3:05 elapsed',
        rows: [
          'ready Database [qz-hub-db]: Ready tone-ok',
          'starting Message queue [qz-hub-queue]: Starting for 6:43 tone-warn row-attn',
          'starting Hub backend [qz-hub]: Starting tone-warn',
          'waiting Router [traefik]: Waiting tone-muted',
        ].join('\n'),
      },
    },
  ];
  for (const c of table) {
    await withPage({ answers: { get_startup_progress_command: { value: c.first } } }, async (page) => {
      await at(page, c.at);
      // The next poll brings the new record; later ones never settle, so the
      // two ticks after it are redraws without a record.
      await setAnswer(page, 'get_startup_progress_command', [{ value: c.then }, { never: true }]);
      await at(page, c.at + 2000);
      await page.clock.runFor(2000);
      const shown = await describe(page);
      for (const [field, want] of Object.entries(c.want)) assert.equal(shown[field], want, `${c.why}: ${field}`);
    });
  }
});

test('a selection in the panel survives the ticks', async () => {
  const rec = record({ services: core({ state: 'failed', detail: 'Error response from daemon: port is already allocated' }, 'ready', 'ready', 'ready') });
  await withPage({ answers: { get_startup_progress_command: { value: rec } } }, async (page) => {
    await at(page, 1000);
    await page.evaluate(() => {
      const range = document.createRange();
      range.selectNodeContents(document.querySelector('.row-detail'));
      getSelection().removeAllRanges();
      getSelection().addRange(range);
    });
    await page.clock.runFor(10000);
    assert.equal(await page.evaluate(() => getSelection().toString()), 'Error response from daemon: port is already allocated');
  });
});

test('without JavaScript only the checking screen shows', async () => {
  await withPage({ javaScriptEnabled: false, clock: false }, async (page) => {
    const text = (await page.innerText('body')).split('\n').filter((l) => l.trim() !== '');
    assert.deepEqual(text, ['Quorvel Hub', 'Checking Quorvel Hub', "Looking at Docker and the Hub's services…", 'Initialising...']);
    assert.equal(await page.isVisible('.initialising .spinner'), true);
    assert.equal(await page.isVisible('.titlebar'), false);
  });
});

test('the first render of the checking view changes nothing the document shows', async () => {
  await withPage({ answers: { get_startup_progress_command: { never: true } }, os: 'macos' }, async (page) => {
    const shownNow = () =>
      page.evaluate(() =>
        [...document.querySelectorAll('.card *')].filter((e) => e.closest('[hidden]') === null && e.checkVisibility()).map((e) => e.tagName + (e.id ? '#' + e.id : '') + ':' + (e.children.length ? '' : e.textContent)),
      );
    const first = await shownNow();
    await page.clock.runFor(5000);
    assert.deepEqual(await shownNow(), first);
  });
});

test('Manrope loads from the page itself and draws the text', async () => {
  const width = (page) =>
    page.evaluate(() => {
      const text = document.createRange();
      text.selectNodeContents(document.querySelector('.brand h1'));
      return text.getBoundingClientRect().width;
    });
  let withFont;
  await withPage({ clock: false }, async (page) => {
    const face = await page.evaluate(async () => {
      await document.fonts.ready;
      const f = [...document.fonts].find((x) => x.family.replace(/"/g, '') === 'Manrope');
      return f && `${f.status} ${f.weight} ${f.display}`;
    });
    assert.equal(face, 'loaded 200 800 swap');
    assert.equal(await page.evaluate(() => document.fonts.check('700 16px Manrope')), true);
    withFont = await width(page);
  });
  await withPage({ clock: false, block: ['**/*.woff2'] }, async (page) => {
    const status = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].find((x) => x.family.replace(/"/g, '') === 'Manrope').status;
    });
    assert.equal(status, 'error');
    assert.equal(await page.textContent('.brand h1'), 'Quorvel Hub');
    const fallback = await width(page);
    assert.ok(fallback > 0 && Math.abs(fallback - withFont) > 1, `${fallback} vs ${withFont}`);
  });
});

test('the licence is served beside the font and linked from nowhere', async () => {
  await withPage({ clock: false }, async (page, { context }) => {
    const base = page.url().replace(/index\.html$/, '');
    const licence = await context.request.get(base + 'assets/LICENSE-Manrope.txt');
    assert.match(await licence.text(), /SIL Open Font License, Version 1\.1/);
    const font = await context.request.get(base + 'assets/manrope-latin-var.woff2');
    assert.equal((await font.body()).length, 24836);
    assert.equal(await page.$$eval('[href*="LICENSE"], [src*="LICENSE"]', (l) => l.length), 0);
  });
});

test('the document holds each of its 27 ids once, and nothing inline', async () => {
  await withPage({ javaScriptEnabled: false, clock: false }, async (page) => {
    const facts = await page.evaluate(() => {
      const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
      const handlers = [...document.querySelectorAll('*')].flatMap((e) => [...e.attributes].filter((a) => a.name.startsWith('on')).map((a) => a.name));
      return {
        ids: ids.length,
        unique: new Set(ids).size,
        styles: document.querySelectorAll('[style], style').length,
        inlineScripts: [...document.scripts].filter((s) => !s.src).length,
        handlers,
        buttons: [...document.querySelectorAll('button')].every((b) => b.type === 'button'),
        forms: document.forms.length,
      };
    });
    assert.deepEqual(facts, { ids: 27, unique: 27, styles: 0, inlineScripts: 0, handlers: [], buttons: true, forms: 0 });
  });
});
