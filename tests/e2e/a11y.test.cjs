// Accessibility of every view and dialog in the real hub window, in both languages, checked
// by axe-core inside the web view: any violation of impact serious or critical fails.
//
// The hub is brought into a state in which the views show what they can show: an installed
// tool selected (the inspector beside every view), a download running (the queue strip and a
// progress bar), a tool failed on its signature (the danger badge), and an empty search.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');

const { sharedDevserver, withCatalogueFaults, withHub } = require('./support/hub.cjs');
const { axeViolations, failing } = require('./support/axe.cjs');
const views = require('./support/views.cjs');

const FAULTS = 'bad-signature=batch-rename,package-faults=receipt-parser~slow-body=600000';

const devserver = sharedDevserver(test);
const { route } = views;

// Each entry shows one view or dialog from any other; `leave` closes what `show` opened.
const SCREENS = [
  { name: 'home', show: route('#/home') },
  { name: 'library', show: route('#/library') },
  {
    name: 'library without results',
    show: async (hub) => {
      await route('#/library')(hub);
      await views.searchLibrary(hub, 'no such tool');
      await views.waitForPage(hub, (f) => f.tiles.length === 0 && f.emptyTitles.length > 0, [], 'the empty library');
    },
    leave: async (hub) => {
      await views.searchLibrary(hub, '');
      await views.waitForPage(hub, (f) => f.tiles.length === 3, [], 'the whole library');
    },
  },
  { name: 'tool detail', show: route('#/tools/screenshot-ocr') },
  { name: 'tool detail with a failed check', show: route('#/tools/batch-rename') },
  { name: 'tool detail of an unknown tool', show: route('#/tools/not-there') },
  { name: 'downloads', show: route('#/downloads') },
  { name: 'settings', show: route('#/settings') },
  { name: 'feedback', show: route('#/feedback') },
  {
    name: 'sign-in dialog',
    show: async (hub) => {
      await hub.find('.account-entry').click();
      await views.waitForPage(hub, (f) => f.dialog !== null, [], 'the sign-in dialog');
    },
    leave: async (hub) => {
      await hub.find('.auth-dialog-close').click();
      await views.waitForPage(hub, (f) => f.dialog === null, [], 'the dialog to close');
    },
  },
];

async function install(hub, key, tone) {
  await views.startDownload(hub, key);
  await views.waitForTone(hub, key, tone);
}

test('axe finds no serious or critical violation on any view or dialog, in either language', async (t) => {
  await withHub(t, withCatalogueFaults(devserver, FAULTS), async (hub) => {
    await views.waitForCatalogue(hub, 3);
    await install(hub, 'screenshot-ocr', 'installed');
    await install(hub, 'batch-rename', 'failed');
    await install(hub, 'receipt-parser', 'busy');
    await views.selectTool(hub, 'screenshot-ocr');

    const found = [];
    for (const locale of views.LOCALES) {
      await views.setLocale(hub, locale);
      for (const screen of SCREENS) {
        await screen.show(hub);
        for (const line of failing(await axeViolations(hub))) found.push(`${locale} ${screen.name}: ${line}`);
        if (screen.leave) await screen.leave(hub);
      }
    }
    assert.deepEqual(found, []);
  });
});
