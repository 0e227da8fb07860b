// The system's processes as /proc shows them, for tests and benchmarks that look at the hub's
// process tree (the hub and the web view's processes it starts).
'use strict';

const fs = require('node:fs');
const { execFileSync } = require('node:child_process');

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).trim());

// Every process: its id, its parent's, its command name and the processor time (user +
// system, ms) it has used so far.
function processTable() {
  const all = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const text = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      // The fields after the command name (which may hold spaces), from the state on.
      const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
      const command = text.slice(text.indexOf('(') + 1, text.lastIndexOf(')'));
      all.push({ pid: Number(name), ppid: Number(f[1]), command, cpuMs: (Number(f[11]) + Number(f[12])) * TICK_MS });
    } catch {
      // The process ended meanwhile.
    }
  }
  return all;
}

// The processes started by `root` and by those it started, in `table`.
function descendants(table, root) {
  const inTree = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of table) {
      if (!inTree.has(p.pid) && inTree.has(p.ppid)) {
        inTree.add(p.pid);
        grew = true;
      }
    }
  }
  return table.filter((p) => p.pid !== root && inTree.has(p.pid));
}

module.exports = { descendants, processTable };
