// Reads what bench/run collected in one folder and prints one line per figure:
//   <figure>  <value>  <baseline>  <ratio>  <goal>  met | not met
// Ratios are the value over the baseline of the same run. A figure whose run failed prints
// "not measured" (and counts as not met).
//
//   node bench/report.cjs FOLDER
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const folder = process.argv[2];
const read = (name) => {
  try {
    return fs.readFileSync(path.join(folder, name), 'utf8');
  } catch {
    return null;
  }
};

// Google Benchmark's JSON: the median aggregate of a benchmark, or its one run.
function gbench(name) {
  const text = read(`${name}.json`);
  if (!text) return null;
  try {
    return JSON.parse(text).benchmarks || null;
  } catch {
    return null;
  }
}
// Google Benchmark appends the run's settings to its name ("BM_X/repeats:5").
const isRun = (b, runName) => b.run_name === runName || (b.run_name || '').startsWith(`${runName}/`);
function entry(benchmarks, runName) {
  if (!benchmarks) return null;
  const runs = benchmarks.filter((b) => isRun(b, runName) && !b.error_occurred);
  return runs.find((b) => b.aggregate_name === 'median') || runs.find((b) => b.run_type === 'iteration') || null;
}
const toMs = (b, key) => {
  const scale = { ns: 1e-6, us: 1e-3, ms: 1, s: 1000 }[b.time_unit] ?? 1;
  return b[key] * scale;
};

function median(values) {
  const sorted = values.filter(Number.isFinite).sort((a, b) => a - b);
  if (sorted.length === 0) return NaN;
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

const rows = [];
// goal: { max } on the ratio (or on the value when there is no baseline), with `under` an
// additional bound on the value.
function figure(name, value, unit, baseline, goal) {
  const ratio = baseline !== undefined && baseline !== null ? value / baseline : undefined;
  const checked = ratio !== undefined && goal.on !== 'value' ? ratio : value;
  let met = Number.isFinite(checked) && checked <= goal.max;
  if (goal.under !== undefined) met = met && Number.isFinite(value) && value < goal.under;
  rows.push({ name, value, unit, baseline, ratio, goal: goal.text, met });
}
function missing(name, goal) {
  rows.push({ name, missing: true, goal });
}

// --- the benchmarks that compare two medians of one Google Benchmark program -------------
function pair(program, name, measured, baseline, kind, max, text) {
  const b = gbench(program);
  const top = entry(b, measured);
  const bottom = entry(b, baseline);
  if (!top || !bottom) return missing(name, text);
  figure(name, toMs(top, kind), 'ms', toMs(bottom, kind), { max, text });
}
pair('manifest_bench', 'catalogue parse + validate, 5,000 manifests (vs bare parse)', 'BM_ParseAndValidate', 'BM_BareParse', 'cpu_time', 1.5, 'ratio <= 1.5');
pair('catalogue_sync_bench', 'catalogue sync, 5,000 tools (vs curl + bare parse)', 'BM_HubSync', 'BM_CurlAndParse', 'real_time', 1.5, 'ratio <= 1.5');
pair('ui_render_bench', 'download tick render + diff, 1,000 tiles (vs whole-tree HTML)', 'BM_RenderAndDiff', 'BM_WholeTreeHtml', 'cpu_time', 0.25, 'ratio <= 0.25');
pair('state_store_bench', 'local state save, 1 MiB (vs bare write + fsync)', 'BM_WriteLocalState', 'BM_BareWriteAndFlush', 'real_time', 2, 'ratio <= 2');
pair('install_bench', '256 MiB install (vs curl -o + sha256sum + openssl verify)', 'BM_HubInstall', 'BM_CurlSha256sumOpensslVerify', 'real_time', 1.2, 'ratio <= 1.2');

{
  const tick = /one progress tick with \d+ tools on screen: (\d+) bytes/.exec(read('ui_render_bench.txt') || '');
  if (tick) figure('download tick message, 1,000 tiles', Number(tick[1]), 'bytes', undefined, { max: 1023, text: '< 1024 bytes' });
  else missing('download tick message, 1,000 tiles', '< 1024 bytes');
}
{
  const install = entry(gbench('install_bench'), 'BM_HubInstall');
  const all = (gbench('install_bench') || []).filter((b) => isRun(b, 'BM_HubInstall') && b.run_type === 'iteration');
  const growth = all.length ? Math.max(...all.map((b) => b.peakGrowthMiB)) : install ? install.peakGrowthMiB : undefined;
  if (growth !== undefined) figure('256 MiB install: peak memory growth (max of runs)', growth, 'MiB', undefined, { max: 8, text: '<= 8 MiB' });
  else missing('256 MiB install: peak memory growth (max of runs)', '<= 8 MiB');
}
{
  const b = gbench('state_persistence_bench');
  const coalesced = entry(b, 'DownloadSaves/coalesced');
  const every = entry(b, 'DownloadSaves/every_change');
  if (coalesced && every) {
    // The peak rate (one second over the shortest time between two writes): a 10 s download
    // writes its start and then one document a second, 11 in all (coalesced.writes).
    figure(`state writes per second of download (peak; ${coalesced.writes} writes in ${coalesced.chunks / 1000} s)`, coalesced.peak_writes_per_s, '/s', every.writes_per_download_s, { on: 'value', max: 1, text: '<= 1 /s' });
    figure('state file after the last chunk equals the final state', coalesced.file_is_final_state, '(1 = yes)', undefined, { on: 'value', max: Infinity, under: 2, text: '= 1' });
    rows[rows.length - 1].met = coalesced.file_is_final_state === 1;
  } else {
    missing('state writes per second of download', '<= 1 /s');
  }
}

// --- the library search ---------------------------------------------------------------
{
  const text = read('library_keystroke_bench.txt') || '';
  const m = /p99 ([\d.]+) ms/.exec(text);
  const whole = /whole view rendered and serialised \(median of \d+\): ([\d.]+) ms/.exec(text);
  if (m) figure('library keystroke, C++ view + diff + patch, 5,000 tools, p99', Number(m[1]), 'ms', whole ? Number(whole[1]) : undefined, { on: 'value', max: Infinity, under: 16, text: '< 16 ms' });
  else missing('library keystroke, C++ view + diff + patch, 5,000 tools, p99', '< 16 ms');
}
{
  const text = read('library_search_latency.txt') || '';
  const get = (key) => {
    const m = new RegExp(`^library_search_latency ${key} ([\\d.]+)`, 'm').exec(text);
    return m ? Number(m[1]) : undefined;
  };
  const total = get('keystroke_total_p99');
  const whole = get('whole_frame_median');
  if (total !== undefined) figure('library search keystroke -> patched page, 5,000 tools, p99', total, 'ms', whole, { on: 'value', max: 16, text: '<= 16 ms' });
  else missing('library search keystroke -> patched page, 5,000 tools, p99', '<= 16 ms');
}

// --- the start against the floor --------------------------------------------------------
// Like for like: the hub's start in a fresh home against the floor's start in a fresh home,
// and the hub's second start against the floor's second start (the warm floor). A first start
// in an empty home pays the environment's own first-start costs (fontconfig's cache, WebKit's
// own files), which a bare web view pays as well. Both paint without compositing layers.
const notes = [];
{
  const runs = { floor: [], 'floor-fresh': [], fresh: [], second: [], catalogue: [], 'layers-fresh': [], layers: [], 'floor-nogl-fresh': [], 'floor-nogl': [] };
  for (const line of (read('start.txt') || '').split('\n')) {
    const f = line.trim().split(/\s+/);
    if (f[0] === 'start' && runs[f[1]]) runs[f[1]].push({ first: Number(f[2]), settled: Number(f[3]), pss: Number(f[4]), pssAt: Number(f[5]), synced: Number(f[6]) });
  }
  const m = (kind, key) => median(runs[kind].map((r) => r[key]));
  const counted = (kind) => runs[kind].filter((r) => Number.isFinite(r.settled)).length;
  if (counted('floor') && counted('floor-fresh') && counted('fresh') && counted('second')) {
    const n = `${counted('fresh')}/${counted('floor-fresh')} runs`;
    const w = `${counted('second')}/${counted('floor')} runs`;
    figure(`exec -> first paint, fresh home vs fresh floor (median, ${n})`, m('fresh', 'first'), 'ms', m('floor-fresh', 'first'), { max: 1.1, text: 'ratio <= 1.1' });
    figure(`exec -> first paint, second start vs warm floor (median, ${w})`, m('second', 'first'), 'ms', m('floor', 'first'), { max: 1.1, text: 'ratio <= 1.1' });
    figure('exec -> settled shell, fresh home vs fresh floor (median)', m('fresh', 'settled'), 'ms', m('floor-fresh', 'settled'), { max: 1.25, text: 'ratio <= 1.25' });
    figure('exec -> settled shell, second start vs warm floor (median)', m('second', 'settled'), 'ms', m('floor', 'settled'), { max: 1.25, text: 'ratio <= 1.25' });
    const slowest = (kind) => Math.max(...runs[kind].map((r) => r.settled));
    figure('exec -> settled shell, slowest fresh-home start vs fresh floor (median)', slowest('fresh'), 'ms', m('floor-fresh', 'settled'), { max: 1.25, text: 'ratio <= 1.25' });
    figure('exec -> settled shell, slowest second start vs warm floor (median)', slowest('second'), 'ms', m('floor', 'settled'), { max: 1.25, text: 'ratio <= 1.25' });
    const pss = m('second', 'pss');
    const floorPss = m('floor', 'pss');
    if (Number.isFinite(pss) && Number.isFinite(floorPss)) figure('PSS of the process tree 6 s after exec, second start vs warm floor (no catalogue)', pss / 1024, 'MiB', floorPss / 1024, { max: 1.1, text: 'ratio <= 1.10' });
    else missing('PSS of the process tree 6 s after exec', 'ratio <= 1.10');
    // Only the runs whose launch sync had ended when the PSS was taken.
    const synced = runs.catalogue.filter((r) => Number.isFinite(r.pss) && r.synced <= r.pssAt);
    const catalogueName = `PSS of the process tree 6 s after exec, demo catalogue of 1,000 tools synced (${synced.length}/${runs.catalogue.length} runs)`;
    if (synced.length && Number.isFinite(floorPss)) figure(catalogueName, median(synced.map((r) => r.pss)) / 1024, 'MiB', floorPss / 1024, { max: 1.1, text: 'ratio <= 1.10' });
    else missing(catalogueName, 'ratio <= 1.10');
    // What a first start costs in this environment, the floor's and the hub's alike.
    const ms = (v) => `${Math.round(v)} ms`;
    notes.push(`floor settled: fresh home ${ms(m('floor-fresh', 'settled'))}, warm ${ms(m('floor', 'settled'))} (${(m('floor-fresh', 'settled') / m('floor', 'settled')).toFixed(2)}x)`);
    notes.push(`hub settled: fresh home ${ms(m('fresh', 'settled'))}, second start ${ms(m('second', 'settled'))} (${(m('fresh', 'settled') / m('second', 'settled')).toFixed(2)}x)`);
    notes.push(`hub fresh home vs warm floor (not like for like): ${(m('fresh', 'settled') / m('floor', 'settled')).toFixed(2)}x`);
    // What painting without compositing layers is worth: the same bare window with WebKit's
    // default painting (layers composed with OpenGL, here in software).
    if (counted('layers-fresh') && counted('layers')) {
      notes.push(`floor with WebKit's default painting: settled fresh home ${ms(m('layers-fresh', 'settled'))}, warm ${ms(m('layers', 'settled'))}, PSS ${(m('layers', 'pss') / 1024).toFixed(0)} MiB (hub: ${ms(m('fresh', 'settled'))}, ${ms(m('second', 'settled'))}, ${(m('second', 'pss') / 1024).toFixed(0)} MiB)`);
    }
    // The floor with the hub's start-up (no OpenGL driver in its window's process), against
    // which the rest of the hub's start compares like for like.
    if (counted('floor-nogl-fresh') && counted('floor-nogl')) {
      const x = (a, b) => `${(a / b).toFixed(2)}x`;
      notes.push(`floor without the OpenGL driver in its window's process, as the hub starts: first paint fresh home ${ms(m('floor-nogl-fresh', 'first'))}, warm ${ms(m('floor-nogl', 'first'))}, PSS ${(m('floor-nogl', 'pss') / 1024).toFixed(0)} MiB; the hub against it: first paint ${x(m('fresh', 'first'), m('floor-nogl-fresh', 'first'))} fresh, ${x(m('second', 'first'), m('floor-nogl', 'first'))} second, PSS ${x(m('second', 'pss'), m('floor-nogl', 'pss'))}`);
    }
    // How far a single start strays on this machine: the floor's own slowest start against its
    // median, beside the hub's slowest against the floor's slowest of the same rounds.
    for (const [hub, floor, name] of [['fresh', 'floor-fresh', 'fresh home'], ['second', 'floor', 'warm']]) {
      notes.push(`slowest start, ${name}: floor ${ms(slowest(floor))} (${(slowest(floor) / m(floor, 'settled')).toFixed(2)}x its median), hub ${ms(slowest(hub))} (${(slowest(hub) / slowest(floor)).toFixed(2)}x the floor's slowest)`);
    }
  } else {
    missing('exec -> first paint / settled shell (start benchmark)', 'ratio <= 1.1 / 1.25');
  }
}

// --- UI responsiveness during an install --------------------------------------------------
{
  const text = read('heartbeat.txt') || '';
  const busy = /^heartbeat busy_p99 ([\d.]+)/m.exec(text);
  const idle = /^heartbeat idle_p99 ([\d.]+)/m.exec(text);
  if (busy && idle) figure('UI heartbeat p99 lateness during a 256 MiB install (vs idle)', Number(busy[1]), 'ms', Number(idle[1]), { max: 2, under: 16, text: 'ratio <= 2 and < 16 ms' });
  else missing('UI heartbeat p99 lateness during a 256 MiB install (vs idle)', 'ratio <= 2 and < 16 ms');
  // The same install with a GLib timeout as the beat: late also by GLib's whole-millisecond
  // waits, which a key press does not wait for.
  const timeout = read('heartbeat-timeout.txt') || '';
  const tBusy = /^heartbeat busy_p99 ([\d.]+)/m.exec(timeout);
  const tIdle = /^heartbeat idle_p99 ([\d.]+)/m.exec(timeout);
  if (tBusy && tIdle) notes.push(`heartbeat beating with a GLib timeout (whole-millisecond waits): busy p99 ${tBusy[1]} ms, idle p99 ${tIdle[1]} ms`);
}

const fmt = (v) => (v === undefined || v === null ? '-' : Number.isFinite(v) ? (Math.abs(v) >= 100 ? v.toFixed(0) : v.toFixed(3)) : String(v));
let notMet = 0;
for (const r of rows) {
  if (r.missing) {
    notMet++;
    console.log(`${r.name} | not measured | - | - | ${r.goal} | not met`);
    continue;
  }
  if (!r.met) notMet++;
  const baseline = r.baseline === undefined || r.baseline === null ? '-' : `${fmt(r.baseline)} ${r.unit}`;
  console.log(`${r.name} | ${fmt(r.value)} ${r.unit} | ${baseline} | ${r.ratio === undefined ? '-' : fmt(r.ratio)} | ${r.goal} | ${r.met ? 'met' : 'not met'}`);
}
for (const note of notes) console.log(`note: ${note}`);
process.exitCode = notMet ? 1 : 0;
