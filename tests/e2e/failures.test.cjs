// What a user sees when things go wrong, in the real hub window against kitelane-devserver:
// a package that answers 404 three times fails and Retry installs it; a package with a bad
// signature fails with the danger badge and nothing is placed; a download interrupted by
// closing the hub shows as failed after the restart and Retry installs it; a sync that fails
// keeps the catalogue.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const {
  installedTool,
  makeFolders,
  removeFolders,
  runSession,
  sharedDevserver,
  waitFor,
  withCatalogueFaults,
} = require('./support/hub.cjs');
const views = require('./support/views.cjs');

// receipt-parser: 404 for its first three requests; batch-rename: a signature that is not the
// package's; screenshot-ocr: a first download that would take ten minutes.
const PACKAGE_FAULTS =
  'package-faults=receipt-parser~status=404~times=3~tag=f404,bad-signature=batch-rename,' +
  'package-faults=screenshot-ocr~slow-body=600000~times=1~tag=fslow';
// The launch sync succeeds, every later one answers 503.
const SYNC_FAILS = 'status=503,skip=1,tag=sync-fails';

const devserver = sharedDevserver(test);

const { toneOf } = views;
const tasksOf = (doc, id) => ((doc && doc.runtime.downloadTasks) || []).filter((task) => task.toolId === id);

// Presses the inspector's primary action of the tool with icon key `key` and waits until the
// tool's tile in the library has the tone `tone`.
async function pressPrimaryUntil(hub, key, tone) {
  await views.startDownload(hub, key);
  return views.waitForTone(hub, key, tone);
}

test('failed downloads, Retry, the danger badge and a failed sync', async (t) => {
  const folders = makeFolders('failures');
  t.after(() => removeFolders(folders));
  const faulted = withCatalogueFaults(devserver, PACKAGE_FAULTS);

  await runSession(t, 'failures-first', faulted, folders, [
    [
      'a package that answers 404 three times fails, and Retry installs it',
      async (hub) => {
        await views.waitForCatalogue(hub, 3);
        const failed = await pressPrimaryUntil(hub, 'receipt-parser', 'failed');
        assert.equal(toneOf(failed, 'receipt-parser'), 'failed');
        const downloads = await views.goTo(hub, 'downloads');
        assert.equal(downloads.downloads.length, 1);
        assert.equal(downloads.downloads[0].idle, true);
        assert.equal(downloads.downloads[0].status, '失败');
        assert.match(downloads.downloads[0].description, /^失败 · 大小 .+ · 重试 2\/2$/);
        const doc = await waitFor(() => {
          const d = hub.stateDocument();
          return tasksOf(d, 'receipt-parser')[0]?.status === 'failed' && d;
        }, 'the failed task in the state document');
        assert.equal(tasksOf(doc, 'receipt-parser')[0].retryCount, 2);
        assert.ok(!fs.existsSync(installedTool(hub.folders, 'receipt-parser')));

        const selected = await views.selectTool(hub, 'receipt-parser');
        assert.equal(selected.inspector.actions[0].label, '重试');
        const installed = await pressPrimaryUntil(hub, 'receipt-parser', 'installed');
        assert.equal(toneOf(installed, 'receipt-parser'), 'installed');
        const after = await views.goTo(hub, 'downloads');
        assert.deepEqual(after.downloads.map((row) => row.status), ['已完成', '失败']);
        assert.ok(fs.existsSync(path.join(installedTool(hub.folders, 'receipt-parser'), 'current', 'receipt-parser.exe')));
      },
    ],
    [
      'a package with a bad signature fails with the danger badge, and nothing is placed',
      async (hub) => {
        const failed = await pressPrimaryUntil(hub, 'batch-rename', 'failed');
        assert.equal(toneOf(failed, 'batch-rename'), 'failed');
        await views.showFragment(hub, '#/tools/batch-rename');
        const detail = await views.waitForPage(
          hub,
          (f) => f.detail !== null && f.detail.badges.some((b) => b.tone === 'danger'),
          [],
          'the danger badge',
        );
        assert.deepEqual(
          detail.detail.badges.filter((b) => b.tone === 'danger').map((b) => b.text),
          ['安全检查未通过'],
        );
        assert.deepEqual(detail.detail.actions.map((a) => a.label), ['重试']);
        // No danger badge on a tool whose checks passed.
        await views.showFragment(hub, '#/tools/receipt-parser');
        const clean = await views.waitForPage(hub, (f) => f.title === '票据解析' && f.detail !== null, [], 'receipt-parser');
        assert.ok(!clean.detail.badges.some((b) => b.tone === 'danger'));

        // The window shows the failure before the coalesced save has written it.
        const task = await waitFor(() => {
          const found = tasksOf(hub.stateDocument(), 'batch-rename')[0];
          return found?.status === 'failed' && found;
        }, 'the failed task in the state document');
        assert.equal(task.retryCount, 0, 'a signature failure is not retried');
        assert.equal(task.security.signature, 'failed');
        assert.ok(!fs.existsSync(installedTool(hub.folders, 'batch-rename')), 'nothing placed');
        // The downloaded package is gone too (no other download runs now).
        const downloads = path.join(hub.folders.data, 'com.kitelane.hub', 'downloads');
        const leftovers = fs.existsSync(downloads) ? fs.readdirSync(downloads) : [];
        assert.deepEqual(leftovers.filter((file) => file.startsWith('package-')), []);
      },
    ],
    [
      'a download is running when the hub closes',
      async (hub) => {
        await views.startDownload(hub, 'screenshot-ocr');
        await views.waitForPage(
          hub,
          (f) => f.hash === '#/downloads' && f.downloads.length === 4 && !f.downloads[0].idle,
          [],
          'the running download',
        );
        await waitFor(
          () => tasksOf(hub.stateDocument(), 'screenshot-ocr')[0]?.status === 'downloading',
          'the running download in the state document',
        );
      },
    ],
  ]);

  await runSession(t, 'failures-second', faulted, folders, [
    [
      'the interrupted download shows as failed after the restart, and Retry installs it',
      async (hub) => {
        const facts = await views.waitForCatalogue(hub, 3);
        assert.equal(toneOf(facts, 'screenshot-ocr'), 'failed');
        assert.equal(toneOf(facts, 'receipt-parser'), 'installed');
        const downloads = await views.goTo(hub, 'downloads');
        assert.equal(downloads.downloads[0].status, '失败');
        assert.equal(downloads.downloads[0].idle, true);
        const task = tasksOf(hub.stateDocument(), 'screenshot-ocr')[0];
        assert.equal(task.status, 'failed');
        assert.ok(task.errorMessage && task.errorMessage['en-US'], 'the task says why it failed');

        const selected = await views.selectTool(hub, 'screenshot-ocr');
        assert.equal(selected.inspector.actions[0].label, '重试');
        const installed = await pressPrimaryUntil(hub, 'screenshot-ocr', 'installed');
        assert.equal(toneOf(installed, 'screenshot-ocr'), 'installed');
        assert.ok(fs.existsSync(path.join(installedTool(hub.folders, 'screenshot-ocr'), 'current', 'screenshot-ocr.exe')));
      },
    ],
  ]);

  await runSession(t, 'failures-sync', withCatalogueFaults(devserver, SYNC_FAILS), folders, [
    [
      'a sync that fails keeps the catalogue and the tools as they were',
      async (hub) => {
        const before = await views.waitForCatalogue(hub, 3);
        const tones = before.tiles.map((tile) => [tile.key, tile.tone]);
        const failures = () =>
          ((hub.stateDocument() || {}).runtime?.auditLogs || []).filter(
            (entry) => entry.category === 'update' && entry.status === 'failed',
          ).length;
        const failedBefore = failures();
        await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
        await waitFor(() => failures() === failedBefore + 1, 'the sync failure in the activity log');
        // Views drawn after the failure.
        await views.goTo(hub, 'home');
        const after = await views.goTo(hub, 'library');
        assert.deepEqual(after.tiles.map((tile) => [tile.key, tile.tone]), tones);
        assert.deepEqual(tones, [
          ['screenshot-ocr', 'installed'],
          ['batch-rename', 'failed'],
          ['receipt-parser', 'installed'],
        ]);
      },
    ],
  ]);
});
