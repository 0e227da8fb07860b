// Pictures of every view of the real hub window at each width class, for review. Run through
// scripts/screenshots.sh, which builds what is needed and provides the display:
//
//   node tests/e2e/screenshots.cjs [--out DIR] [--widths 1120,1080,960,760,560] [--only NAME]
//                                  [--scene NAME]
//
// Each scene starts the demo services and a hub of its own, brings the hub into a state
// through the interface as a user would (its catalogue address selects devserver faults, so
// a download can stay running or fail), and then shows each of its views in each locale at
// each width. A picture is saved as <scene>-<locale>-<view>-<width>.png.
//
// To add pictures, add a view to a scene's list (a name and how to show it; `leave` undoes
// what `show` opened, such as a dialog) or a scene of its own (its faults, an optional state
// document to start from, `hubOptions(devserver)` for startHub, and `prepare(hub, devserver)`).
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const {
  ARTIFACTS,
  makeFolders,
  removeFolders,
  startDevserver,
  startHub,
  withCatalogueFaults,
} = require('./support/hub.cjs');
const views = require('./support/views.cjs');
const { accountScenes } = require('./screenshots-account.cjs');

const WIDTHS = [1120, 1080, 960, 760, 560];
// Routes are shown by their location fragment (dock presses are the suite's business).
const { route } = views;

// Installs the tool with icon key `key` from its inspector and waits until its tile's tone
// is `tone` (installed, failed, busy, …).
async function install(hub, key, tone) {
  await views.startDownload(hub, key);
  await views.waitForTone(hub, key, tone);
}

// Opens an installed tool from its inspector and waits until its window reported itself;
// the demo window is then closed again, the hub keeps the launch record.
async function openTool(hub, key) {
  fs.rmSync(hub.folders.toolReport, { force: true });
  await views.selectTool(hub, key);
  await views.pressInspector(hub, 0);
  const end = Date.now() + 20000;
  while (!views.readToolReport(hub.folders)) {
    if (Date.now() > end) throw new Error(`${key} never showed its window`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  for (const window of views.visibleWindows('\\(demo\\)$')) {
    if (window.pid) process.kill(window.pid, 'SIGTERM');
  }
}

// The views of the demo scene. `show` brings the view up from any other view.
const DEMO_VIEWS = [
  { name: 'home', show: route('#/home') },
  { name: 'library', show: route('#/library') },
  { name: 'tool-detail', show: route('#/tools/screenshot-ocr') },
  { name: 'tool-detail-failed', show: route('#/tools/batch-rename') },
  { name: 'downloads', show: route('#/downloads') },
  { name: 'settings', show: route('#/settings') },
  { name: 'feedback', show: route('#/feedback') },
  {
    name: 'sign-in-dialog',
    show: async (hub) => {
      await hub.find('.account-entry').click();
      await views.waitForPage(hub, (f) => f.dialog !== null, [], 'the sign-in dialog');
    },
    leave: async (hub) => {
      await hub.find('.auth-dialog-close').click();
      await views.waitForPage(hub, (f) => f.dialog === null, [], 'the sign-in dialog to close');
    },
  },
];

const SCENES = [
  {
    name: 'demo',
    // A synced catalogue with one tool installed and opened, one failed on its signature
    // (the danger badge) and one still downloading (its package takes five minutes).
    faults: 'bad-signature=batch-rename,package-faults=receipt-parser~slow-body=300000',
    prepare: async (hub) => {
      await views.waitForCatalogue(hub, 3);
      await install(hub, 'screenshot-ocr', 'installed');
      await openTool(hub, 'screenshot-ocr');
      await install(hub, 'batch-rename', 'failed');
      await install(hub, 'receipt-parser', 'busy');
      // The inspector beside every view shows the installed tool.
      await views.selectTool(hub, 'screenshot-ocr');
    },
    views: DEMO_VIEWS,
  },
  {
    name: 'kept',
    // screenshot-ocr updated from 1.1.0 to 1.2.0, so 1.1.0 is kept: the detail view offers
    // the rollback and the settings show the disk the kept version takes.
    faults: 'offer-version=screenshot-ocr~1.1.0,times=1,tag=kept-screenshots',
    prepare: async (hub) => {
      await views.waitForCatalogue(hub, 3);
      await install(hub, 'screenshot-ocr', 'installed');
      await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
      await views.waitForTone(hub, 'screenshot-ocr', 'update');
      await install(hub, 'screenshot-ocr', 'installed');
      await views.selectTool(hub, 'screenshot-ocr');
    },
    views: [
      { name: 'tool-detail', show: route('#/tools/screenshot-ocr') },
      { name: 'settings', show: route('#/settings') },
    ],
  },
  {
    name: 'paused',
    // receipt-parser's download paused part way (its package takes five minutes): the
    // downloads view and the queue strip offer to resume it; the settings' download limits.
    faults: 'package-faults=receipt-parser~slow-body=300000',
    prepare: async (hub) => {
      await views.waitForCatalogue(hub, 3);
      await views.startDownload(hub, 'receipt-parser');
      await views.waitForPage(hub, (f) => f.downloads.length === 1 && f.downloads[0].value > 0, [], 'a moving bar');
      await views.pressText(hub, '.download-list .kl-progress-row button', '暂停');
      await views.waitForPage(hub, (f) => f.downloads.length === 1 && f.downloads[0].description.startsWith('已暂停'), [], 'the paused row');
      await views.selectTool(hub, 'receipt-parser');
    },
    views: [
      { name: 'downloads', show: route('#/downloads') },
      { name: 'library', show: route('#/library') },
      {
        name: 'settings-downloads',
        show: async (hub) => {
          await route('#/settings')(hub);
          await hub.script(`document.querySelector('.settings-downloads-section').scrollIntoView({ block: 'end' });`);
        },
      },
    ],
  },
  // The account dialogs and the feedback view with its dialogs (screenshots-account.cjs).
  ...accountScenes(),
];

function parseArguments(argv) {
  const options = { out: path.join(ARTIFACTS, 'screenshots'), widths: WIDTHS, only: null, scene: null };
  for (let i = 0; i < argv.length; i += 2) {
    const [name, value] = [argv[i], argv[i + 1]];
    if (value === undefined) throw new Error(`${name} needs a value`);
    if (name === '--out') options.out = path.resolve(value);
    else if (name === '--widths') options.widths = value.split(',').map(Number);
    else if (name === '--only') options.only = value;
    else if (name === '--scene') options.scene = value;
    else throw new Error(`unknown option ${name}`);
  }
  return options;
}

async function shootScene(scene, devserver, options) {
  const folders = makeFolders(`screenshots-${scene.name}`);
  const saved = [];
  let hub;
  try {
    if (scene.stateDocument) {
      fs.mkdirSync(path.dirname(folders.stateDocument), { recursive: true });
      fs.writeFileSync(folders.stateDocument, JSON.stringify(scene.stateDocument));
    }
    hub = await startHub(`screenshots-${scene.name}`, withCatalogueFaults(devserver, scene.faults || 'tag=screenshots'), folders,
      scene.hubOptions ? scene.hubOptions(devserver) : {});
    await views.setWidth(hub, 1120);
    await scene.prepare(hub, devserver);
    for (const locale of views.LOCALES) {
      await views.setLocale(hub, locale);
      for (const view of scene.views) {
        if (options.only && !view.name.includes(options.only)) continue;
        await view.show(hub);
        for (const width of options.widths) {
          await views.setWidth(hub, width);
          const file = path.join(options.out, `${scene.name}-${locale}-${view.name}-${width}.png`);
          await hub.screenshot(file);
          saved.push(file);
        }
        await views.setWidth(hub, 1120);
        if (view.leave) await view.leave(hub);
      }
    }
  } catch (error) {
    if (hub) {
      const folder = await hub.saveFailure(`screenshots-${scene.name}`);
      error.message += `\n(screenshot and hub stderr in ${folder})`;
    }
    throw error;
  } finally {
    if (hub) await hub.quit();
    removeFolders(folders);
  }
  return saved;
}

async function main() {
  const options = parseArguments(process.argv.slice(2));
  fs.mkdirSync(options.out, { recursive: true });
  const devserver = await startDevserver();
  try {
    let count = 0;
    for (const scene of SCENES) {
      if (options.scene && !scene.name.includes(options.scene)) continue;
      const saved = await shootScene(scene, devserver, options);
      count += saved.length;
      console.log(`${scene.name}: ${saved.length} pictures`);
    }
    console.log(`${count} pictures in ${options.out}`);
  } finally {
    await devserver.stop();
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exitCode = 1;
});
