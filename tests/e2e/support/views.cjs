// Reading and driving the hub's views in the real window, by the class names the views draw.
// Shared by the WebDriver suite, the screenshot command and the benchmarks.
//
// pageFacts() is one page round trip that reads everything a check may look at; waitForPage()
// evaluates a condition on those facts inside the page on every change of the document and
// after every frame the page draws, so a wait ends as soon as the page shows what it waits
// for, without polling over WebDriver. waitForFacts() does the same on facts of another kind
// (account.cjs has its own).
'use strict';

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const { Key } = require('./hub.cjs');

// The dock's items, in their order.
const ROUTES = ['home', 'library', 'downloads', 'feedback', 'settings'];

// The language switch's buttons, in their order.
const LOCALES = ['zh-CN', 'en-US'];

// Runs in the page: everything a check reads, as plain data.
function collectFacts() {
  const text = (node) => (node ? node.textContent.replace(/\s+/g, ' ').trim() : null);
  const all = (root, css) => (root ? [...root.querySelectorAll(css)] : []);
  const main = document.querySelector('.workspace-main');
  const keyOf = (node) => {
    const token = [...node.classList].find((c) => c.startsWith('kl-tool-key-'));
    return token ? token.slice('kl-tool-key-'.length) : null;
  };
  const toneOf = (node) => {
    const token = [...node.classList].find((c) => c.startsWith('status-'));
    return token ? token.slice('status-'.length) : null;
  };
  const badgeTone = (node) => {
    const token = [...node.classList].find((c) => c.startsWith('kl-status-badge--'));
    return token ? token.slice('kl-status-badge--'.length) : null;
  };
  const button = (node) => ({
    label: text(node),
    disabled: node.disabled === true || node.getAttribute('aria-disabled') === 'true',
    variant: ([...node.classList].find((c) => c.startsWith('kl-button--')) || '').slice('kl-button--'.length),
  });
  const bar = (node) => (node ? Number(node.getAttribute('aria-valuenow')) : null);
  const inspector = document.querySelector('.kl-inspector-panel');
  const strip = main && main.querySelector('.queue-strip');
  const detail = main && main.querySelector('.detail-summary-panel');
  return {
    hash: location.hash,
    // The route class of the view shown (home-view, library-view, tool-detail-view, …).
    view: ((main && main.querySelector('.page-stack')) ? [...main.querySelector('.page-stack').classList] : []).find((c) => c.endsWith('-view')) || null,
    lang: document.documentElement.lang,
    theme: document.documentElement.getAttribute('data-theme'),
    title: text(main && main.querySelector('.page-heading h2')),
    activeDock: all(document, '.dock-nav .kl-dock-item.is-active').map((n) => n.getAttribute('aria-label')),
    emptyTitles: all(main, '.kl-empty-state h3').map(text),
    counter: text(main && main.querySelector('.library-heading-row .counter-pill')),
    librarySearch: ((main && main.querySelector('.library-search input, input.library-search')) || {}).value ?? null,
    commandSearch: (document.querySelector('#command-search-input') || {}).value ?? null,
    focus: document.activeElement ? document.activeElement.id || document.activeElement.className || document.activeElement.localName : null,
    tiles: all(main, '.kl-tool-tile').map((n) => ({
      key: keyOf(n),
      name: text(n.querySelector('.kl-tool-name')),
      meta: text(n.querySelector('.kl-tool-meta')),
      label: n.getAttribute('aria-label'),
      tone: toneOf(n),
      active: n.classList.contains('is-active'),
      recent: n.classList.contains('home-recent-tool'),
    })),
    homeCards: all(main, '.home-status-card').map(text),
    inspector: inspector && {
      title: text(inspector.querySelector('h2')),
      key: keyOf(inspector.querySelector('.kl-inspector-icon') || inspector),
      status: text(inspector.querySelector('.kl-inspector-status')),
      tone: inspector.querySelector('.kl-inspector-status') && toneOf(inspector.querySelector('.kl-inspector-status')),
      actions: all(inspector, '.kl-inspector-actions button').map(button),
      metadata: all(inspector, '.metadata-list dd').map(text),
    },
    detail: detail && {
      badges: all(detail, '.detail-status-row .kl-status-badge').map((n) => ({ text: text(n), tone: badgeTone(n) })),
      actions: all(detail, '.tool-action-row button').map(button),
      metadata: all(main, '.detail-grid .metadata-list dd').map(text),
    },
    queue: strip && {
      title: text(strip.querySelector('.queue-title')),
      meta: text(strip.querySelector('.queue-meta')),
      percent: text(strip.querySelector('.queue-percent')),
      value: bar(strip.querySelector('[role="progressbar"]')),
    },
    downloads: all(main, '.download-list .kl-progress-row').map((n) => ({
      title: text(n.querySelector('.kl-progress-title')),
      description: text(n.querySelector('.kl-progress-description')),
      status: text(n.querySelector('.kl-progress-status')),
      idle: n.classList.contains('is-idle'),
      value: bar(n.querySelector('[role="progressbar"]')),
    })),
    segments: all(main, '.kl-segment-control').map((n) => ({
      name: n.getAttribute('aria-label'),
      classes: n.className,
      pressed: all(n, '.kl-segment-option.is-active').map(text),
    })),
    badges: all(main, '.section-title-row .kl-status-badge').map((n) => ({ text: text(n), tone: badgeTone(n) })),
    dialog: text(document.querySelector('[role="dialog"] h2, [role="alertdialog"] h2')),
  };
}

const FACTS_SOURCE = `(${collectFacts.toString()})`;

function pageFacts(hub) {
  return hub.script(`return ${FACTS_SOURCE}();`);
}

// Waits until `condition(facts, ...args)` holds in the page, where `facts` is the page
// function whose source is `factsSource` (such as FACTS_SOURCE). `condition` is sent as source,
// so it may only use its arguments. The condition is checked on every change of the document,
// every change of the location fragment, every frame the page acknowledges, every image that
// loads and every input into a field; all of these listeners go when the wait ends. Resolves
// with the facts that satisfied it; on a timeout the error names `what` and shows the last
// facts.
async function waitForFacts(hub, factsSource, condition, args, what, timeoutMs = 20000) {
  const outcome = await hub.run(
    `const [args, timeoutMs] = arguments;
     const facts = ${factsSource};
     const condition = (${condition.toString()});
     return await new Promise((resolve) => {
       let last = null;
       let timer;
       const observer = new MutationObserver(() => check());
       // A patch that only sets properties (a field's value) changes no attribute or node:
       // the page's acknowledgement of every drawn frame says it was applied. Image loads and
       // typed values change no markup either (both are caught on their way down).
       const listeners = [
         [window, 'hashchange', false],
         [document, 'kitelane:send', false],
         [document, 'load', true],
         [document, 'input', true],
       ];
       const finish = (ok) => {
         observer.disconnect();
         for (const [target, type, capture] of listeners) target.removeEventListener(type, check, capture);
         clearTimeout(timer);
         resolve({ ok, facts: last });
       };
       function check() {
         last = facts();
         let ok = false;
         try { ok = !!condition(last, ...args); } catch (error) { ok = false; }
         if (ok) finish(true);
       }
       observer.observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
       for (const [target, type, capture] of listeners) target.addEventListener(type, check, capture);
       timer = setTimeout(() => finish(false), timeoutMs);
       check();
     });`,
    args,
    timeoutMs,
  );
  if (!outcome || outcome.error) throw new Error(`waiting for ${what}: ${outcome && outcome.error}`);
  if (!outcome.ok) {
    throw new Error(`timed out waiting for ${what}; the page showed:\n${JSON.stringify(outcome.facts, null, 1).slice(0, 5000)}`);
  }
  return outcome.facts;
}

// waitForFacts on the view facts (pageFacts).
function waitForPage(hub, condition, args, what, timeoutMs = 20000) {
  return waitForFacts(hub, FACTS_SOURCE, condition, args, what, timeoutMs);
}

// Presses the dock item of `route` (language independent: by position) and waits for its view.
async function goTo(hub, route) {
  const index = ROUTES.indexOf(route);
  if (index < 0) throw new Error(`no dock item for ${route}`);
  const items = await hub.findAll('.dock-nav .kl-dock-item');
  await items[index].click();
  return waitForView(hub, `#/${route}`);
}

// The view class a location fragment shows.
function viewOf(fragment) {
  return fragment.startsWith('#/tools/') ? 'tool-detail-view' : `${fragment.slice(2)}-view`;
}

// Waits until the page shows the view of `fragment` (such as #/library or #/tools/ID).
function waitForView(hub, fragment) {
  return waitForPage(hub, (f, hash, view) => f.hash === hash && f.view === view, [fragment, viewOf(fragment)], `the view of ${fragment}`);
}

// Shows the view of `fragment` by setting the location, as a typed address would.
async function showFragment(hub, fragment) {
  await hub.script('location.hash = arguments[0];', fragment);
  return waitForView(hub, fragment);
}

// A step that shows the view of `fragment` (showFragment), for tables of scenes.
function route(fragment) {
  return (hub) => showFragment(hub, fragment);
}

// Switches the texts to `locale` by the language switch, unless the page shows them already,
// and waits until the page is in that language.
async function setLocale(hub, locale) {
  const index = LOCALES.indexOf(locale);
  if (index < 0) throw new Error(`no language button for ${locale}`);
  if ((await pageFacts(hub)).lang === locale) return;
  await hub.find(`.top-strip .language-switch .language-button:nth-child(${index + 1})`).click();
  await waitForPage(hub, (f, l) => f.lang === l, [locale], `the ${locale} texts`);
}

// The library with the catalogue of `count` tools in it (the launch sync may still be running).
async function waitForCatalogue(hub, count) {
  await goTo(hub, 'library');
  return waitForPage(hub, (f, n) => f.tiles.length === n, [count], `${count} tools in the library`, 30000);
}

// The tone of the library tile (not a recent tool's) of the tool with icon key `key` in
// `facts`, or undefined when it has none.
function toneOf(facts, key) {
  return (facts.tiles.find((tile) => tile.key === key && !tile.recent) || {}).tone;
}

function tileCss(key) {
  return `.workspace-main .kl-tool-tile.kl-tool-key-${key}:not(.home-recent-tool)`;
}

// Selects the tool with icon key `key` by its tile in the library and waits for its inspector.
async function selectTool(hub, key) {
  const facts = await pageFacts(hub);
  if (facts.hash !== '#/library') await goTo(hub, 'library');
  await hub.find(tileCss(key)).click();
  return waitForPage(hub, (f, k) => f.inspector && f.inspector.key === k, [key], `the inspector of ${key}`);
}

// Presses the inspector's button at `index` (0: the primary action, 1: details).
async function pressInspector(hub, index) {
  const buttons = await hub.findAll('.kl-inspector-panel .kl-inspector-actions button');
  if (!buttons[index]) throw new Error(`the inspector has no button ${index}`);
  await buttons[index].click();
}

// Installs, updates or retries the tool with icon key `key` by its inspector's primary button,
// and waits for the downloads view that the action shows.
async function startDownload(hub, key) {
  await selectTool(hub, key);
  await pressInspector(hub, 0);
  return waitForView(hub, '#/downloads');
}

// Waits until the library shows the tool with icon key `key` in the tone `tone` (installed,
// update, busy, failed, available).
async function waitForTone(hub, key, tone, timeoutMs = 60000) {
  await goTo(hub, 'library');
  return waitForPage(
    hub,
    (f, k, t) => f.tiles.some((tile) => tile.key === k && !tile.recent && tile.tone === t),
    [key, tone],
    `${key} to become ${tone}`,
    timeoutMs,
  );
}

// Waits until the library shows exactly the tools with the icon keys `expected`, in that order
// (its empty state when there are none).
function waitForLibraryTools(hub, expected, what) {
  return waitForPage(
    hub,
    (f, keys) => {
      const shown = f.tiles.filter((tile) => !tile.recent).map((tile) => tile.key);
      return f.view === 'library-view' && shown.join() === keys.join() && (keys.length > 0 || f.emptyTitles.length > 0);
    },
    [expected],
    what,
  );
}

// Clicks the element matching `css` whose text is `label` (white space collapsed).
async function pressText(hub, css, label) {
  const element = await hub.script(
    `return [...document.querySelectorAll(arguments[0])]
       .find((n) => n.textContent.replace(/\\s+/g, ' ').trim() === arguments[1]) || null;`,
    css,
    label,
  );
  if (!element) throw new Error(`nothing labelled "${label}" at ${css}`);
  await element.click();
}

// Presses the button labelled `label` in the tool detail view's action row.
function pressDetailAction(hub, label) {
  return pressText(hub, '.workspace-main .detail-summary-panel .tool-action-row button', label);
}

// Replaces what a text field holds by typing, as a user would: select all, delete, type, a line
// break as the Enter key (the driver drops a bare "\n"). (The driver's clear() sets the value
// without the input event the page reports.)
async function typeInto(hub, field, text) {
  await field.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
  if (text) await field.sendKeys(text.replace(/\n/g, Key.ENTER));
  return field;
}

// Types into the library search field, replacing what it holds.
async function searchLibrary(hub, text) {
  const field = await hub.find('.workspace-main .library-search input, .workspace-main input.library-search');
  return typeInto(hub, field, text);
}

// Presses the option labelled `label` of the segment control (in the view) whose class list
// holds `cls`.
function pressSegment(hub, cls, label) {
  return pressText(hub, `.workspace-main .kl-segment-control.${cls} .kl-segment-option`, label);
}

// Sets the window's size and waits until the page has laid itself out for it.
async function setWidth(hub, width, height = 720) {
  await hub.driver.manage().window().setRect({ width, height });
  await hub.waitUntil(async () => (await hub.script('return window.innerWidth;')) === width, `a ${width}px window`);
  await hub.settle();
}

// The visible top-level windows whose title matches `pattern` (an xdotool regular expression),
// each with the process id the window names.
function visibleWindows(pattern) {
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--onlyvisible', '--name', pattern], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean);
  } catch (error) {
    return []; // xdotool exits 1 when nothing matches
  }
  return ids.map((id) => {
    let pid = null;
    try {
      pid = Number(execFileSync('xdotool', ['getwindowpid', id], { encoding: 'utf8' }).trim()) || null;
    } catch (error) {
      // a window without _NET_WM_PID
    }
    return { id, pid };
  });
}

// What the demo tool the hub started last wrote about itself, or null.
function readToolReport(folders) {
  try {
    return JSON.parse(fs.readFileSync(folders.toolReport, 'utf8'));
  } catch (error) {
    return null;
  }
}

module.exports = {
  FACTS_SOURCE,
  LOCALES,
  ROUTES,
  route,
  setLocale,
  showFragment,
  startDownload,
  waitForLibraryTools,
  waitForTone,
  waitForView,
  goTo,
  pageFacts,
  pressDetailAction,
  pressInspector,
  pressSegment,
  pressText,
  readToolReport,
  searchLibrary,
  selectTool,
  setWidth,
  tileCss,
  toneOf,
  typeInto,
  visibleWindows,
  waitForCatalogue,
  waitForFacts,
  waitForPage,
};
