// Tests of the page script (ui/web/app.js) in a DOM from jsdom.
//
// Environment: KL_NODE_MODULES (the folder holding jsdom), KL_APP_JS (the script) and
// KL_RENDER_CASES (the C++ tool that prints diff cases).
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { JSDOM } = require(path.join(process.env.KL_NODE_MODULES, 'jsdom'));
const appSource = fs.readFileSync(process.env.KL_APP_JS, 'utf8');
const { runPatchCases } = require('./patch-property.js');

// A page with the boot screen and the script loaded. `sent` collects what the script sends.
function openPage(body = '<div id="root"><section class="boot-screen">Kitelane</section></div>', fragment = '') {
  const dom = new JSDOM(`<!doctype html><html lang="zh-CN"><body>${body}</body></html>`, {
    url: `http://localhost/index.html${fragment}`,
    runScripts: 'outside-only',
    pretendToBeVisual: true,
  });
  const win = dom.window;
  const doc = win.document;
  const sent = [];
  const waiters = [];
  doc.addEventListener('kitelane:send', (event) => {
    const message = JSON.parse(event.detail);
    sent.push(message);
    for (const waiter of waiters.splice(0)) {
      if (waiter.matches(message)) waiter.resolve(message);
      else waiters.push(waiter);
    }
  });
  win.eval(appSource);
  const page = {
    win,
    doc,
    sent,
    deliver(message) {
      doc.dispatchEvent(new win.CustomEvent('kitelane:receive', { detail: JSON.stringify(message) }));
    },
    // The next message sent that satisfies `matches`.
    next(matches) {
      return new Promise((resolve) => waiters.push({ matches, resolve }));
    },
    async frame(html, seq = 1, extra = {}) {
      const done = page.next((m) => m.type === 'applied' || m.type === 'resync');
      page.deliver({ type: 'frame', seq, html, icons: '', document: {}, ...extra });
      return done;
    },
    async patch(ops, seq, extra = {}) {
      const done = page.next((m) => m.type === 'applied' || m.type === 'resync');
      page.deliver({ type: 'patch', seq, ops, ...extra });
      return done;
    },
    events() {
      return sent.filter((m) => m.type === 'event');
    },
    close() {
      win.close();
    },
  };
  return page;
}

test('announces itself with the location fragment', async () => {
  const page = openPage(undefined, '#/tools/a%2Fb');
  const ready = page.sent.find((m) => m.type === 'ready') || (await page.next((m) => m.type === 'ready'));
  assert.deepEqual(ready, { type: 'ready', fragment: '/tools/a%2Fb', reducedMotion: false });
  // The host can ask again if it missed the first announcement.
  const again = page.next((m) => m.type === 'ready');
  page.deliver({ type: 'hello' });
  assert.equal((await again).fragment, '/tools/a%2Fb');
  page.close();
});

test('a page served with a screen names it in its first announcement only', async () => {
  const page = openPage('<div id="root" data-kl-served="4"><main class="shell"><button>A</button></main></div>');
  const ready = page.sent.find((m) => m.type === 'ready') || (await page.next((m) => m.type === 'ready'));
  assert.deepEqual(ready, { type: 'ready', fragment: '', reducedMotion: false, served: '4' });
  assert.equal(page.doc.getElementById('root').hasAttribute('data-kl-served'), false);
  const again = page.next((m) => m.type === 'ready');
  page.deliver({ type: 'hello' });
  assert.equal('served' in (await again), false);
  // What the page was served stays: no frame has replaced it.
  assert.equal(page.doc.querySelector('main.shell button').textContent, 'A');
  page.close();
});

test('a whole frame replaces the boot screen and sets the document attributes', async () => {
  const page = openPage();
  const answer = await page.frame('<main class="app-shell"><h1>Kitelane</h1></main>', 1, {
    icons: '<symbol id="kl-glyph-x" viewBox="0 0 24 24"><path d="M18 6 6 18"/></symbol>',
    document: { lang: 'en-US', 'data-theme': 'system' },
  });
  assert.deepEqual(answer, { type: 'applied', seq: 1 });
  const { doc } = page;
  assert.equal(doc.querySelector('.boot-screen'), null);
  assert.equal(doc.querySelector('#root > main > h1').textContent, 'Kitelane');
  assert.equal(doc.documentElement.getAttribute('lang'), 'en-US');
  assert.equal(doc.documentElement.getAttribute('data-theme'), 'system');
  const symbol = doc.querySelector('#kl-icons symbol');
  assert.equal(symbol.namespaceURI, 'http://www.w3.org/2000/svg');
  assert.equal(symbol.id, 'kl-glyph-x');
  page.close();
});

test('patches from the C++ diff turn the first tree into the second', async () => {
  const out = execFileSync(process.env.KL_RENDER_CASES, ['200', '11'], { maxBuffer: 64 << 20 });
  const { cases } = JSON.parse(out.toString('utf8'));
  assert.ok(cases.length > 0);
  const page = openPage();
  const failures = await runPatchCases(page.win, cases);
  assert.deepEqual(failures.slice(0, 3), []);
  page.close();
});

test('elements created by a patch inside an svg are svg elements', async () => {
  const page = openPage();
  await page.frame('<div><svg class="kl-icon"></svg></div>');
  await page.patch([
    ['insert', [0], 0, { t: 'use', a: [['href', '#kl-glyph-x']] }],
    ['insert', [], 1, { t: 'svg', c: [{ t: 'use' }] }],
  ], 2);
  const uses = page.doc.querySelectorAll('use');
  assert.equal(uses.length, 2);
  for (const use of uses) assert.equal(use.namespaceURI, 'http://www.w3.org/2000/svg');
  page.close();
});

test('each patch is drawn and acknowledged as it arrives, in order', () => {
  const page = openPage();
  page.deliver({ type: 'frame', seq: 1, html: '<p>0</p>', icons: '', document: {} });
  assert.equal(page.doc.querySelector('p').textContent, '0');
  page.deliver({ type: 'patch', seq: 2, ops: [['setText', [0], '1']] });
  assert.equal(page.doc.querySelector('p').textContent, '1');
  page.deliver({ type: 'patch', seq: 3, ops: [['setText', [0], '2']] });
  assert.equal(page.doc.querySelector('p').textContent, '2');
  assert.deepEqual(page.sent.filter((m) => m.type === 'applied'), [
    { type: 'applied', seq: 1 },
    { type: 'applied', seq: 2 },
    { type: 'applied', seq: 3 },
  ]);
  page.close();
});

test('a windowed list reports the band on screen when it moves by a step or its columns change', async () => {
  const page = openPage();
  const viewports = () => page.sent.filter((m) => m.type === 'viewport');
  // Measured at the next frame after the drawing.
  const first = page.next((m) => m.type === 'viewport');
  await page.frame('<div><div class="grid" data-kl-viewport="library-grid" data-kl-viewport-step="76" ' +
    'style="display: grid; grid-template-columns: 10px 10px 10px"></div></div>');
  const grid = page.doc.querySelector('.grid');
  // jsdom lays nothing out: the grid starts at the window's top, the window is 768px high.
  assert.deepEqual(await first, { type: 'viewport', name: 'library-grid', start: 0, end: 836, columns: 3 });

  // Scrolled 500px down: the band is rounded outwards to steps of 76px.
  grid.getBoundingClientRect = () => ({ top: -500, bottom: 0, left: 0, right: 0, width: 0, height: 0 });
  const moved = page.next((m) => m.type === 'viewport');
  page.doc.dispatchEvent(new page.win.Event('scroll'));
  assert.deepEqual(await moved, { type: 'viewport', name: 'library-grid', start: 456, end: 1292, columns: 3 });

  // Less than a step further, and a redraw that changes nothing: no report.
  grid.getBoundingClientRect = () => ({ top: -510, bottom: 0, left: 0, right: 0, width: 0, height: 0 });
  page.doc.dispatchEvent(new page.win.Event('scroll'));
  await page.patch([['setAttr', [], 'class', 'x']], 2);
  await new Promise((r) => page.win.setTimeout(r, 300));
  assert.equal(viewports().length, 2);

  // Two columns after a redraw: reported.
  const columns = page.next((m) => m.type === 'viewport');
  await page.patch([['setAttr', [0], 'style', 'display: grid; grid-template-columns: 10px 10px']], 3);
  assert.deepEqual(await columns, { type: 'viewport', name: 'library-grid', start: 456, end: 1292, columns: 2 });
  page.close();
});

test('a patch that does not fit asks for a whole frame', async () => {
  const page = openPage();
  await page.frame('<div><span>a</span></div>');
  for (const ops of [
    [['remove', [7]]],
    [['setText', [0], 'x']],
    [['setProp', [0], 'innerHTML', '<img src=x onerror=alert(1)>']],
    [['explode', []]],
  ]) {
    const answer = await page.patch(ops, 2);
    assert.equal(answer.type, 'resync', JSON.stringify(ops));
  }
  assert.equal(page.doc.querySelector('#root').innerHTML, '<div><span>a</span></div>');
  page.close();
});

test('the field being typed in keeps its value; other fields follow the patch', async () => {
  const page = openPage();
  await page.frame('<div><input type="text" value="a"><input type="text" value="b"></div>');
  const [typing, other] = page.doc.querySelectorAll('input');
  typing.focus();
  typing.value = 'abc';
  await page.patch([
    ['setProp', [0], 'value', 'ab'],
    ['setProp', [1], 'value', 'b2'],
  ], 2);
  assert.equal(typing.value, 'abc');
  assert.equal(other.value, 'b2');
  typing.blur();
  await page.patch([['setProp', [0], 'value', '']], 3);
  assert.equal(typing.value, '');
  page.close();
});

test('controls report clicks, edits, changes, Enter and backdrop presses', async () => {
  const page = openPage();
  await page.frame(`<div>
    <button id="b" data-kl-click="select-tool" data-kl-args='{"id":"a/b"}'><span id="inner">x</span></button>
    <button id="off" disabled data-kl-click="never">off</button>
    <input id="q" type="search" data-kl-input="search" data-kl-enter="submit-search">
    <label><input id="c" type="checkbox" data-kl-change="remember"></label>
    <div id="backdrop" data-kl-backdrop="close-dialog"><div id="dialog"><p id="inside">text</p></div></div>
  </div>`);
  const { doc, win } = page;
  doc.getElementById('inner').click();
  doc.getElementById('off').click();
  const q = doc.getElementById('q');
  q.value = 'ocr';
  q.dispatchEvent(new win.Event('input', { bubbles: true }));
  const enter = new win.KeyboardEvent('keydown', { key: 'Enter', bubbles: true, cancelable: true });
  q.dispatchEvent(enter);
  doc.getElementById('c').click();
  const press = (id) =>
    doc.getElementById(id).dispatchEvent(new win.MouseEvent('mousedown', { bubbles: true }));
  press('inside');
  press('dialog');
  press('backdrop');

  assert.deepEqual(page.events(), [
    { type: 'event', kind: 'click', action: 'select-tool', args: { id: 'a/b' } },
    { type: 'event', kind: 'input', action: 'search', args: null, value: 'ocr' },
    { type: 'event', kind: 'enter', action: 'submit-search', args: null, value: 'ocr' },
    { type: 'event', kind: 'change', action: 'remember', args: null, value: 'on', checked: true },
    { type: 'event', kind: 'backdrop', action: 'close-dialog', args: null },
  ]);
  assert.ok(enter.defaultPrevented);
  page.close();
});

test('an open pop-up is dismissed by a press outside it or by Escape', async () => {
  const page = openPage();
  await page.frame(`<div><div id="menu" data-kl-dismiss="close-menu"><button id="opt">o</button></div>
    <p id="away">away</p></div>`);
  const { doc, win } = page;
  doc.getElementById('opt').dispatchEvent(new win.MouseEvent('mousedown', { bubbles: true }));
  assert.equal(page.events().length, 0);
  doc.getElementById('away').dispatchEvent(new win.MouseEvent('mousedown', { bubbles: true }));
  doc.body.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.deepEqual(page.events().map((e) => [e.kind, e.action]), [
    ['dismiss', 'close-menu'],
    ['dismiss', 'close-menu'],
  ]);
  page.close();
});

// The limits the hub puts on a draft's images.
const LIMITS = 'data-kl-accept="image/png,image/jpeg,image/webp,image/gif" data-kl-max-bytes="5242880" data-kl-max-files="3"';

// A File of `size` bytes without allocating them (FileReader reads the short content).
function fileOf(win, name, type, size, content = 'abc') {
  const file = new win.File([content], name, { type });
  if (size !== undefined) Object.defineProperty(file, 'size', { value: size });
  return file;
}

// Records which files the page reads.
function watchReads(win) {
  const read = [];
  const original = win.FileReader.prototype.readAsArrayBuffer;
  win.FileReader.prototype.readAsArrayBuffer = function (file) {
    read.push(file.name);
    return original.call(this, file);
  };
  return read;
}

function pasteEvent(win, items, files = []) {
  const paste = new win.Event('paste', { bubbles: true, cancelable: true });
  Object.defineProperty(paste, 'clipboardData', { value: { items, files } });
  return paste;
}

const fileItem = (file) => ({ kind: 'file', type: file.type, getAsFile: () => file });
const textItem = (type = 'text/plain') => ({ kind: 'string', type, getAsFile: () => null });

test('a dialog that opens takes the focus, keeps it, and Escape closes it after any pop-up', async () => {
  const page = openPage();
  await page.frame('<div><button id="opener">open</button></div>');
  const { doc, win } = page;
  doc.getElementById('opener').focus();
  await page.patch([['insert', [], 1, {
    t: 'div', a: [['id', 'backdrop'], ['data-kl-backdrop', 'close-dialog']], c: [{
      t: 'section', a: [['id', 'dialog'], ['role', 'dialog'], ['aria-modal', 'true'], ['tabindex', '-1']], c: [
        { t: 'label', a: [['data-kl-autofocus', '']], c: [{ t: 'span', c: ['邮箱'] }, { t: 'input', a: [['id', 'email'], ['type', 'email']] }] },
        { t: 'button', a: [['id', 'inside']], c: ['x'] },
      ],
    }],
  }]], 2);
  assert.equal(doc.activeElement.id, 'email');
  // Focus that leaves the dialog comes back into it.
  doc.getElementById('opener').focus();
  assert.ok(doc.getElementById('dialog').contains(doc.activeElement));

  const escape = () => doc.activeElement.dispatchEvent(new win.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  escape();
  assert.deepEqual(page.events().map((e) => [e.kind, e.action]), [['backdrop', 'close-dialog']]);
  // With a pop-up open inside the dialog, Escape closes the pop-up only.
  await page.patch([['insert', [1, 0], 1, { t: 'div', a: [['data-kl-dismiss', 'close-menu']] }]], 3);
  escape();
  assert.deepEqual(page.events().slice(1).map((e) => [e.kind, e.action]), [['dismiss', 'close-menu']]);

  // The dialog closes: the focus goes back to where it was.
  await page.patch([['remove', [1]]], 4);
  assert.equal(doc.activeElement.id, 'opener');
  page.close();
});

test('a paste with images adds them; any other paste, also a file with its path, pastes as usual', async () => {
  const page = openPage();
  await page.frame(`<div><textarea id="t" data-kl-paste="paste-images" data-kl-args='{"target":"ticket"}' ${LIMITS}></textarea></div>`);
  const { doc, win } = page;
  const read = watchReads(win);
  const field = doc.getElementById('t');

  const cases = [
    // [what, clipboard items, clipboard files, taken as images]
    ['text', [textItem()], [], false],
    ['a copied document with its path as text', [textItem(), textItem('text/uri-list'),
      fileItem(fileOf(win, 'report.pdf', 'application/pdf'))], [], false],
    ['a file of unknown type with its path', [textItem(), fileItem(fileOf(win, 'notes', ''))], [], false],
    ['files only in the file list, none an image', [], [fileOf(win, 'a.txt', 'text/plain')], false],
  ];
  for (const [what, items, files, taken] of cases) {
    const paste = pasteEvent(win, items, files);
    field.dispatchEvent(paste);
    assert.equal(paste.defaultPrevented, taken, what);
  }
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(page.events(), [], 'nothing is reported for a paste that is not of images');

  // A screenshot together with text: the image is taken and the text is not inserted.
  const reported = page.next((m) => m.type === 'event' && m.kind === 'files');
  const shot = pasteEvent(win, [textItem(), fileItem(fileOf(win, 'image.png', 'image/png'))]);
  field.dispatchEvent(shot);
  assert.ok(shot.defaultPrevented);
  assert.deepEqual(await reported, {
    type: 'event',
    kind: 'files',
    action: 'paste-images',
    args: { target: 'ticket' },
    files: [{ name: 'image.png', type: 'image/png', size: 3, data: 'YWJj' }],
  });

  // A bitmap and a huge image are reported without being read: the hub refuses them.
  const refused = page.next((m) => m.type === 'event' && m.kind === 'files');
  const odd = pasteEvent(win, [fileItem(fileOf(win, '', 'image/bmp')),
    fileItem(fileOf(win, 'big.png', 'image/png', 5242881))]);
  field.dispatchEvent(odd);
  assert.ok(odd.defaultPrevented);
  assert.deepEqual((await refused).files, [
    { name: '', type: 'image/bmp', size: 3 },
    { name: 'big.png', type: 'image/png', size: 5242881 },
  ]);
  assert.deepEqual(read, ['image.png']);
  page.close();
});

test('a file picker opens its chooser and reads only the files its limits allow', async () => {
  const page = openPage();
  await page.frame(`<div>
    <span class="kl-file-picker"><button id="pick" data-kl-pick>add</button>
      <input id="chooser" type="file" hidden multiple data-kl-files="add-images" data-kl-args='{"target":"reply"}' ${LIMITS}></span>
    <span class="kl-file-picker"><button id="pick-off" disabled data-kl-pick>off</button>
      <input id="chooser-off" type="file" hidden disabled data-kl-files="never"></span></div>`);
  const { doc, win } = page;
  const read = watchReads(win);
  // Catch the chooser instead of showing a dialog.
  const opened = [];
  win.HTMLInputElement.prototype.click = function () {
    opened.push(this.id);
  };
  doc.getElementById('pick-off').click();
  doc.getElementById('pick').click();
  assert.deepEqual(opened, ['chooser'], 'a disabled picker opens nothing');

  const chooser = doc.getElementById('chooser');
  const chosen = page.next((m) => m.type === 'event' && m.action === 'add-images');
  Object.defineProperty(chooser, 'files', {
    configurable: true,
    value: [
      fileOf(win, 'huge.PNG', '', 2 * 1024 ** 3), // picked by mistake: never read
      fileOf(win, 'a.gif', 'image/gif', undefined, '\u0000\u00ff'),
      fileOf(win, 'notes.txt', 'text/plain'),
      fileOf(win, 'exact.jpg', 'application/octet-stream', 5242880),
      fileOf(win, 'b.webp', 'image/webp'),
      fileOf(win, 'fourth.png', 'image/png'), // past three that pass: left for the hub to refuse
    ],
  });
  chooser.dispatchEvent(new win.Event('change', { bubbles: true }));
  const message = await chosen;
  assert.deepEqual(message.args, { target: 'reply' });
  assert.deepEqual(message.files.map(({ name, type, size, data }) => [name, type, size, data !== undefined]), [
    ['huge.PNG', 'image/png', 2 * 1024 ** 3, false],
    ['a.gif', 'image/gif', 3, true],
    ['notes.txt', 'text/plain', 3, false],
    ['exact.jpg', 'image/jpeg', 5242880, true],
    ['b.webp', 'image/webp', 3, true],
    ['fourth.png', 'image/png', 3, false],
  ]);
  assert.equal(message.files[1].data, 'AMO/');
  assert.deepEqual(read, ['a.gif', 'exact.jpg', 'b.webp']);
  page.close();
});

test('the keyboard guard syncs on F5 and swallows browser shortcuts everywhere', async () => {
  const page = openPage();
  await page.frame('<div><input id="q" type="search"><p id="p">x</p></div>');
  const { doc, win } = page;
  let reachedField = 0;
  doc.getElementById('q').addEventListener('keydown', () => reachedField++);
  const cases = [
    // [target, key options, swallowed, syncs]
    ['p', { key: 'F5' }, true, true],
    ['q', { key: 'F5' }, true, true],
    ['q', { key: 'F5', repeat: true }, true, false],
    ['q', { key: 'r', ctrlKey: true }, true, false],
    ['p', { key: 'R', ctrlKey: true, shiftKey: true }, true, false],
    ['p', { key: 'u', metaKey: true }, true, false],
    ['p', { key: '+', ctrlKey: true }, true, false],
    ['p', { key: '=', ctrlKey: true }, true, false],
    ['p', { key: '-', ctrlKey: true }, true, false],
    ['p', { key: '_', ctrlKey: true, shiftKey: true }, true, false],
    ['q', { key: '0', ctrlKey: true }, true, false],
    ['q', { key: 'F12' }, true, false],
    ['p', { key: 'I', ctrlKey: true, shiftKey: true }, true, false],
    ['p', { key: 'j', metaKey: true, shiftKey: true }, true, false],
    ['p', { key: 'C', ctrlKey: true, shiftKey: true }, true, false],
    // Left to the page and its controls.
    ['q', { key: 'c', ctrlKey: true }, false, false],
    ['q', { key: 'a', ctrlKey: true }, false, false],
    ['q', { key: 'r' }, false, false],
    ['q', { key: 'I', shiftKey: true }, false, false],
    ['p', { key: 'K', ctrlKey: true, shiftKey: true }, false, false],
    ['p', { key: 'F11' }, false, false],
  ];
  for (const [target, options, swallowed, syncs] of cases) {
    const syncsBefore = page.sent.filter((m) => m.type === 'shortcut').length;
    const fieldBefore = reachedField;
    const event = new win.KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...options });
    doc.getElementById(target).dispatchEvent(event);
    const label = `${JSON.stringify(options)} on ${target}`;
    assert.equal(event.defaultPrevented, swallowed, label);
    const syncsAfter = page.sent.filter((m) => m.type === 'shortcut').length;
    assert.equal(syncsAfter - syncsBefore, syncs ? 1 : 0, label);
    if (target === 'q') {
      assert.equal(reachedField - fieldBefore, swallowed ? 0 : 1, `${label}: reaches the field`);
    }
  }
  assert.deepEqual(page.sent.find((m) => m.type === 'shortcut'), { type: 'shortcut', name: 'sync' });

  // Once the interface closes the guard is gone.
  win.kitelaneShim.dispose();
  const after = new win.KeyboardEvent('keydown', { key: 'F5', bubbles: true, cancelable: true });
  doc.getElementById('p').dispatchEvent(after);
  assert.equal(after.defaultPrevented, false);
  page.close();
});

test('context menus open only inside editable controls', async () => {
  const page = openPage();
  await page.frame(`<div>
    <input id="text" type="text"><input id="search" type="search"><input id="email" type="email">
    <input id="number" type="number"><input id="password" type="password"><input id="tel" type="tel">
    <input id="url" type="url"><input id="untyped">
    <input id="disabled" type="text" disabled><input id="readonly" type="text" readonly>
    <input id="checkbox" type="checkbox"><input id="date" type="date">
    <textarea id="area"></textarea><textarea id="area-readonly" readonly></textarea>
    <textarea id="area-disabled" disabled></textarea>
    <select id="select"><option id="option">o</option></select><select id="select-disabled" disabled></select>
    <div id="editable" contenteditable="true"><span id="editable-child">x</span>
      <span id="not-editable" contenteditable="false">y</span></div>
    <button id="button">b</button><p id="plain">p</p>
  </div>`);
  const { doc, win } = page;
  const allowed = ['text', 'search', 'email', 'number', 'password', 'tel', 'url', 'untyped', 'area',
    'select', 'option', 'editable', 'editable-child'];
  const refused = ['disabled', 'readonly', 'checkbox', 'date', 'area-readonly', 'area-disabled',
    'select-disabled', 'not-editable', 'button', 'plain'];
  for (const id of [...allowed, ...refused]) {
    const event = new win.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
    doc.getElementById(id).dispatchEvent(event);
    assert.equal(event.defaultPrevented, refused.includes(id), id);
  }
  const onEmptySpace = new win.MouseEvent('contextmenu', { bubbles: true, cancelable: true });
  doc.body.dispatchEvent(onEmptySpace);
  assert.ok(onEmptySpace.defaultPrevented);
  page.close();
});

test('routes follow the location fragment both ways', async () => {
  const page = openPage(undefined, '');
  const { win } = page;
  const historyBefore = win.history.length;
  page.deliver({ type: 'location', fragment: '/home', replace: true });
  assert.equal(win.location.hash, '#/home');
  assert.equal(win.history.length, historyBefore, 'replacing adds no history entry');

  const routed = page.next((m) => m.type === 'route');
  page.deliver({ type: 'location', fragment: '/tools/a%2Fb', replace: false });
  assert.deepEqual(await routed, { type: 'route', fragment: '/tools/a%2Fb' });
  assert.equal(win.history.length, historyBefore + 1);

  // The fragment already shown: nothing changes and nothing is reported.
  const routesBefore = page.sent.filter((m) => m.type === 'route').length;
  page.deliver({ type: 'location', fragment: '/tools/a%2Fb', replace: false });
  assert.equal(win.history.length, historyBefore + 1);
  const typed = page.next((m) => m.type === 'route');
  win.location.hash = '#library';
  assert.deepEqual(await typed, { type: 'route', fragment: 'library' });
  assert.equal(page.sent.filter((m) => m.type === 'route').length, routesBefore + 1);
  page.close();
});
