// The start benchmark's 1,000-tool catalogue: the demo catalogue's tools followed by the
// generated ones, printed as one manifest list for `kitelane-devserver --catalog`. The
// generated list was fetched from a devserver at ORIGIN; its addresses go back to the
// `{{origin}}` placeholder, so the server that serves the list fills in its own.
//
//   node bench/merge_catalogue.cjs DEMO_LIST GENERATED_LIST ORIGIN > manifests.json
'use strict';

const fs = require('node:fs');

const [demoFile, generatedFile, origin] = process.argv.slice(2);
if (!demoFile || !generatedFile || !origin) {
  console.error('usage: node bench/merge_catalogue.cjs DEMO_LIST GENERATED_LIST ORIGIN');
  process.exit(2);
}
const demo = JSON.parse(fs.readFileSync(demoFile, 'utf8'));
const generated = JSON.parse(fs.readFileSync(generatedFile, 'utf8').split(origin).join('{{origin}}'));
const ids = new Set(demo.manifests.map((m) => m.id));
const extra = generated.manifests.filter((m) => !ids.has(m.id));
process.stdout.write(`${JSON.stringify({ ...demo, manifests: demo.manifests.concat(extra) }, null, 1)}\n`);
