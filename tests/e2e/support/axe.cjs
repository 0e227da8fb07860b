// axe-core (npm, pinned by the suite's lock file) inside the real web view: the rules run on
// the page as the hub drew it, with the fonts, styles and layout of the window.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const modules = process.env.KL_E2E_NODE_MODULES || path.join(__dirname, '..', 'node_modules');
const AXE_SOURCE = fs.readFileSync(path.join(modules, 'axe-core', 'axe.min.js'), 'utf8');

// The impacts that fail the suite.
const FAILING_IMPACTS = ['serious', 'critical'];

// Runs every rule of the WCAG 2.x A and AA levels and the best practices on the whole
// document; answers the violations as plain data, one entry per rule with its nodes.
async function axeViolations(hub) {
  const loaded = await hub.script('return typeof window.axe === "object";');
  if (!loaded) await hub.script(AXE_SOURCE);
  const result = await hub.run(
    `// Colours are read as drawn: let hover and state transitions end first.
     await Promise.all(document.getAnimations()
       .filter((a) => Number.isFinite(a.effect && a.effect.getComputedTiming().endTime))
       .map((a) => a.finished.catch(() => null)));
     const results = await window.axe.run(document, {
       runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
       resultTypes: ['violations'],
     });
     return results.violations.map((v) => ({
       id: v.id,
       impact: v.impact,
       help: v.help,
       nodes: v.nodes.map((n) => ({ target: n.target.join(' '), summary: n.failureSummary, html: n.html.slice(0, 200) })),
     }));`,
  );
  if (!Array.isArray(result)) throw new Error(`axe did not run: ${JSON.stringify(result)}`);
  return result;
}

// The serious and critical violations, each as one readable line per node.
function failing(violations) {
  const lines = [];
  for (const violation of violations) {
    if (!FAILING_IMPACTS.includes(violation.impact)) continue;
    for (const node of violation.nodes) {
      lines.push(`${violation.impact} ${violation.id} (${violation.help}) at ${node.target}: ${node.summary}`);
    }
  }
  return lines;
}

module.exports = { axeViolations, failing, FAILING_IMPACTS };
