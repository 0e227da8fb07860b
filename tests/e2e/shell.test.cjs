// The shell in the real hub window, driven over WebDriver: the start in zh-CN, navigation
// through the dock and the location fragment, the language switch across a restart, F5 and
// the swallowed shortcuts, the layout at each width class, and the page script's half of the
// diff property test in the real web view.
//
// Screenshots for review go to <artifacts>/widths/; a failing test leaves its screenshot and
// the hub's stderr in <artifacts>/failures/<test name>/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync, spawn } = require('node:child_process');

const { descendants, processTable } = require('./support/processes.cjs');
const { ARTIFACTS, Key, makeFolders, readStateDocument, removeFolders, sharedDevserver, waitFor, withHub } = require('./support/hub.cjs');

// Sends a window the close request of a window manager's close button (kl_close_window).
const CLOSE_WINDOW = process.env.KL_CLOSE_WINDOW;

const DOCK_ZH = ['首页', '工具库', '下载管理', '用户反馈', '设置中心'];
const DOCK_EN = ['Home', 'Library', 'Downloads', 'Feedback', 'Settings'];

const devserver = sharedDevserver(test);

// What the page shows of the shell, read in one round trip.
function shellFacts(hub) {
  return hub.script(`
    const text = (node) => (node ? node.textContent.trim() : null);
    return {
      lang: document.documentElement.lang,
      theme: document.documentElement.getAttribute('data-theme'),
      hash: location.hash,
      history: history.length,
      bootScreen: !!document.querySelector('.boot-screen'),
      dock: [...document.querySelectorAll('.mini-dock .kl-dock-item')].map((b) => b.getAttribute('aria-label')),
      active: [...document.querySelectorAll('.kl-dock-item.is-active')].map((b) => b.getAttribute('aria-label')),
      title: text(document.querySelector('.workspace-main .page-heading h2')),
      emptyTitle: text(document.querySelector('.workspace-main .kl-empty-state h3')),
      inspector: text(document.querySelector('.kl-inspector-panel h2')),
      hasInspector: !!document.querySelector('.workspace-panel.has-inspector'),
      tiles: document.querySelectorAll('.library-view .kl-tool-tile').length,
    };`);
}

function syncEntries(doc) {
  const logs = (doc && doc.runtime && doc.runtime.auditLogs) || [];
  return logs.filter((entry) => entry.metadata && entry.metadata.manifestCount !== undefined).length;
}

// Waits until the catalogue from the launch sync is in the library's grid (the home view
// shows tiles of its own).
async function waitForCatalogue(hub) {
  await hub.find('.kl-dock-item[aria-label="工具库"], .kl-dock-item[aria-label="Library"]').click();
  await hub.waitUntil(async () => (await shellFacts(hub)).tiles === 3, 'the synced catalogue');
}

test('the shell replaces the boot screen in zh-CN at #/home', async (t) => {
  await withHub(t, devserver, async (hub) => {
    await hub.waitUntil(async () => (await shellFacts(hub)).hash === '#/home', 'the home fragment');
    const facts = await shellFacts(hub);
    assert.equal(facts.lang, 'zh-CN');
    assert.equal(facts.theme, 'light');
    assert.equal(facts.bootScreen, false);
    assert.deepEqual(facts.dock, DOCK_ZH);
    assert.deepEqual(facts.active, ['首页']);
    assert.equal(facts.title, '今日工作台');
    // The empty fragment was replaced in place: still the window's one history entry.
    assert.equal(facts.history, 1);
    assert.equal(await hub.script("return document.querySelector('.top-strip h1').textContent;"), 'Kitelane');
    assert.equal(await hub.find('#command-search-input').getAttribute('placeholder'), '搜索工具、权限或状态');
  });
});

// The libraries of an OpenGL driver mapped into process `pid`.
function openGlDriverLibraries(pid) {
  const maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8');
  return [...new Set(maps.split('\n').map((line) => line.split(/\s+/)[5] || '').filter((file) => /_dri\.so$|\/libLLVM[-.]|\/libEGL_mesa\./.test(file)))];
}

test("the window's process leaves the OpenGL driver to the web process", async (t) => {
  await withHub(t, devserver, async (hub) => {
    await hub.waitForShell();
    const pid = hub.hubPid();
    assert.deepEqual(openGlDriverLibraries(pid), [], 'the window draws the frames without OpenGL');
    // The variable that hid the driver was put back before the web process started: it draws
    // with the driver, and the programs the hub opens inherit the environment as it was.
    const webProcess = descendants(processTable(), pid).find((p) => p.command.startsWith('WebKitWebProces'));
    assert.ok(webProcess, 'the web process runs');
    assert.notDeepEqual(openGlDriverLibraries(webProcess.pid), []);
    const environment = fs.readFileSync(`/proc/${webProcess.pid}/environ`, 'utf8').split('\0');
    assert.equal(environment.find((entry) => entry.startsWith('__EGL_VENDOR_LIBRARY_DIRS=')), process.env.__EGL_VENDOR_LIBRARY_DIRS === undefined ? undefined : `__EGL_VENDOR_LIBRARY_DIRS=${process.env.__EGL_VENDOR_LIBRARY_DIRS}`);
  });
});

test('the dock and the location fragment choose the view', async (t) => {
  await withHub(t, devserver, async (hub) => {
    await waitForCatalogue(hub);
    const steps = [
      ['下载管理', '#/downloads', '下载队列'],
      ['用户反馈', '#/feedback', '问题与建议'],
      ['设置中心', '#/settings', '偏好设置'],
      ['首页', '#/home', '今日工作台'],
      ['工具库', '#/library', '工具库'],
    ];
    for (const [label, hash, title] of steps) {
      await hub.find(`.kl-dock-item[aria-label="${label}"]`).click();
      await hub.waitUntil(async () => {
        const facts = await shellFacts(hub);
        return facts.hash === hash && facts.title === title && facts.active.join() === label;
      }, `the ${hash} view`);
    }
    // Pressing the item of the view shown adds no history entry. A stray entry would come
    // with a location message after a page → host → page round trip, so the check waits for
    // the next navigation, whose location message comes after it, and then counts one entry.
    const before = (await shellFacts(hub)).history;
    await hub.find('.kl-dock-item[aria-label="工具库"]').click();
    await hub.find('.kl-dock-item[aria-label="设置中心"]').click();
    await hub.waitUntil(async () => (await shellFacts(hub)).hash === '#/settings', 'the settings view');
    assert.equal((await shellFacts(hub)).history, before + 1, 'only the settings entry was added');
    await hub.driver.navigate().back();
    await hub.waitUntil(async () => (await shellFacts(hub)).title === '工具库', 'back to the library');

    // History navigation moves between views.
    await hub.driver.navigate().back();
    await hub.waitUntil(async () => (await shellFacts(hub)).title === '今日工作台', 'back to home');
    await hub.driver.navigate().forward();
    await hub.waitUntil(async () => (await shellFacts(hub)).title === '工具库', 'forward to the library');

    // Fragments typed by hand.
    const fragments = [
      ['#/tools/not-there', (f) => f.emptyTitle === '未选择工具' && !f.hasInspector && f.active.join() === '工具库'],
      ['#/tools/screenshot-ocr', (f) => f.title === '截图识字' && f.inspector === '截图识字' && f.active.join() === '工具库'],
      ['#/Home', (f) => f.title === '今日工作台' && f.active.join() === '首页'],
      ['#library', (f) => f.title === '工具库' && f.active.join() === '工具库'],
      ['#/tools/', (f) => f.title === '今日工作台'],
      ['#/tools/%E0%A4%A', (f) => f.title === '今日工作台'],
      ['#/nothing', (f) => f.title === '今日工作台'],
    ];
    for (const [fragment, shows] of fragments) {
      await hub.script('location.hash = arguments[0];', fragment);
      await hub.waitUntil(async () => shows(await shellFacts(hub)), `the view of ${fragment}`);
    }
    // The hub still answers after the undecodable id.
    await hub.find('.kl-dock-item[aria-label="设置中心"]').click();
    await hub.waitUntil(async () => (await shellFacts(hub)).title === '偏好设置', 'the settings view');
    // The selection made by the detail route stays across routes.
    assert.equal((await shellFacts(hub)).inspector, '截图识字');
  });
});

test('the language switch changes every text and survives a restart', async (t) => {
  const folders = makeFolders('language');
  t.after(() => removeFolders(folders));
  await withHub(
    t,
    devserver,
    async (hub) => {
      await hub.find('.language-switch .language-button:nth-child(2)').click();
      await hub.waitUntil(async () => {
        const facts = await shellFacts(hub);
        return facts.lang === 'en-US' && facts.dock.join() === DOCK_EN.join();
      }, 'the English texts');
      assert.equal(await hub.find('.language-button.is-active').getText(), 'EN');
      await waitFor(() => {
        const doc = hub.stateDocument();
        return doc && doc.settings.locale === 'en-US';
      }, 'the language in the state document');
    },
    folders,
  );
  await withHub(
    t,
    devserver,
    async (hub) => {
      await hub.waitUntil(async () => (await shellFacts(hub)).dock.join() === DOCK_EN.join(), 'English after the restart');
      const facts = await shellFacts(hub);
      assert.equal(facts.lang, 'en-US');
      assert.equal(facts.title, 'Today');
    },
    folders,
  );
});

// Starts kl_close_window for the hub's window and resolves once it is ready; calling the
// answer sends the window manager's close request at once and resolves when it has gone out.
async function armCloseRequest(pid) {
  const child = spawn(CLOSE_WINDOW, ['--when-told', String(pid)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.once('data', resolve);
    exited.then((code) => reject(new Error(`kl_close_window ended early (${code})`)));
  });
  return async () => {
    child.stdin.end('close\n');
    assert.equal(await exited, 0, 'kl_close_window sent no close request');
  };
}

// The language chosen just before the window manager closes the window is there at the next
// start. The stored English is switched to 中文, which is saved at once, and back to English,
// whose save then waits for the save interval; the close request comes meanwhile, so only the
// save at closing keeps English. A round in which English was nonetheless saved before the
// close (on a very slow machine) did not test that save and is run again.
test('the last change is saved when the window is closed at once', async (t) => {
  const folders = makeFolders('close-at-once');
  t.after(() => removeFolders(folders));
  fs.mkdirSync(path.dirname(folders.stateDocument), { recursive: true });
  fs.writeFileSync(
    folders.stateDocument,
    JSON.stringify({ authorization: { apiMode: 'remote', auth: {} }, runtime: {}, settings: { locale: 'en-US' }, version: 1 }),
  );
  const locale = () => {
    const doc = readStateDocument(folders);
    return doc && doc.settings.locale;
  };
  const savedAt = () => fs.statSync(folders.stateDocument).mtimeMs;

  let closedWhileWaiting = false;
  for (let round = 1; round <= 3 && !closedWhileWaiting; round += 1) {
    let chineseSavedAt = null;
    await withHub(
      t,
      devserver,
      async (hub) => {
        await hub.waitUntil(async () => (await shellFacts(hub)).lang === 'en-US', 'the stored English');
        // The launch sync has been saved, and the last save is longer ago than the save
        // interval, so 中文 is written at once.
        await waitFor(() => syncEntries(hub.stateDocument()) >= round, 'the launch sync in the state document');
        await waitFor(() => Date.now() - savedAt() > 300, 'the save interval after the last save');
        const sendClose = await armCloseRequest(hub.hubPid());
        // The page waits for the hub's frame in 中文 (sent after 中文 was saved), not for it to
        // be drawn, and answers right after the press on English: the hub takes that press
        // before the answer, which comes the same way.
        await hub.run(`
          const button = (n) => document.querySelector('.language-switch .language-button:nth-child(' + n + ')');
          const chineseSent = new Promise((resolve) => {
            const listen = (event) => {
              const message = JSON.parse(event.detail);
              if (message.document && message.document.lang === 'zh-CN') {
                document.removeEventListener('kitelane:receive', listen);
                resolve();
              }
            };
            document.addEventListener('kitelane:receive', listen);
          });
          button(1).click();
          await chineseSent;
          button(2).click();`);
        if (locale() === 'zh-CN') chineseSavedAt = savedAt();
        await sendClose();
      },
      folders,
    );
    assert.equal(locale(), 'en-US', 'English in the state document after closing');
    // The save interval had not passed since 中文 was written, so English was written at closing.
    closedWhileWaiting = chineseSavedAt !== null && savedAt() - chineseSavedAt < 230;
  }
  if (!closedWhileWaiting) t.diagnostic('English was saved before each close request came; the save at closing went untested');

  await withHub(
    t,
    devserver,
    async (hub) => {
      await hub.waitUntil(async () => (await shellFacts(hub)).dock.join() === DOCK_EN.join(), 'English after the restart');
      assert.equal((await shellFacts(hub)).lang, 'en-US');
    },
    folders,
  );
});

test('F5 in the command search syncs; Ctrl+R, Ctrl+0 and F12 do nothing', async (t) => {
  await withHub(t, devserver, async (hub) => {
    // The sync at launch first.
    await waitFor(() => syncEntries(hub.stateDocument()) === 1, 'the launch sync in the state document');
    // Keys that reach the page's own listeners; the guard swallows the others before them.
    await hub.script(`
      window.__klMarker = 'still the same page';
      window.__klKeys = [];
      window.addEventListener('keydown', (e) => window.__klKeys.push(e.key), true);`);
    const search = hub.find('#command-search-input');
    await search.click();
    await search.sendKeys('ocr', Key.F5);
    await waitFor(() => syncEntries(hub.stateDocument()) === 2, 'the F5 sync in the state document');

    let page = await hub.script('return { keys: window.__klKeys, value: document.activeElement.value };');
    assert.equal(page.value, 'ocr');
    assert.deepEqual(page.keys, ['o', 'c', 'r'], 'F5 never reaches the page');

    await hub.script('window.__klKeys = [];');
    await hub.driver.actions().keyDown(Key.CONTROL).sendKeys('r').keyUp(Key.CONTROL).perform();
    await hub.driver.actions().keyDown(Key.CONTROL).sendKeys('0').keyUp(Key.CONTROL).perform();
    await search.sendKeys(Key.F12, 'x');
    await hub.settle();
    page = await hub.script('return { marker: window.__klMarker, keys: window.__klKeys, value: document.activeElement.value };');
    assert.equal(page.marker, 'still the same page');
    assert.equal(page.value, 'ocrx');
    assert.deepEqual(page.keys.filter((key) => key !== 'Control'), ['x'], 'the shortcuts are swallowed');

    // The sync button does the same as F5. Its sync starts after any sync a swallowed
    // shortcut could have started, so once its entry is in the saved document a stray one
    // would be there too: nothing but F5 and the button synced.
    await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
    await waitFor(() => syncEntries(hub.stateDocument()) >= 3, 'the button sync in the state document');
    assert.equal(syncEntries(hub.stateDocument()), 3, 'no shortcut but F5 started a sync');
  });
});

test('the layout at each width class', async (t) => {
  await withHub(t, devserver, async (hub) => {
    await waitForCatalogue(hub);
    await hub.find('.library-view .kl-tool-tile').click();
    await hub.waitUntil(async () => (await shellFacts(hub)).hasInspector, 'the inspector');
    const widths = [1120, 1081, 1080, 960, 760, 560];
    for (const width of widths) {
      await hub.driver.manage().window().setRect({ width, height: 720 });
      await hub.waitUntil(async () => (await hub.script('return window.innerWidth;')) === width, `a ${width}px window`);
      await hub.settle();
      const layout = await hub.script(`
        const box = (css) => { const n = document.querySelector(css); return n ? n.getBoundingClientRect().toJSON() : null; };
        const shown = (css) => { const n = document.querySelector(css); return !!n && getComputedStyle(n).display !== 'none'; };
        return {
          dock: box('.mini-dock').width,
          label: box('.kl-dock-label').width,
          search: shown('.command-search'),
          sync: shown('.sync-button'),
          main: box('.workspace-main'),
          inspector: box('.kl-inspector-panel'),
          pageScroll: document.scrollingElement.scrollHeight > window.innerHeight,
        };`);
      if (width >= 560) await hub.screenshot(path.join(ARTIFACTS, 'widths', `shell-${width}.png`));
      const wide = width > 1080;
      assert.equal(layout.dock, wide ? 232 : 76, `dock at ${width}`);
      assert.equal(layout.label > 1, wide, `dock labels at ${width}`);
      assert.equal(layout.search, width > 760, `command search at ${width}`);
      assert.equal(layout.sync, width > 760, `sync button at ${width}`);
      if (width > 960) {
        assert.ok(layout.inspector.left >= layout.main.right, `inspector beside the view at ${width}`);
      } else {
        assert.ok(layout.inspector.top >= layout.main.bottom, `inspector below the view at ${width}`);
      }
      assert.equal(layout.pageScroll, false, `the page itself never scrolls (${width})`);
    }
  });
});

test("the page script's patches rebuild random trees in the real web view", async (t) => {
  const cases = JSON.parse(
    execFileSync(process.env.KL_RENDER_CASES, ['150', '23'], { maxBuffer: 64 << 20 }).toString(),
  ).cases;
  const source = fs.readFileSync(path.join(__dirname, '..', 'ui', 'shim', 'patch-property.js'), 'utf8');
  await withHub(t, devserver, async (hub) => {
    await hub.script(source);
    const failures = await hub.run('return await window.kitelaneTests.runPatchCases(window, arguments[0]);', cases);
    assert.deepEqual(failures, [], JSON.stringify(failures).slice(0, 2000));
  });
});
