// How responsive the hub's window stays while a 256 MiB package installs: the hub runs with
// its user-interface heartbeat on (KITELANE_HEARTBEAT_LOG, host/heartbeat.h: a beat due every
// few milliseconds that wakes the main loop as input does and runs at the priority of input
// events, each logged with how late it ran and whether a download task was active), sits idle on the tool's detail view for a few seconds,
// then installs the tool by its detail view's button, as a user would, and does the same for
// two more tools (three installs, for enough busy beats to take a 99th percentile of). Each
// package is a 256 MiB file of random bytes signed with the build's demo key, served by
// kitelane-devserver on loopback from a catalogue of those tools.
//
//   bench/run    (builds, provides the display and sets the variables below)
//
// Environment: KL_HUB_EXECUTABLE, KL_DEVSERVER_EXECUTABLE, KL_E2E_NODE_MODULES (as for the
// end-to-end suite); KL_DEMO_SIGNING_KEY (default: demo-keys/demo-signing-private.pem of the
// hub's build folder).
//
// Nothing talks to the window while the install runs (the end is read from the files the hub
// writes), so the busy beats measure the hub's own work, not the benchmark's.
//
// Prints one line per figure: "heartbeat <figure> <value> <unit>"; idle_p99 and busy_p99 are
// the 99th percentiles of lateness over the idle beats (the last seconds before the first
// install, no task active) and over the beats while a task was active.
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const support = path.join(__dirname, '..', 'tests', 'e2e', 'support');
const { installedTool, makeFolders, removeFolders, startDevserver, startHub, waitFor } = require(path.join(support, 'hub.cjs'));
const views = require(path.join(support, 'views.cjs'));
const { descendants, processTable } = require(path.join(support, 'processes.cjs'));

const TOOLS = ['big-tool-1', 'big-tool-2', 'big-tool-3'];
const VERSION = '1.0.0';
const ENTRY = 'big-tool.exe';
const SIZE = 256 * 1024 * 1024;
// Time on the detail view before the install, with nothing driving the window; the idle beats
// are those of its middle (a second left out at each end: the view settling, the click).
const IDLE_MS = 6000;
const IDLE_MARGIN_MS = 1000;
// A beat this late counts as late in the breakdown of why beats were late.
const LATE_MS = 4;

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.min(sorted.length, Math.max(1, Math.ceil(p * sorted.length)));
  return sorted[rank - 1];
}

function print(figure, value, unit) {
  console.log(`heartbeat ${figure} ${Number(value).toFixed(3)} ${unit}`);
}

// A packages folder and a catalogue folder for kitelane-devserver: the tools of TOOLS, whose
// Windows package is the same SIZE random bytes, with its digest and Ed25519 signature in
// packages.json (the server fills each catalogue entry's package from it).
function makeBigTools(root, keyFile) {
  const relative = `big/${VERSION}/${ENTRY}`;
  const packages = path.join(root, 'packages');
  const file = path.join(packages, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const bytes = Buffer.allocUnsafe(SIZE);
  crypto.randomFillSync(bytes);
  fs.writeFileSync(file, bytes);
  const sha256 = crypto.createHash('sha256').update(bytes).digest('hex');
  const signature = crypto.sign(null, bytes, crypto.createPrivateKey(fs.readFileSync(keyFile))).toString('hex');
  const entries = TOOLS.map((toolId) => ({ toolId, version: VERSION, file: relative, sizeBytes: SIZE, sha256, signature, signatureAlgorithm: 'ed25519', entryCommand: ENTRY }));
  fs.writeFileSync(path.join(packages, 'packages.json'), JSON.stringify({ packages: entries }));
  const catalog = path.join(root, 'catalog');
  fs.mkdirSync(path.join(catalog, 'stable'), { recursive: true });
  const manifest = (id, i) => ({
    id,
    name: `Big Tool ${i + 1}`,
    displayName: { 'zh-CN': `大工具 ${i + 1}`, 'en-US': `Big Tool ${i + 1}` },
    summary: { 'zh-CN': '一个 256 MiB 的测试包。', 'en-US': 'A 256 MiB test package.' },
    category: 'files',
    version: VERSION,
    publisher: 'Kitelane Labs',
    supportedPlatforms: ['windows'],
    packages: [
      {
        platform: 'windows',
        // Placeholders: the devserver fills the entry from packages.json.
        downloadUrl: `{{origin}}/kitelane/packages/${relative}`,
        sizeBytes: 0,
        sha256: '0'.repeat(64),
        signature: '00',
        signatureAlgorithm: 'ed25519',
        entryCommand: ENTRY,
        launchArgs: [],
      },
    ],
    permissions: [],
    aiCapabilities: [],
    minimumHubVersion: '0.1.0',
    updatePolicy: { channel: 'stable' },
    changelog: [],
    iconKey: 'batch-rename',
  });
  fs.writeFileSync(
    path.join(catalog, 'stable', 'manifests.json'),
    JSON.stringify({ generatedAt: '2026-06-01T08:00:00.000Z', manifests: TOOLS.map(manifest) }),
  );
  return { packages, catalog };
}

// The processor time (user + system, ms) used so far by the hub's process and by the processes
// it started (the web view's).
function processTimes(root) {
  const table = processTable();
  const hub = table.find((p) => p.pid === root);
  return { hub: hub ? hub.cpuMs : NaN, children: descendants(table, root).reduce((sum, p) => sum + p.cpuMs, 0) };
}

function taskOf(document, toolId) {
  const tasks = (document && document.runtime && document.runtime.downloadTasks) || [];
  return tasks.find((task) => task.toolId === toolId) || null;
}

// Clicks `element` as a user does: the pointer moved to its middle and pressed through the
// window system (xdotool), so that nothing of WebDriver runs while the install starts (a
// WebDriver click is a stream of messages between the driver, the hub and its web process,
// which would be counted as the hub's own work).
async function userClick(hub, element) {
  const [x, y] = await hub.script(
    'const r = arguments[0].getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];',
    element,
  );
  const window = views.visibleWindows('^Kitelane$').find((found) => found.pid === hub.hubPid());
  if (!window) throw new Error('the hub has no visible window named Kitelane');
  execFileSync('xdotool', ['mousemove', '--window', window.id, String(Math.round(x)), String(Math.round(y)), 'click', '1']);
}

// Shows the detail view of `toolId` and presses its install button; resolves once the install
// has ended (read from the state document, without talking to the window) with its time.
async function install(hub, toolId, idleMs) {
  await views.showFragment(hub, `#/tools/${toolId}`);
  await views.waitForPage(hub, (f) => f.detail !== null && f.detail.actions.length > 0, [], 'the detail view with its install button');
  const button = await hub.find('.workspace-main .detail-summary-panel .tool-action-row button');
  await hub.settle();
  await new Promise((resolve) => setTimeout(resolve, idleMs));
  const before = processTimes(hub.hubPid());
  const clicked = Date.now();
  await userClick(hub, button);
  const task = await waitFor(
    () => {
      const found = taskOf(hub.stateDocument(), toolId);
      return found && (found.status === 'completed' || found.status === 'failed') && found;
    },
    `the install of ${toolId} to end`,
    10 * 60 * 1000,
  );
  if (task.status !== 'completed') throw new Error(`the install of ${toolId} failed: ${JSON.stringify(task.errorMessage)}`);
  if (fs.statSync(path.join(installedTool(hub.folders, toolId), 'current', ENTRY)).size !== SIZE) {
    throw new Error(`the installed file of ${toolId} is not the package`);
  }
  const ms = Date.now() - clicked;
  const after = processTimes(hub.hubPid());
  return { ms, hubCpu: after.hub - before.hub, webCpu: after.children - before.children };
}

async function main() {
  const hubExecutable = process.env.KL_HUB_EXECUTABLE;
  if (!hubExecutable) throw new Error('KL_HUB_EXECUTABLE is not set');
  const keyFile =
    process.env.KL_DEMO_SIGNING_KEY || path.join(path.dirname(path.dirname(hubExecutable)), 'demo-keys', 'demo-signing-private.pem');

  // On the disk beside the hub's own folders (not a folder in memory).
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kl-heartbeat-install-'));
  const folders = makeFolders('heartbeat-install');
  const log = path.join(folders.root, 'heartbeat.txt');
  let devserver;
  let hub;
  try {
    const served = makeBigTools(work, keyFile);
    devserver = await startDevserver(['--catalog', served.catalog, '--packages', served.packages]);
    // KITELANE_HEARTBEAT_SOURCE=timeout (host/heartbeat.h) beats with a GLib timeout instead.
    const env = { KITELANE_HEARTBEAT_LOG: log };
    if (process.env.KITELANE_HEARTBEAT_SOURCE) env.KITELANE_HEARTBEAT_SOURCE = process.env.KITELANE_HEARTBEAT_SOURCE;
    hub = await startHub('heartbeat-install', devserver, folders, { env });
    const installs = [];
    for (const [i, toolId] of TOOLS.entries()) installs.push(await install(hub, toolId, i === 0 ? IDLE_MS : 1000));
    // The heartbeat writes its log when the window has closed.
    await hub.quit();
    hub = null;
    // For analysis: a copy of every beat, kept after the run.
    if (process.env.KL_BENCH_BEATS) fs.copyFileSync(log, process.env.KL_BENCH_BEATS);
    const beats = fs
      .readFileSync(log, 'utf8')
      .trim()
      .split('\n')
      .map((line) => line.split(' ').map(Number))
      .map(([at, late, busy, cpu, wait]) => ({ at, late, busy: busy === 1, cpu, wait }));
    const firstBusy = beats.find((b) => b.busy);
    if (!firstBusy) throw new Error('no beat saw the download task active');
    const idleBeats = beats.filter((b) => !b.busy && b.at >= firstBusy.at - IDLE_MS + IDLE_MARGIN_MS && b.at <= firstBusy.at - IDLE_MARGIN_MS);
    const busyBeats = beats.filter((b) => b.busy);
    const idle = idleBeats.map((b) => b.late);
    const busy = busyBeats.map((b) => b.late);
    if (idle.length < 100 || busy.length < 100) throw new Error(`too few beats: ${idle.length} idle, ${busy.length} busy`);
    print('idle_p99', percentile(idle, 0.99), 'ms');
    print('busy_p99', percentile(busy, 0.99), 'ms');
    print('idle_median', percentile(idle, 0.5), 'ms');
    print('busy_median', percentile(busy, 0.5), 'ms');
    print('idle_max', Math.max(...idle), 'ms');
    print('busy_max', Math.max(...busy), 'ms');
    print('idle_beats', idle.length, 'count');
    print('busy_beats', busy.length, 'count');
    print('installs', installs.length, 'count');
    print('click_to_installed_median', percentile(installs.map((i) => i.ms), 0.5), 'ms');
    // Where the processor time of an install goes: the hub's own process (every thread) and
    // the web view's processes (drawing the progress).
    print('install_cpu_hub_median', percentile(installs.map((i) => i.hubCpu), 0.5), 'ms');
    print('install_cpu_web_view_median', percentile(installs.map((i) => i.webCpu), 0.5), 'ms');
    // Why the late beats were late: the thread ran the hub's code for at least half the wait
    // (working), or waited at least half of it for a core (the machine busy), or neither
    // (blocked: the disk, a lock, another process).
    const late = (list) => list.filter((b) => b.late >= LATE_MS);
    const cause = (b) => (b.cpu >= (b.late + 4) / 2 ? 'working' : b.wait >= (b.late + 4) / 2 ? 'waiting_for_a_core' : 'blocked');
    for (const [name, list] of [['idle', idleBeats], ['busy', busyBeats]]) {
      const counts = { working: 0, waiting_for_a_core: 0, blocked: 0 };
      for (const b of late(list)) counts[cause(b)]++;
      print(`${name}_late_beats`, late(list).length, `count (>= ${LATE_MS} ms late)`);
      for (const [why, n] of Object.entries(counts)) print(`${name}_late_beats_${why}`, n, 'count');
    }
    if (process.env.KL_BENCH_DETAIL) {
      for (const b of late(busyBeats)) {
        console.error(`late busy beat at ${b.at.toFixed(1)} ms: ${b.late.toFixed(2)} ms late, ${b.cpu.toFixed(2)} ms on the processor, ${b.wait.toFixed(2)} ms waiting for a core: ${cause(b)}`);
      }
    }
  } finally {
    if (hub) await hub.quit();
    if (devserver) await devserver.stop();
    removeFolders(folders);
    fs.rmSync(work, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : error);
  process.exitCode = 1;
});
