// One keystroke in the library search of the real hub window with 5,000 tools in the
// catalogue (the devserver's generate=5000), from the key event to the patched page, over 200
// keystrokes; against the time to send and draw the same view as one whole HTML frame.
//
//   bench/library_search_latency.sh [--build DIR]      (builds, and provides the display)
//
// bench/library_keystroke_bench splits the C++ part of the same keystrokes (view, diff, patch).
//
// The page is instrumented from outside its script (listeners on the two channel events and
// a wrapped requestAnimationFrame), so each keystroke is split into:
//   input    key event → the input event leaves the page (kitelane:send)
//   host     the event leaves the page → its patch arrives (channel both ways and the C++ view,
//            diff and patch message)
//   wait     the patch arrives → the page starts applying it (0 when it applies a patch as it
//            arrives; the wait for a frame or timer callback when it draws in one)
//   apply    the page applies the patch
//   total    key event → patch applied ("applied" acknowledgement)
//   painted  key event → the first animation frame that begins after the browser drew the
//            patched page (so it holds the time the frame took to draw)
//
// Each key is typed as soon as the page has painted the one before, as in fast typing, so a
// keystroke may meet the end of the previous frame's painting. KL_KEY_PAUSE_MS=N waits N ms
// more after each paint: a keystroke on a window at rest (for finding where a tail comes from;
// bench/run does not set it).
//
// Prints one line per figure: "library_search_latency <figure> <value> <unit>".
'use strict';

const path = require('node:path');

const support = path.join(__dirname, '..', 'tests', 'e2e', 'support');
const { makeFolders, removeFolders, startDevserver, startHub, withCatalogueFaults } = require(path.join(support, 'hub.cjs'));
const views = require(path.join(support, 'views.cjs'));

const TOOLS = 5000;
// Typing a number and taking it back again: narrowing and widening the grid.
const KEYS = ['2', '5', '0', '0', 'BACKSPACE', 'BACKSPACE', 'BACKSPACE', 'BACKSPACE'];
// Enough that the 99th percentile is one (the second slowest), not the slowest keystroke.
const KEYSTROKES = 200;
const PAUSE_MS = Number(process.env.KL_KEY_PAUSE_MS) || 0;

// Installed once in the page: a record per keystroke, filled by the channel's events.
const INSTRUMENT = `
  if (window.__klBench) return;
  const bench = (window.__klBench = { current: null, done: [] });
  const now = () => performance.now();
  // The animation frame or timer callback running now, if any (set by the wrappers below).
  let running = null;
  window.addEventListener('keydown', (e) => {
    if (e.target && e.target.closest && e.target.closest('.library-search')) {
      bench.current = { key: e.timeStamp };
    }
  }, true);
  const finish = (c) => {
    c.painted = now();
    bench.done.push(c);
    bench.current = null;
  };
  document.addEventListener('kitelane:send', (e) => {
    const message = JSON.parse(e.detail);
    const c = bench.current;
    if (!c) return;
    if (message.type === 'event' && message.kind === 'input' && c.sent === undefined) c.sent = now();
    if (message.type === 'applied' && c.received !== undefined && c.applied === undefined) {
      c.applied = now();
      if (running) {
        // Drawn in a callback: the wrapper times it.
        c.drawnIn = running;
      } else {
        // Drawn as the patch arrived.
        c.drawStart = c.received;
        c.drawEnd = c.applied;
      }
      // Painted: the first animation frame that begins after the browser drew the patched
      // page. Patched inside an animation frame, that frame draws it and the next one begins
      // after; patched outside one, the next frame draws it, and the one after that begins
      // after it.
      if (running === 'frame') {
        requestAnimationFrame(() => finish(c));
      } else {
        requestAnimationFrame(() => requestAnimationFrame(() => finish(c)));
      }
    }
  });
  // In the capture phase of the window, so that the time is taken before the page's own
  // listener (on the document) handles the message.
  window.addEventListener('kitelane:receive', (e) => {
    const c = bench.current;
    if (!c || c.sent === undefined || c.received !== undefined) return;
    const message = JSON.parse(e.detail);
    if (message.type !== 'patch' && message.type !== 'frame') return;
    c.received = now();
    c.bytes = e.detail.length;
    c.ops = message.ops ? message.ops.length : 0;
  }, true);
  // A page may draw in an animation frame, or from a timer while frames are paused: time
  // whichever callback applied the patch.
  const timed = (kind, callback) => (...args) => {
    const c = bench.current;
    const start = now();
    const outer = running;
    running = kind;
    try {
      callback(...args);
    } finally {
      running = outer;
    }
    if (c && c.drawnIn === kind && c.drawStart === undefined) {
      c.drawStart = start;
      c.drawEnd = now();
    }
  };
  const raf = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => raf(timed('frame', callback));
  const timeout = window.setTimeout.bind(window);
  window.setTimeout = (callback, delay, ...rest) =>
    typeof callback === 'function' ? timeout(timed('timer', callback), delay, ...rest) : timeout(callback, delay, ...rest);
`;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.min(sorted.length, Math.max(1, Math.ceil(p * sorted.length)));
  return sorted[rank - 1];
}

function print(figure, value, unit) {
  console.log(`library_search_latency ${figure} ${Number(value).toFixed(3)} ${unit}`);
}

async function main() {
  const devserver = await startDevserver();
  const folders = makeFolders('library-search-latency');
  let hub;
  try {
    hub = await startHub('library-search-latency', withCatalogueFaults(devserver, `generate=${TOOLS}`), folders);
    await views.goTo(hub, 'library');
    await hub.run(
      `const n = arguments[0];
       await new Promise((resolve) => {
         // The grid draws only the rows near the screen: wait for the counter to show the whole
         // catalogue and for the first tiles.
         const check = () => {
           const counter = document.querySelector('.workspace-main .counter-pill');
           if (counter && counter.textContent.includes(String(n)) &&
               document.querySelector('.workspace-main .kl-tool-tile')) resolve();
         };
         new MutationObserver(check).observe(document, { subtree: true, childList: true });
         check();
       });`,
      TOOLS,
    );
    await hub.run(INSTRUMENT);
    const { Key } = require(path.join(support, 'hub.cjs'));
    const field = await hub.find('.workspace-main .library-search input, .workspace-main input.library-search');
    await field.click();

    for (let i = 0; i < KEYSTROKES; i++) {
      const key = KEYS[i % KEYS.length];
      await field.sendKeys(key === 'BACKSPACE' ? Key.BACK_SPACE : key);
      const ok = await hub.run(
        `const i = arguments[0];
         const end = Date.now() + 60000;
         while (window.__klBench.done.length <= i && Date.now() < end) {
           await new Promise((r) => setTimeout(r, 5));
         }
         return window.__klBench.done.length > i;`,
        i,
      );
      if (!ok) throw new Error(`keystroke ${i + 1} was never drawn`);
      if (PAUSE_MS > 0) await new Promise((resolve) => setTimeout(resolve, PAUSE_MS));
    }
    const records = await hub.script('return window.__klBench.done;');

    // The same view sent whole: the page asks for a frame as after a patch that did not fit.
    const whole = [];
    for (let i = 0; i < 5; i++) {
      whole.push(
        await hub.run(`
          const start = performance.now();
          return await new Promise((resolve) => {
            const onSend = (e) => {
              const message = JSON.parse(e.detail);
              if (message.type === 'applied') {
                document.removeEventListener('kitelane:send', onSend);
                resolve(performance.now() - start);
              }
            };
            document.addEventListener('kitelane:send', onSend);
            document.dispatchEvent(new CustomEvent('kitelane:send', { detail: JSON.stringify({ type: 'resync', reason: 'benchmark' }) }));
          });`),
      );
    }

    const phases = {
      input: (r) => r.sent - r.key,
      host: (r) => r.received - r.sent,
      wait: (r) => r.drawStart - r.received,
      apply: (r) => r.drawEnd - r.drawStart,
      total: (r) => r.applied - r.key,
      painted: (r) => r.painted - r.key,
    };
    for (const [name, of] of Object.entries(phases)) {
      const values = records.map(of).filter((v) => Number.isFinite(v));
      print(`keystroke_${name}_median`, percentile(values, 0.5), 'ms');
      print(`keystroke_${name}_p99`, percentile(values, 0.99), 'ms');
    }
    print('keystroke_patch_bytes_median', percentile(records.map((r) => r.bytes), 0.5), 'bytes');
    print('keystroke_patch_bytes_p99', percentile(records.map((r) => r.bytes), 0.99), 'bytes');
    print('keystrokes', records.length, 'count');
    print('whole_frame_median', percentile(whole, 0.5), 'ms');
    if (process.env.KL_BENCH_DETAIL) {
      for (const r of records) {
        const row = Object.fromEntries(Object.entries(phases).map(([k, f]) => [k, Math.round(f(r) * 10) / 10]));
        console.error(JSON.stringify({ ...row, ops: r.ops, bytes: r.bytes }));
      }
    }
  } finally {
    if (hub) await hub.quit();
    await devserver.stop();
    removeFolders(folders);
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exitCode = 1;
});
