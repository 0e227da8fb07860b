// Trust the user can see, in the real hub window against kitelane-devserver (which signs its
// catalogues with the demo key the hub trusts): a catalogue with a missing or wrong signature,
// or an older signed one, leaves the shown catalogue as it was and says why; a catalogue that
// changes an installed tool's entry command or points it at another tool's package does not
// change what the tool starts; the detail view shows the fingerprint of the key that signed
// what is installed.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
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

const devserver = sharedDevserver(test);

// The SHA-256 of the trusted key's DER bytes, as kitelane-catalog keygen prints it.
function demoKeyFingerprint() {
  const pem = fs.readFileSync(process.env.KL_DEMO_PUBLIC_KEY, 'utf8');
  const der = crypto.createPublicKey(pem).export({ type: 'spki', format: 'der' });
  return crypto.createHash('sha256').update(der).digest('hex');
}

const shortForm = (fingerprint) => fingerprint.slice(0, 16).match(/.{4}/g).join(' ');

const tonesOf = (facts) => facts.tiles.map((tile) => [tile.key, tile.tone]);

// The page's refusal notice, or null.
const refusalText = (hub) =>
  hub.script(
    "const n = document.querySelector('.catalogue-refusal'); return n ? n.textContent.trim() : null;",
  );

// The launch sync of each address is served as published; every later sync of it with the
// fault.
const REFUSALS = [
  ['unsigned', 'catalogue-signature-missing', '工具列表缺少发布者签名'],
  ['sig-wrong-key', 'catalogue-signature-invalid', '发布者签名校验未通过'],
  ['flip-byte', 'catalogue-signature-invalid', '发布者签名校验未通过'],
  ['generated-at=2026-01-01T00:00:00.000Z', 'catalogue-stale', '比已接受的版本更旧'],
];

test('a refused catalogue keeps the shown one and says why', async (t) => {
  for (const [index, [fault, code, message]] of REFUSALS.entries()) {
    const folders = makeFolders(`trust-${index}`);
    t.after(() => removeFolders(folders));
    const address = withCatalogueFaults(devserver, `${fault},skip=1,tag=trust-refusal-${index}`);
    await runSession(t, `refusal-${fault}`, address, folders, [
      [
        `${fault}: the catalogue stays and the notice says why`,
        async (hub) => {
          const before = await views.waitForCatalogue(hub, 3);
          assert.equal(await refusalText(hub), null);
          const refusals = () =>
            ((hub.stateDocument() || {}).runtime?.auditLogs || []).filter(
              (entry) => entry.metadata && entry.metadata.errorCode === code,
            ).length;
          await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
          await waitFor(() => refusals() === 1, `the ${code} refusal in the activity log`);
          const shown = await waitFor(async () => {
            const text = await refusalText(hub);
            return text && text.includes(message) && text;
          }, 'the refusal notice');
          assert.match(shown, /已拒绝本次同步/);
          const after = await views.goTo(hub, 'library');
          assert.deepEqual(tonesOf(after), tonesOf(before));
        },
      ],
    ]);
  }
});

test('an installed tool starts as installed, and its signer is shown', async (t) => {
  const folders = makeFolders('trust-installed');
  t.after(() => removeFolders(folders));
  const fingerprint = demoKeyFingerprint();
  // The launch sync as published; the later ones signed, but with screenshot-ocr's entry
  // command changed (the first) or its package swapped for batch-rename's (from then on).
  const address = withCatalogueFaults(
    devserver,
    'entry-command=screenshot-ocr~batch-rename.exe~--wipe,skip=1,times=1,tag=trust-entry',
  );
  await runSession(t, 'trust-installed', address, folders, [
    [
      'install: the detail view shows the signer',
      async (hub) => {
        await views.waitForCatalogue(hub, 3);
        await views.startDownload(hub, 'screenshot-ocr');
        await views.waitForTone(hub, 'screenshot-ocr', 'installed');
        await views.showFragment(hub, '#/tools/screenshot-ocr');
        const signer = await hub.script(`
          const section = document.querySelector('.detail-signer');
          const short = section && section.querySelector('.fingerprint-short');
          const copy = section && section.querySelector('.copy-fingerprint');
          return short && {
            text: short.textContent.trim(),
            title: short.getAttribute('title'),
            copy: copy && copy.getAttribute('data-kl-copy'),
            rows: [...section.querySelectorAll('.metadata-row dt')].map((n) => n.textContent.trim()),
          };`);
        assert.ok(signer, 'the detail view has no signer');
        assert.equal(signer.text, shortForm(fingerprint));
        assert.equal(signer.title, fingerprint);
        assert.equal(signer.copy, fingerprint);
        assert.deepEqual(signer.rows, ['签名算法', '签名密钥指纹', '安装包摘要', '校验时间']);
        const receipt = JSON.parse(
          fs.readFileSync(path.join(installedTool(folders, 'screenshot-ocr'), 'current', '.kitelane-receipt.json'), 'utf8'),
        );
        assert.equal(receipt.signerKeySha256, fingerprint);
        assert.equal(receipt.entryCommand, 'screenshot-ocr.exe');
      },
    ],
    [
      'a synced catalogue that changes the entry command does not change what starts',
      async (hub) => {
        const syncs = () =>
          ((hub.stateDocument() || {}).runtime?.auditLogs || []).filter(
            (entry) => entry.category === 'update' && entry.status === 'succeeded' && entry.metadata && entry.metadata.manifestCount === 3,
          ).length;
        const before = syncs();
        await hub.find('.status-cluster .kl-icon-button[aria-label="同步"]').click();
        await waitFor(() => syncs() === before + 1, 'the sync with the changed entry command');
        await views.selectTool(hub, 'screenshot-ocr');
        await views.pressInspector(hub, 0);
        const report = await waitFor(() => views.readToolReport(hub.folders), 'the tool report', 20000);
        assert.equal(report.tool, 'screenshot-ocr');
        assert.deepEqual(report.args, ['--from-hub']);
        assert.equal(report.executable, path.join(installedTool(folders, 'screenshot-ocr'), 'current', 'screenshot-ocr.exe'));
        for (const window of views.visibleWindows('^Screenshot OCR .* \\(demo\\)$')) process.kill(window.pid, 'SIGTERM');
        fs.rmSync(hub.folders.toolReport, { force: true });
      },
    ],
  ]);
});
