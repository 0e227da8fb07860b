// Going back to the kept version in the real hub window: install 1.1.0, let a sync offer 1.2.0
// and update, see the kept version in the settings' storage section, then switch the network
// off (the devserver stops) and roll back from the detail view: the old version is in place
// and opens, the update is offered again, the step is in the activity log in both languages,
// and nothing is kept any more.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const { makeFolders, removeFolders, runSession, startDevserver, waitFor, withCatalogueFaults } = require('./support/hub.cjs');
const views = require('./support/views.cjs');

// The first sync offers 1.1.0; every later one the catalogue's 1.2.0.
const FAULTS = 'offer-version=screenshot-ocr~1.1.0,times=1,tag=rollback';

let devserver;
test.before(async () => {
  devserver = withCatalogueFaults(await startDevserver(), FAULTS);
});
test.after(async () => {
  if (devserver) await devserver.stop();
});

const toolFolder = (folders) => path.join(folders.data, 'com.kitelane.hub', 'installed-tools', 'screenshot-ocr');

// The settings' storage row: its description line and whether its button can be pressed.
const storageRow = (hub) =>
  hub.script(`
    const row = document.querySelector('.settings-kept-row');
    const button = row && row.querySelector('button');
    return row && {
      line: row.querySelector('.kl-setting-description').textContent.trim(),
      enabled: !!button && !button.disabled,
    };`);

test('an update rolled back without the network opens the old version', async (t) => {
  const folders = makeFolders('rollback');
  t.after(() => removeFolders(folders));

  await runSession(t, 'rollback', devserver, folders, [
    [
      'install 1.1.0, then update to 1.2.0: 1.1.0 is kept',
      async (hub) => {
        await views.waitForCatalogue(hub, 3);
        await views.startDownload(hub, 'screenshot-ocr');
        await views.waitForTone(hub, 'screenshot-ocr', 'installed');
        await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
        await views.waitForTone(hub, 'screenshot-ocr', 'update');
        await views.startDownload(hub, 'screenshot-ocr');
        await views.waitForTone(hub, 'screenshot-ocr', 'installed');
        assert.ok(fs.existsSync(path.join(toolFolder(hub.folders), 'previous', 'screenshot-ocr.exe')));

        await views.goTo(hub, 'settings');
        const row = await waitFor(async () => {
          const r = await storageRow(hub);
          return r && r.line.startsWith('已保留 1 个') && r;
        }, 'the kept version in the settings');
        assert.match(row.line, /^已保留 1 个 · \d+\.\d MB$/);
        assert.equal(row.enabled, true);
      },
    ],
    [
      'with the network off the detail view rolls back to 1.1.0, which opens',
      async (hub) => {
        await devserver.stop();
        devserver = null;
        await views.showFragment(hub, '#/tools/screenshot-ocr');
        const detail = await views.waitForPage(hub, (f) => f.detail !== null, [], 'the detail view');
        assert.deepEqual(
          detail.detail.actions.map((a) => a.label),
          ['打开', '回退到 1.1.0', '卸载'],
        );
        await views.pressDetailAction(hub, '回退到 1.1.0');
        const back = await views.waitForPage(
          hub,
          (f) => f.detail !== null && f.detail.metadata[1] === '1.1.0',
          [],
          'version 1.1.0 installed',
        );
        assert.deepEqual(
          back.detail.actions.map((a) => a.label),
          ['更新', '打开', '卸载'],
        );
        assert.equal(fs.existsSync(path.join(toolFolder(hub.folders), 'previous')), false);

        const doc = await waitFor(() => {
          const d = hub.stateDocument();
          const entry = d && d.runtime.auditLogs.find((e) => e.message['zh-CN'].includes('已回退到'));
          return entry && d;
        }, 'the rollback in the activity log');
        const entry = doc.runtime.auditLogs.find((e) => e.message['zh-CN'].includes('已回退到'));
        assert.equal(entry.message['zh-CN'], '截图识字 已回退到 1.1.0');
        assert.equal(entry.message['en-US'], 'Screenshot OCR rolled back to 1.1.0');
        const state = doc.runtime.lifecycleStates.find((s) => s.toolId === 'screenshot-ocr');
        assert.equal(state.installedVersion, '1.1.0');
        assert.equal(state.status, 'updateAvailable');

        await views.pressDetailAction(hub, '打开');
        const report = await waitFor(() => views.readToolReport(hub.folders), 'the tool report', 20000);
        assert.equal(report.tool, 'screenshot-ocr');
        assert.equal(report.version, '1.1.0');
        for (const window of views.visibleWindows('^Screenshot OCR 1\\.1\\.0 \\(demo\\)$')) process.kill(window.pid, 'SIGTERM');

        await views.goTo(hub, 'settings');
        const row = await waitFor(async () => {
          const r = await storageRow(hub);
          return r && r.line === '没有保留的旧版本' && r;
        }, 'nothing kept in the settings');
        assert.equal(row.enabled, false);
      },
    ],
  ]);
});
