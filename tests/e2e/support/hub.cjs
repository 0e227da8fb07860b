// Starting the real hub for a test: the demo services (kitelane-devserver on a free port),
// WebKitWebDriver on a free port, and a WebDriver session whose browser is kitelane-hub
// started with --automation and the devserver's catalogue. Each hub gets its own data and
// state folders, so nothing of the user's (or of another test) is touched, and a restart can
// reuse the folders of the hub before it.
//
// Environment (set by CTest): KL_HUB_EXECUTABLE, KL_DEVSERVER_EXECUTABLE, KL_E2E_NODE_MODULES,
// and optionally KL_E2E_ARTIFACTS (default: tests/e2e/artifacts).
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const net = require('node:net');
const path = require('node:path');
const http = require('node:http');
const { execFileSync, spawn } = require('node:child_process');

const modules = process.env.KL_E2E_NODE_MODULES || path.join(__dirname, '..', 'node_modules');
const { WebDriver, Capabilities, By, until } = require(path.join(modules, 'selenium-webdriver'));
const webdriverHttp = require(path.join(modules, 'selenium-webdriver', 'http'));

const HUB = process.env.KL_HUB_EXECUTABLE;
const DEVSERVER = process.env.KL_DEVSERVER_EXECUTABLE;
const ARTIFACTS = process.env.KL_E2E_ARTIFACTS || path.join(__dirname, '..', 'artifacts');
const RUN_HUB = path.join(__dirname, 'run-hub.sh');

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Polls `check` (sync or async) until it returns a truthy value; fails with `what` after
// `timeoutMs`. For conditions without an event to wait on (a file on disk, a process exit).
async function waitFor(check, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (error) {
      last = error;
    }
    if (Date.now() > end) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await delay(50);
  }
}

// A loopback port that was free a moment ago. Another process may take it before the caller
// binds it: whoever uses it must check that it got the port (see startDriver).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// The inodes of the TCP sockets listening on `port` (IPv4 and IPv6), from /proc/net.
function listeningInodes(port) {
  const inodes = new Set();
  const hexPort = port.toString(16).toUpperCase().padStart(4, '0');
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(table, 'utf8');
    } catch (error) {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      // local_address is ADDRESS:PORT; state 0A is LISTEN; the inode is the tenth field.
      if (fields.length > 9 && fields[1].endsWith(`:${hexPort}`) && fields[3] === '0A') {
        inodes.add(fields[9]);
      }
    }
  }
  return inodes;
}

// Whether process `pid` itself holds a socket listening on `port`: a port taken by another
// process between freePort() and the bind answers like ours would, so an answer alone does
// not tell.
function listensOn(pid, port) {
  const inodes = listeningInodes(port);
  if (inodes.size === 0) return false;
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch (error) {
    return false;
  }
  return fds.some((fd) => {
    try {
      const match = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      return !!match && inodes.has(match[1]);
    } catch (error) {
      return false;
    }
  });
}

function httpGet(url) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, (response) => {
      let body = '';
      response.setEncoding('utf8');
      response.on('data', (chunk) => (body += chunk));
      response.on('end', () => resolve({ status: response.statusCode, body }));
    });
    request.on('error', reject);
    request.setTimeout(2000, () => request.destroy(new Error('no answer')));
  });
}

function isRunning(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (error) {
    return error.code === 'EPERM';
  }
}

// The same demo services with a catalogue address that selects `faults` (devserver/README.md),
// e.g. "bad-signature=batch-rename": what startHub takes as its devserver.
function withCatalogueFaults(devserver, faults) {
  return {
    ...devserver,
    catalogueUrl: `${devserver.url}/_fault/${faults}/kitelane/tools/stable/manifests.json`,
  };
}

// kitelane-devserver on a free loopback port; resolves once it prints its address. Its
// account service keeps its database in a file of its own (`accountDb`, for the staff
// commands: admin(…)), with a low password work factor so that sign-ins stay quick.
// `extraArgs` are more of its options (such as --catalog DIR --packages DIR).
function startDevserver(extraArgs = []) {
  const accountFolder = fs.mkdtempSync(path.join(os.tmpdir(), 'kl-e2e-accounts-'));
  const accountDb = path.join(accountFolder, 'accounts.sqlite');
  return new Promise((resolve, reject) => {
    const args = ['--port', '0', '--exit-with-parent', '--account-db', accountDb, '--password-iterations', '1000', ...extraArgs];
    const child = spawn(DEVSERVER, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let buffered = '';
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`kitelane-devserver ended early (${code})`)));
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      const newline = buffered.indexOf('\n');
      if (newline < 0) return;
      const line = JSON.parse(buffered.slice(0, newline));
      child.stdout.resume();
      resolve({
        url: line.url,
        catalogueUrl: `${line.url}/kitelane/tools/stable/manifests.json`,
        accountUrl: line.url,
        accountDb,
        // A staff command on the account database: admin('reply', '--ticket', id, …).
        admin: (...adminArgs) =>
          execFileSync(DEVSERVER, ['admin', adminArgs[0], '--db', accountDb, ...adminArgs.slice(1)], {
            encoding: 'utf8',
          }),
        stop: async () => {
          await stopChild(child);
          fs.rmSync(accountFolder, { recursive: true, force: true });
        },
      });
    });
  });
}

// One devserver for every test of a file (`test` is node:test): started before the first test
// and stopped after the last. The object returned is filled in when it has started, so tests
// use it inside their bodies; `faults`, when given, selects catalogue faults for all of them
// (withCatalogueFaults).
function sharedDevserver(test, faults) {
  const devserver = {};
  let started = null;
  test.before(async () => {
    started = await startDevserver();
    Object.assign(devserver, faults ? withCatalogueFaults(started, faults) : started);
  });
  test.after(async () => {
    if (started) await started.stop();
  });
  return devserver;
}

async function stopChild(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await exited;
  clearTimeout(timer);
}

function safeName(name) {
  return name.replace(/[^A-Za-z0-9._-]+/g, '-').slice(0, 60);
}

// A hub's own folders: XDG data and state under one temporary folder.
function makeFolders(name) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), `kl-e2e-${safeName(name)}-`));
  const folders = {
    root,
    data: path.join(root, 'data'),
    state: path.join(root, 'state'),
    stderr: path.join(root, 'hub-stderr.txt'),
    pidFile: path.join(root, 'hub.pid'),
    driverLog: path.join(root, 'webdriver.txt'),
    stateDocument: path.join(root, 'data', 'com.kitelane.hub', 'local-state.json'),
    // Where the demo tools the hub starts write what they were started with.
    toolReport: path.join(root, 'tool-report.json'),
  };
  fs.mkdirSync(folders.data, { recursive: true });
  fs.mkdirSync(folders.state, { recursive: true });
  return folders;
}

// The folder the hub installs the tool `id` into (its versions under it, `current` the one
// that starts).
function installedTool(folders, id) {
  return path.join(folders.data, 'com.kitelane.hub', 'installed-tools', id);
}

// The state document the hub wrote, parsed; null while there is none.
function readStateDocument(folders) {
  try {
    return JSON.parse(fs.readFileSync(folders.stateDocument, 'utf8'));
  } catch (error) {
    return null;
  }
}

// The process id of the hub started in `folders` (run-hub.sh writes it), or null.
function readHubPid(folders) {
  try {
    return Number(fs.readFileSync(folders.pidFile, 'utf8').trim()) || null;
  } catch (error) {
    return null;
  }
}

// WebKitWebDriver for one set of folders: the hubs it starts inherit its environment (and
// `extraEnv`). The driver cannot pick its own port, so it gets one that was free a moment ago;
// when another process took that port first, the driver ends at once (it cannot listen) and
// the next attempt takes another port.
async function startDriver(folders, extraEnv = {}) {
  const env = {
    ...process.env,
    ...extraEnv,
    XDG_DATA_HOME: folders.data,
    XDG_STATE_HOME: folders.state,
    KL_E2E_HUB_STDERR: folders.stderr,
    KL_E2E_HUB_PID: folders.pidFile,
    KITELANE_DEMO_REPORT: folders.toolReport,
  };
  let lastError;
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const log = fs.openSync(folders.driverLog, 'a');
    const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    let exited = false;
    child.once('exit', () => (exited = true));
    const url = `http://127.0.0.1:${port}`;
    try {
      const outcome = await waitFor(
        async () => {
          if (exited) return 'ended';
          if (!listensOn(child.pid, port)) return false;
          return (await httpGet(`${url}/status`)).status === 200 && 'up';
        },
        'WebKitWebDriver',
        10000,
      );
      if (outcome === 'up') return { url, stop: () => stopChild(child) };
      lastError = new Error(`WebKitWebDriver could not listen on port ${port}`);
    } catch (error) {
      lastError = error;
      await stopChild(child);
    }
  }
  throw lastError;
}

class Hub {
  constructor(name, folders, driverProcess, driver) {
    this.name = name;
    this.folders = folders;
    this.driverProcess = driverProcess;
    this.driver = driver;
  }

  // The document element's language, the route fragment and similar page facts.
  script(source, ...args) {
    return this.driver.executeScript(source, ...args);
  }

  // Runs `source` as the body of an async function and resolves with its result.
  run(source, ...args) {
    return this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       Promise.resolve().then(async () => { ${source} }).then(done, (e) => done({ error: String(e) }));`,
      ...args,
    );
  }

  // Resolves once the page has drawn the frames it had received (two animation frames).
  settle() {
    return this.run('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
  }

  waitUntil(check, what, timeoutMs = 15000) {
    return this.driver.wait(check, timeoutMs, `timed out waiting for ${what}`);
  }

  async waitForShell() {
    await this.driver.wait(until.elementLocated(By.css('.app-shell')), 20000, 'the shell never appeared');
  }

  find(css) {
    return this.driver.findElement(By.css(css));
  }

  findAll(css) {
    return this.driver.findElements(By.css(css));
  }

  stateDocument() {
    return readStateDocument(this.folders);
  }

  hubPid() {
    return readHubPid(this.folders);
  }

  async screenshot(file) {
    fs.mkdirSync(path.dirname(file), { recursive: true });
    // WebKit's driver takes the picture after the view's next painted update. Painting without
    // compositing layers (as the hub does), no update comes after a resize until something
    // on the page changes, so the page is nudged with an invisible change until the picture
    // arrives (a transparent outline on the root, painted but not seen).
    const outline = (on) =>
      this.driver
        .executeScript("document.documentElement.style.outline = arguments[0] ? '1px solid transparent' : '';", on)
        .catch(() => {});
    let taken = false;
    const picture = this.driver.takeScreenshot().finally(() => {
      taken = true;
    });
    for (let nudge = 0; ; nudge++) {
      await Promise.race([picture.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 100))]);
      if (taken) break;
      await outline(nudge % 2 === 0);
    }
    const encoded = await picture;
    await outline(false);
    fs.writeFileSync(file, Buffer.from(encoded, 'base64'));
  }

  // What a failed step leaves behind: a screenshot and the hub's standard error stream.
  async saveFailure(testName) {
    const folder = path.join(ARTIFACTS, 'failures', safeName(testName));
    fs.mkdirSync(folder, { recursive: true });
    try {
      await this.screenshot(path.join(folder, 'screenshot.png'));
    } catch (error) {
      fs.writeFileSync(path.join(folder, 'screenshot-failed.txt'), String(error));
    }
    for (const [from, to] of [
      [this.folders.stderr, 'hub-stderr.txt'],
      [this.folders.driverLog, 'webdriver.txt'],
      [this.folders.stateDocument, 'local-state.json'],
    ]) {
      if (fs.existsSync(from)) fs.copyFileSync(from, path.join(folder, to));
    }
    return folder;
  }

  // Ends the session (the hub closes its window and exits) and waits for the hub to go.
  async quit() {
    const pid = this.hubPid();
    try {
      await this.driver.quit();
    } catch (error) {
      // The session may already be gone with its window.
    }
    if (pid) {
      try {
        await waitFor(() => !isRunning(pid), 'the hub to exit', 15000);
      } catch (error) {
        process.kill(pid, 'SIGKILL');
        throw error;
      }
    }
    await this.driverProcess.stop();
  }
}

// Starts a hub (its own WebKitWebDriver, a new session) in `folders`, or in fresh folders.
// The hub uses the devserver's catalogue and account service; `options.accountUrl` names
// another account service address, `options.env` adds to the hub's environment.
async function startHub(name, devserver, folders = makeFolders(name), options = {}) {
  fs.rmSync(folders.pidFile, { force: true });
  const driverProcess = await startDriver(folders, options.env);
  const accountUrl = options.accountUrl || devserver.accountUrl || devserver.url;
  const capabilities = new Capabilities({
    'webkitgtk:browserOptions': {
      binary: RUN_HUB,
      args: ['--automation', '--catalogue-url', devserver.catalogueUrl, '--account-url', accountUrl],
    },
  });
  const executor = new webdriverHttp.Executor(new webdriverHttp.HttpClient(driverProcess.url));
  let driver;
  const watch = new AbortController();
  try {
    driver = WebDriver.createSession(executor, capabilities);
    // The driver waits for the browser without end when the hub exits early (a refused
    // option, no display): watch the hub's process meanwhile, and stop watching once the
    // session is up.
    await Promise.race([driver.getSession(), hubEndedEarly(folders, watch.signal)]);
  } catch (error) {
    await driverProcess.stop();
    throw error;
  } finally {
    watch.abort();
  }
  const hub = new Hub(name, folders, driverProcess, driver);
  // Waits inside the page (executeAsyncScript) may take as long as a download.
  await driver.manage().setTimeouts({ script: 120000 });
  await hub.waitForShell();
  return hub;
}

// Rejects when the hub started for a session is gone before the session is up, or when no
// session comes within 30 s; resolves (and stops watching) once `signal` is aborted.
async function hubEndedEarly(folders, signal) {
  const end = Date.now() + 30000;
  while (!signal.aborted) {
    await delay(100);
    if (signal.aborted) return;
    const pid = readHubPid(folders);
    const gone = pid && !isRunning(pid);
    if (gone || Date.now() > end) {
      let stderr = '';
      try {
        stderr = fs.readFileSync(folders.stderr, 'utf8');
      } catch (error) {
        // nothing written
      }
      throw new Error(
        `${gone ? 'the hub exited' : 'no WebDriver session within 30 s'}; hub stderr:\n${stderr}`,
      );
    }
  }
}

// Runs a test body with a started hub; a failing step leaves its screenshot and stderr.
// Folders made here are removed afterwards; folders passed in belong to the caller.
async function withHub(t, devserver, body, folders) {
  const ownFolders = !folders;
  const used = folders || makeFolders(t.name);
  try {
    const hub = await startHub(t.name, devserver, used);
    try {
      await body(hub);
    } catch (error) {
      const folder = await hub.saveFailure(t.name);
      error.message += `\n(screenshot and hub stderr in ${folder})`;
      throw error;
    } finally {
      await hub.quit();
    }
  } finally {
    if (ownFolders) removeFolders(used);
  }
}

// One hub session in `folders` whose `steps` ([title, async (hub) => …] pairs) run as
// subtests of `t`, in order: a failing step leaves its screenshot and the hub's stderr, and
// the hub is closed (as the window's close would) after the last step in any case. `options`
// as for startHub.
async function runSession(t, name, devserver, folders, steps, options = {}) {
  const hub = await startHub(name, devserver, folders, options);
  try {
    for (const [title, step] of steps) {
      await t.test(title, async () => {
        try {
          await step(hub);
        } catch (error) {
          const folder = await hub.saveFailure(`${name}-${title}`);
          error.message += `\n(screenshot and hub stderr in ${folder})`;
          throw error;
        }
      });
    }
  } finally {
    await hub.quit();
  }
}

function removeFolders(folders) {
  fs.rmSync(folders.root, { recursive: true, force: true });
}

module.exports = {
  ARTIFACTS,
  By,
  Key: require(path.join(modules, 'selenium-webdriver')).Key,
  installedTool,
  makeFolders,
  readStateDocument,
  removeFolders,
  runSession,
  sharedDevserver,
  startDevserver,
  startHub,
  waitFor,
  withCatalogueFaults,
  withHub,
};
