// A tool's whole life in the real hub window against kitelane-devserver, as a user who has
// never seen the hub would go through it: the launch sync fills the library; search in both
// languages, the filters, a tool's details; install while watching the progress in the
// downloads view and the queue strip; open it (its window shows the arguments it got); find it
// under recent tools; a sync offers a new version and the update installs it; language and
// theme; and after closing and starting the hub again everything is still there, also after
// the uninstall.
//
// The catalogue offers screenshot-ocr at 1.1.0 with a slow package on its first answer only
// (offer-version with times=1), so the first install can be watched and every later sync
// offers 1.2.0.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { installedTool, makeFolders, removeFolders, runSession, sharedDevserver, waitFor } = require('./support/hub.cjs');
const views = require('./support/views.cjs');

const FAULTS = 'offer-version=screenshot-ocr~1.1.0,package-faults=screenshot-ocr~slow-body=8000,times=1,tag=life';

const devserver = sharedDevserver(test, FAULTS);

const keys = (facts) => facts.tiles.filter((tile) => !tile.recent).map((tile) => tile.key);
const { toneOf } = views;
const toolFolder = (folders) => installedTool(folders, 'screenshot-ocr');

const session = (t, name, folders, steps) => runSession(t, name, devserver, folders, steps);

// Waits until the tool window of the demo program shows, checks what it was started with, and
// closes it again. The demo writes its report once its window is mapped.
async function expectToolWindow(hub, version) {
  const report = await waitFor(() => views.readToolReport(hub.folders), 'the tool report', 20000);
  assert.equal(report.tool, 'screenshot-ocr');
  assert.equal(report.version, version);
  assert.deepEqual(report.args, ['--from-hub']);
  assert.equal(
    report.executable,
    path.join(toolFolder(hub.folders), 'current', 'screenshot-ocr.exe'),
  );
  const windows = await waitFor(
    () => {
      const found = views.visibleWindows(`^Screenshot OCR ${version.replace(/\./g, '\\.')} \\(demo\\)$`);
      return found.length > 0 && found;
    },
    'the tool window on screen',
  );
  for (const window of windows) process.kill(window.pid, 'SIGTERM');
  fs.rmSync(hub.folders.toolReport, { force: true });
}

test('a tool from the first sync to the uninstall, across restarts', async (t) => {
  const folders = makeFolders('tool-life');
  t.after(() => removeFolders(folders));

  await session(t, 'first-start', folders, [
    [
      'the launch sync fills the library and the home cards',
      async (hub) => {
        const facts = await views.waitForCatalogue(hub, 3);
        assert.deepEqual(keys(facts), ['screenshot-ocr', 'batch-rename', 'receipt-parser']);
        assert.equal(facts.counter, '3 个工具');
        const home = await views.goTo(hub, 'home');
        assert.match(home.homeCards[0], /已安装\s*0/);
        assert.match(home.homeCards[1], /工具总数\s*3/);
        assert.deepEqual(home.emptyTitles, ['暂无最近使用']);
      },
    ],
    [
      'search finds tools by the words shown in each language',
      async (hub) => {
        await views.goTo(hub, 'library');
        const cases = [
          ['截图', ['screenshot-ocr']],
          ['票据', ['receipt-parser']],
          ['目录读取', ['batch-rename']], // a permission's label
          ['字段提取', ['receipt-parser']], // an AI capability's label
          ['文字识别', ['screenshot-ocr', 'receipt-parser']], // one both tools have
          ['  KITELANE labs ', ['screenshot-ocr', 'batch-rename', 'receipt-parser']],
          ['ocr', []], // the English name is not shown in zh-CN
          ['no such tool', []],
        ];
        for (const [query, expected] of cases) {
          await views.searchLibrary(hub, query);
          const facts = await views.waitForLibraryTools(hub, expected, `the results for "${query}"`);
          assert.equal(facts.counter, `${expected.length} 个工具`, query);
          if (expected.length === 0) assert.deepEqual(facts.emptyTitles, ['没有匹配的工具']);
        }
        // The command search in the top strip is the same search text.
        await views.searchLibrary(hub, '');
        await views.waitForLibraryTools(hub, ['screenshot-ocr', 'batch-rename', 'receipt-parser'], 'all tools');
        const command = await hub.find('#command-search-input');
        await views.typeInto(hub, command, '票据');
        await views.waitForLibraryTools(hub, ['receipt-parser'], 'the command search to filter');
        await views.waitForPage(hub, (f) => f.librarySearch === '票据', [], 'the library search to show the same text');
        await views.typeInto(hub, command, '');
        await views.waitForLibraryTools(hub, ['screenshot-ocr', 'batch-rename', 'receipt-parser'], 'all tools again');
        // The clear button at the end of the field empties the search.
        await views.searchLibrary(hub, '票据');
        await views.waitForLibraryTools(hub, ['receipt-parser'], 'the search before it is cleared');
        const field = await hub.find('.library-search-input');
        const width = await hub.script('return arguments[0].getBoundingClientRect().width;', field);
        await hub.driver.actions().move({ origin: field, x: Math.floor(width / 2) - 15, y: 0 }).click().perform();
        await views.waitForLibraryTools(hub, ['screenshot-ocr', 'batch-rename', 'receipt-parser'], 'the clear button to empty the search');
        await views.waitForPage(hub, (f) => f.librarySearch === '', [], 'an empty search field');

        // English: the English words.
        await hub.find('.top-strip .language-switch .language-button:nth-child(2)').click();
        await views.waitForPage(hub, (f) => f.lang === 'en-US', [], 'English');
        for (const [query, expected] of [[' OCR ', ['screenshot-ocr']], ['receipt', ['receipt-parser']], ['截图', []]]) {
          await views.searchLibrary(hub, query);
          const facts = await views.waitForLibraryTools(hub, expected, `the results for "${query}"`);
          assert.equal(facts.counter, `${expected.length} tools`, query);
        }
        await views.searchLibrary(hub, '');
        await hub.find('.top-strip .language-switch .language-button:nth-child(1)').click();
        await views.waitForPage(hub, (f) => f.lang === 'zh-CN' && f.tiles.length === 3, [], 'Chinese again');
      },
    ],
    [
      'the category and status filters',
      async (hub) => {
        const cases = [
          ['filter-row', '文件工具', ['batch-rename']],
          ['filter-row', '票据财务', ['receipt-parser']],
          ['filter-row', '全部分类', ['screenshot-ocr', 'batch-rename', 'receipt-parser']],
          ['filter-row', '可安装', ['screenshot-ocr', 'batch-rename', 'receipt-parser']],
          ['filter-row', '已安装', []],
          ['filter-row', '全部', ['screenshot-ocr', 'batch-rename', 'receipt-parser']],
        ];
        for (const [cls, label, expected] of cases) {
          await views.pressSegment(hub, cls, label);
          await views.waitForPage(hub, (f, l) => f.segments.some((s) => s.pressed.includes(l)), [label], `${label} pressed`);
          await views.waitForLibraryTools(hub, expected, `the ${label} filter`);
        }
      },
    ],
    [
      "a tool's details from its tile and the inspector",
      async (hub) => {
        const selected = await views.selectTool(hub, 'screenshot-ocr');
        assert.equal(selected.inspector.title, '截图识字');
        assert.equal(selected.inspector.metadata[0], '1.1.0');
        assert.deepEqual(selected.inspector.actions.map((a) => a.label), ['安装', '详情']);
        await views.pressInspector(hub, 1);
        const detail = await views.waitForPage(
          hub,
          (f) => f.hash === '#/tools/screenshot-ocr' && f.detail !== null,
          [],
          'the detail view',
        );
        assert.equal(detail.title, '截图识字');
        assert.deepEqual(detail.activeDock, ['工具库']);
        assert.deepEqual(detail.detail.actions.map((a) => a.label), ['安装']);
        assert.ok(!detail.detail.badges.some((b) => b.tone === 'danger'), 'no danger badge before any check');
        assert.equal(detail.detail.metadata[0], '1.1.0');
        assert.equal(detail.detail.metadata[1], '未安装');
      },
    ],
    [
      'install, watching the progress in the downloads view and the queue strip',
      async (hub) => {
        await views.pressDetailAction(hub, '安装');
        const downloading = await views.waitForPage(
          hub,
          (f) => f.hash === '#/downloads' && f.downloads.length === 1 && !f.downloads[0].idle && f.downloads[0].value > 0,
          [],
          'a moving bar in the downloads view',
        );
        assert.match(downloading.downloads[0].title, /^截图识字 · 安装$/);
        assert.match(downloading.downloads[0].status, /^\d+%$/);
        assert.match(downloading.downloads[0].description, /^下载中 · 大小 .+ · 重试 0\/2$/);
        // The detail view disables install while the task runs; the inspector's primary
        // button stays enabled and leads to the downloads.
        await views.showFragment(hub, '#/tools/screenshot-ocr');
        const busy = await views.waitForPage(hub, (f) => f.detail !== null, [], 'the detail view while downloading');
        assert.ok(busy.detail.actions.every((a) => a.disabled || !['安装', '更新'].includes(a.label)));
        assert.equal(busy.inspector.actions[0].disabled, false);
        await views.goTo(hub, 'library');
        const strip = await views.waitForPage(hub, (f) => f.queue !== null && f.queue.value > 0, [], 'the queue strip');
        assert.equal(strip.queue.title, '下载队列');
        assert.equal(strip.queue.meta, '截图识字 · 安装');
        assert.equal(strip.queue.percent, `${strip.queue.value}%`);
        const later = await views.waitForPage(
          hub,
          (f, v) => f.queue === null || f.queue.value > v,
          [strip.queue.value],
          'the queue strip to move on',
        );
        assert.ok(later.queue === null || later.queue.value > strip.queue.value);
        const installed = await views.waitForPage(
          hub,
          (f) => f.queue === null && f.tiles.some((tile) => tile.key === 'screenshot-ocr' && tile.tone === 'installed'),
          [],
          'the installed tool',
          60000,
        );
        assert.equal(toneOf(installed, 'screenshot-ocr'), 'installed');
        assert.ok(fs.existsSync(path.join(toolFolder(hub.folders), 'current', 'screenshot-ocr.exe')));
        const done = await views.goTo(hub, 'downloads');
        assert.equal(done.downloads.length, 1);
        assert.equal(done.downloads[0].idle, true);
        assert.equal(done.downloads[0].status, '已完成');
        // 已安装 now finds it in zh-CN; the English word does not.
        await views.goTo(hub, 'library');
        for (const [query, expected] of [['已安装', ['screenshot-ocr']], ['installed', []]]) {
          await views.searchLibrary(hub, query);
          await views.waitForLibraryTools(hub, expected, `the results for "${query}"`);
        }
        await views.searchLibrary(hub, '');
        await views.waitForLibraryTools(hub, ['screenshot-ocr', 'batch-rename', 'receipt-parser'], 'all tools again');
      },
    ],
    [
      'open: the tool window shows its arguments, and it is a recent tool',
      async (hub) => {
        const selected = await views.selectTool(hub, 'screenshot-ocr');
        assert.deepEqual(selected.inspector.actions.map((a) => a.label), ['打开', '详情']);
        await views.pressInspector(hub, 0);
        await expectToolWindow(hub, '1.1.0');
        const doc = await waitFor(() => {
          const d = hub.stateDocument();
          return d && d.runtime.launchSessions.length === 1 && d;
        }, 'the launch record');
        assert.equal(doc.runtime.launchSessions[0].toolId, 'screenshot-ocr');
        assert.deepEqual(doc.runtime.launchSessions[0].launchArgs, ['--from-hub']);
        const home = await views.goTo(hub, 'home');
        const recent = home.tiles.filter((tile) => tile.recent);
        assert.deepEqual(recent.map((tile) => tile.key), ['screenshot-ocr']);
        assert.match(recent[0].meta, /^最近 /);
      },
    ],
    [
      'a sync offers the new version and the update installs it',
      async (hub) => {
        await views.goTo(hub, 'library');
        await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
        const offered = await views.waitForPage(hub, (f) => f.tiles.some((tile) => tile.tone === 'update'), [], 'the update offer');
        assert.equal(toneOf(offered, 'screenshot-ocr'), 'update');
        const selected = await views.selectTool(hub, 'screenshot-ocr');
        assert.equal(selected.inspector.actions[0].label, '更新');
        await views.pressInspector(hub, 0);
        await views.waitForPage(
          hub,
          (f) => f.hash === '#/downloads' && f.downloads.length === 2 && f.downloads[0].idle && f.downloads[0].status === '已完成',
          [],
          'the completed update',
          60000,
        );
        const facts = await views.pageFacts(hub);
        assert.match(facts.downloads[0].title, /^截图识字 · 更新$/);
        await views.selectTool(hub, 'screenshot-ocr');
        const updated = await views.waitForPage(hub, (f) => f.inspector.metadata[0] === '1.2.0', [], 'version 1.2.0');
        assert.equal(updated.inspector.actions[0].label, '打开');
        await views.pressInspector(hub, 0);
        await expectToolWindow(hub, '1.2.0');
      },
    ],
    [
      'language and theme from the settings',
      async (hub) => {
        const settings = await views.goTo(hub, 'settings');
        assert.equal(settings.theme, 'light');
        await views.pressSegment(hub, 'language-switch', 'EN');
        const english = await views.waitForPage(hub, (f) => f.lang === 'en-US' && f.title === 'Preferences', [], 'English');
        // The top strip's switch moved with it.
        assert.equal(await hub.find('.top-strip .language-button.is-active').getText(), 'EN');
        assert.ok(english.segments.length >= 2);
        await views.pressSegment(hub, 'settings-segment', 'Follow system');
        await views.waitForPage(hub, (f) => f.theme === 'system', [], 'the system theme');
        await waitFor(() => {
          const doc = hub.stateDocument();
          return doc && doc.settings.locale === 'en-US' && doc.settings.themeMode === 'system';
        }, 'the settings in the state document');
      },
    ],
  ]);

  await session(t, 'second-start', folders, [
    [
      'after a restart: language, theme, the installed version, the recent tool and the tasks',
      async (hub) => {
        const facts = await views.waitForCatalogue(hub, 3);
        assert.equal(facts.lang, 'en-US');
        assert.equal(facts.theme, 'system');
        assert.equal(toneOf(facts, 'screenshot-ocr'), 'installed');
        const selected = await views.selectTool(hub, 'screenshot-ocr');
        assert.equal(selected.inspector.metadata[0], '1.2.0');
        const home = await views.goTo(hub, 'home');
        assert.deepEqual(home.tiles.filter((tile) => tile.recent).map((tile) => tile.key), ['screenshot-ocr']);
        const downloads = await views.goTo(hub, 'downloads');
        assert.deepEqual(
          downloads.downloads.map((row) => [row.title, row.status]),
          [
            ['Screenshot OCR · Update', 'Completed'],
            ['Screenshot OCR · Install', 'Completed'],
          ],
        );
      },
    ],
    [
      'uninstall removes the tool folder',
      async (hub) => {
        await views.showFragment(hub, '#/tools/screenshot-ocr');
        await views.waitForPage(hub, (f) => f.detail !== null, [], 'the detail view');
        await views.pressDetailAction(hub, 'Uninstall');
        const gone = await views.waitForPage(
          hub,
          (f) => f.detail !== null && f.detail.actions.length === 1 && f.detail.actions[0].label === 'Install',
          [],
          'the uninstalled tool',
        );
        assert.equal(gone.detail.metadata[1], 'Not installed');
        await waitFor(() => !fs.existsSync(toolFolder(hub.folders)), 'the tool folder to go');
        await waitFor(() => {
          const doc = hub.stateDocument();
          const state = doc && doc.runtime.lifecycleStates.find((s) => s.toolId === 'screenshot-ocr');
          return state && state.status === 'available';
        }, 'the uninstall in the state document');
      },
    ],
  ]);

  await session(t, 'third-start', folders, [
    [
      'after another restart the tool is still uninstalled and still a recent tool',
      async (hub) => {
        const facts = await views.waitForCatalogue(hub, 3);
        assert.equal(facts.lang, 'en-US');
        assert.equal(toneOf(facts, 'screenshot-ocr'), 'available');
        const home = await views.goTo(hub, 'home');
        assert.deepEqual(home.tiles.filter((tile) => tile.recent).map((tile) => tile.key), ['screenshot-ocr']);
        assert.ok(!fs.existsSync(toolFolder(hub.folders)));
      },
    ],
  ]);
});
