// Pausing and resuming a download in the real hub window: an install whose package arrives
// slowly is paused from the downloads view (its bytes so far stay on disk and the row says how
// far it got), the library's queue strip offers to resume it, and resuming from there fetches
// only the rest of the file (the devserver counts the package bytes it sends) and installs the
// tool. The download limits in the settings are kept in the saved settings.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const { installedTool, makeFolders, removeFolders, runSession, sharedDevserver, waitFor } = require('./support/hub.cjs');
const views = require('./support/views.cjs');

// The first answer for the package is spread over 20 s, every later one is quick.
const FAULTS = 'package-faults=screenshot-ocr~slow-body=20000,times=1,tag=pause';

const devserver = sharedDevserver(test, FAULTS);

// The package bytes the devserver has sent from its files so far.
function bytesSent() {
  return new Promise((resolve, reject) => {
    http
      .get(`${devserver.url}/_stats`, (response) => {
        let body = '';
        response.setEncoding('utf8');
        response.on('data', (chunk) => (body += chunk));
        response.on('end', () => resolve(JSON.parse(body).fileBytesSent));
      })
      .on('error', reject);
  });
}

const taskOf = (hub) => {
  const doc = hub.stateDocument();
  return doc && doc.runtime.downloadTasks.find((task) => task.toolId === 'screenshot-ocr');
};
const keptBytes = (folders) => {
  const file = path.join(folders.data, 'com.kitelane.hub', 'downloads', 'partial', 'screenshot-ocr.part');
  return fs.existsSync(file) ? fs.statSync(file).size : 0;
};

test('a paused download resumes from the queue strip and fetches only the rest', async (t) => {
  const folders = makeFolders('pause');
  t.after(() => removeFolders(folders));
  let kept = 0;
  let sentBefore = 0;

  await runSession(t, 'pause', devserver, folders, [
    [
      'pause from the downloads view keeps the bytes so far',
      async (hub) => {
        await views.waitForCatalogue(hub, 3);
        await views.startDownload(hub, 'screenshot-ocr');
        await views.waitForPage(
          hub,
          (f) => f.downloads.length === 1 && !f.downloads[0].idle && f.downloads[0].value > 0,
          [],
          'a moving bar in the downloads view',
        );
        await views.pressText(hub, '.download-list .kl-progress-row button', '暂停');
        const paused = await views.waitForPage(
          hub,
          (f) => f.downloads.length === 1 && f.downloads[0].description.startsWith('已暂停'),
          [],
          'the paused row',
        );
        // The bar stays where the download stopped.
        assert.ok(paused.downloads[0].value > 0 && paused.downloads[0].value < 100, JSON.stringify(paused.downloads[0]));
        assert.match(paused.downloads[0].status, /^已下载 .+ \/ .+$/);
        const task = await waitFor(() => {
          const found = taskOf(hub);
          return found && found.status === 'paused' && found;
        }, 'the paused task in the state document');
        kept = keptBytes(hub.folders);
        assert.ok(task.downloadedBytes > 0 && task.downloadedBytes < task.sizeBytes, JSON.stringify(task));
        assert.ok(kept >= task.downloadedBytes && kept < task.sizeBytes, `${kept} bytes kept`);
        // Nothing more arrives while it is paused.
        sentBefore = await bytesSent();
        await new Promise((done) => setTimeout(done, 600));
        assert.equal(await bytesSent(), sentBefore);
        assert.equal(keptBytes(hub.folders), kept);
      },
    ],
    [
      'resume from the library queue strip installs it, fetching only the rest',
      async (hub) => {
        await views.goTo(hub, 'library');
        const strip = await views.waitForPage(hub, (f) => f.queue !== null, [], 'the queue strip');
        assert.match(strip.queue.percent, /^已暂停 · 已下载 /);
        await views.pressText(hub, '.queue-strip button', '继续');
        await views.waitForTone(hub, 'screenshot-ocr', 'installed');
        // The state document follows within a second.
        const task = await waitFor(() => {
          const found = taskOf(hub);
          return found && found.status === 'completed' && found;
        }, 'the completed task in the state document');
        assert.equal((await bytesSent()) - sentBefore, task.sizeBytes - kept);
        assert.ok(fs.existsSync(path.join(installedTool(hub.folders, 'screenshot-ocr'), 'current', 'screenshot-ocr.exe')));
        assert.equal(keptBytes(hub.folders), 0, 'the kept bytes go once the task completes');
      },
    ],
    [
      'the download limits are saved settings',
      async (hub) => {
        await views.goTo(hub, 'settings');
        await views.pressText(hub, '.settings-wrapping-row .kl-segment-option', '3');
        await views.pressText(hub, '.settings-wrapping-row .kl-segment-option', '1 MB/秒');
        const settings = await waitFor(() => {
          const doc = hub.stateDocument();
          const s = doc && doc.settings;
          return s && s.maxParallelDownloads === 3 && s.downloadSpeedLimitBytesPerSecond === 1048576 && s;
        }, 'the limits in the saved settings');
        assert.ok(settings);
        // The two segments show the choices pressed.
        const shown = await views.waitForPage(
          hub,
          (f) => f.segments.slice(-2).map((s) => s.pressed.join()).join('|') === '3|1 MB/秒',
          [],
          'the pressed limits in the settings view',
        );
        assert.deepEqual(
          shown.segments.slice(-2).map((s) => s.name),
          ['同时下载数', '带宽上限'],
        );
      },
    ],
  ]);
});
