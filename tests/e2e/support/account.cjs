// Reading and driving the account entry, the account dialogs, the feedback view and its
// dialogs in the real window, by the class names they draw. Shared by the account walk
// (account.test.cjs) and the screenshot command.
//
// accountFacts() reads everything a check looks at in one page round trip; waitForAccount()
// evaluates a condition on those facts inside the page on every change of the document, so
// a wait ends as soon as the page shows what it waits for.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const { typeInto, waitForFacts } = require('./views.cjs');

// Runs in the page: the account side of the window as plain data.
function collectAccountFacts() {
  const text = (node) => (node ? node.textContent.replace(/\s+/g, ' ').trim() : null);
  const all = (root, css) => (root ? [...root.querySelectorAll(css)] : []);
  const button = (node) => node && {
    label: text(node),
    disabled: node.disabled === true,
  };
  const entry = document.querySelector('.account-entry');
  const dialogs = all(document, '[role="dialog"]');
  const dialogOf = (css) => document.querySelector(`[role="dialog"]${css}`);
  const signIn = dialogOf('.auth-dialog:not(.logout-confirm-dialog)');
  const newTicket = dialogOf('.feedback-dialog:not(.feedback-dialog-wide)');
  const detail = dialogOf('.feedback-dialog-wide');
  const view = document.querySelector('.workspace-main .feedback-view');
  const errorOf = (root) => text(root && root.querySelector('.feedback-error, .auth-dialog-error'));
  const attachments = (root) => all(root, '.feedback-local-attachment').map((row) => {
    const img = row.querySelector('img');
    return {
      name: text(row.querySelector('.feedback-local-attachment-name')),
      size: text(row.querySelector('.feedback-local-attachment-size')),
      src: img && img.getAttribute('src'),
      alt: img && img.getAttribute('alt'),
      loaded: !!img && img.complete && img.naturalWidth > 0,
    };
  });
  const addButton = (root) => button(root && root.querySelector('.feedback-attachment-box [data-kl-pick]'));
  return {
    lang: document.documentElement.lang,
    hash: location.hash,
    focusInDialog: dialogs.some((d) => d.contains(document.activeElement)),
    entry: entry && {
      signedIn: entry.classList.contains('is-signed-in'),
      status: text(entry.querySelector('.account-entry-status')),
      account: text(entry.querySelector('.account-entry-account')),
    },
    signOutButton: button(document.querySelector('.dock-footer .dock-logout-button')),
    dialogs: dialogs.map((d) => text(d.querySelector('h2'))),
    signIn: signIn && {
      email: signIn.querySelector('input[type="email"]').value,
      password: signIn.querySelector('input[type="password"]').value,
      invalid: all(signIn, 'input[aria-invalid="true"]').length,
      error: errorOf(signIn),
      checks: all(signIn, '.kl-checkbox-input').map((n) => ({ checked: n.checked, disabled: n.disabled })),
      actions: all(signIn, '.remote-auth-actions button').map(button),
    },
    signOut: text(dialogOf('.logout-confirm-dialog') && dialogOf('.logout-confirm-dialog').querySelector('h2')),
    view: view && {
      signedIn: !!view.querySelector('.feedback-list-section'),
      error: text(view.querySelector('.feedback-error')),
      notice: text(view.querySelector('.feedback-notice')),
      count: text(view.querySelector('.feedback-list-section .section-copy p')),
      empty: !!view.querySelector('.kl-empty-state'),
      rows: all(view, '.feedback-ticket-row').map((row) => ({
        id: JSON.parse(row.getAttribute('data-kl-args') || '{}').ticketId,
        title: text(row.querySelector('.feedback-ticket-title')),
        status: text(row.querySelector('.kl-status-badge')),
      })),
      refresh: button(all(view, '.feedback-list-actions button')[1]),
    },
    newTicket: newTicket && {
      type: text(newTicket.querySelector('#feedback-type-value')),
      tool: text(newTicket.querySelector('#feedback-tool-value')),
      contact: newTicket.querySelector('#new-ticket-contact').value,
      content: newTicket.querySelector('#new-ticket-content').value,
      attachments: attachments(newTicket),
      add: addButton(newTicket),
      error: errorOf(newTicket),
      submit: button(newTicket.querySelector('.tool-action-row .kl-button--primary')),
    },
    detail: detail && {
      title: text(detail.querySelector('h2')),
      status: text(detail.querySelector('.feedback-dialog-status .kl-status-badge')),
      tool: text(detail.querySelector('.feedback-tool-tag')),
      messages: all(detail, '.feedback-message').map((m) => ({
        author: text(m.querySelector('.feedback-message-head strong')),
        staff: m.classList.contains('is-site_owner'),
        content: text(m.querySelector('.feedback-message-content')),
        attachments: all(m, '.feedback-attachment-button').map(text),
      })),
      closed: text(detail.querySelector('.feedback-closed-panel')),
      reply: detail.querySelector('#ticket-reply-content') && detail.querySelector('#ticket-reply-content').value,
      attachments: attachments(detail),
      add: addButton(detail),
      send: button(detail.querySelector('.feedback-reply-actions .kl-button')),
      error: errorOf(detail),
    },
  };
}

const FACTS_SOURCE = `(${collectAccountFacts.toString()})`;

function accountFacts(hub) {
  return hub.script(`return ${FACTS_SOURCE}();`);
}

// Waits until `condition(facts, ...args)` holds in the page, on the account facts
// (views.waitForFacts: `condition` is sent as source and may only use its arguments).
// Resolves with the facts; on a timeout the error names `what` and shows the last facts.
function waitForAccount(hub, condition, args, what, timeoutMs = 20000) {
  return waitForFacts(hub, FACTS_SOURCE, condition, args, what, timeoutMs);
}

// --- Images ---------------------------------------------------------------------------------

function crc32(buffer) {
  let crc = ~0;
  for (const byte of buffer) {
    crc ^= byte;
    for (let k = 0; k < 8; k++) crc = (crc >>> 1) ^ (0xedb88320 & -(crc & 1));
  }
  return ~crc >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

// A real PNG of `width` × `height` pixels: vertical stripes of the given RGB colours.
function stripedPng(width, height, colours) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // truecolour
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(1 + width * 3);
    for (let x = 0; x < width; x++) {
      const [r, g, b] = colours[Math.floor((x * colours.length) / width)];
      row.writeUInt8(r, 1 + x * 3);
      row.writeUInt8(g, 2 + x * 3);
      row.writeUInt8(b, 3 + x * 3);
    }
    rows.push(row);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// A screenshot-like image and a photo-like one, different enough to tell apart when opened.
const SCREENSHOT_PNG = stripedPng(320, 200, [[11, 107, 255], [244, 247, 251], [22, 32, 50]]);
const PHOTO_PNG = stripedPng(240, 160, [[183, 90, 0], [4, 120, 87]]);

// --- Driving ---------------------------------------------------------------------------------

// Dispatches a paste into the field `css` carrying `items` ({file: {name, type, base64}} or
// {text: {type, data}}), as the clipboard of a real paste would; answers whether the page
// cancelled it (took it as images).
function paste(hub, css, items) {
  return hub.script(
    `const [css, items] = arguments;
     const field = document.querySelector(css);
     field.focus();
     const transfer = new DataTransfer();
     for (const item of items) {
       if (item.file) {
         const bytes = Uint8Array.from(atob(item.file.base64), (c) => c.charCodeAt(0));
         transfer.items.add(new File([bytes], item.file.name, { type: item.file.type }));
       } else {
         transfer.setData(item.text.type, item.text.data);
       }
     }
     let event;
     try {
       event = new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true });
     } catch (error) {
       event = null;
     }
     if (!event || event.clipboardData !== transfer) {
       event = new Event('paste', { bubbles: true, cancelable: true });
       Object.defineProperty(event, 'clipboardData', { value: transfer });
     }
     field.dispatchEvent(event);
     return event.defaultPrevented;`,
    css,
    items,
  );
}

function pngItem(name, bytes) {
  return { file: { name, type: 'image/png', base64: bytes.toString('base64') } };
}

// Sets the files of the file picker inside `scopeCss` as the platform's chooser would.
async function chooseFiles(hub, scopeCss, files) {
  const input = await hub.find(`${scopeCss} .feedback-attachment-box input.kl-file-input`);
  await input.sendKeys(files.join('\n'));
}

// Follows what the page sends the hub: after the last event it reported (a key, say), how many
// frames it has applied and when it last sent anything. Installed once per page.
const FOLLOW_SENDS = `
  if (!window.__klSends) {
    const sends = { appliedSinceEvent: 0, lastSend: performance.now() };
    window.__klSends = sends;
    document.addEventListener('kitelane:send', (event) => {
      let message = {};
      try { message = JSON.parse(event.detail); } catch (error) { /* not ours */ }
      sends.lastSend = performance.now();
      if (message.type === 'event') sends.appliedSinceEvent = 0;
      else if (message.type === 'applied') sends.appliedSinceEvent += 1;
    });
  }`;

// Waits until the hub has drawn what the page last reported: a frame applied since the last
// event and a quiet moment after it (a frame the hub had on its way when the last key came
// would be followed at once by the one that shows it), or a long quiet moment (an event that
// changed nothing on screen brings no frame).
async function waitForHub(hub) {
  await hub.waitUntil(
    async () => hub.script(`${FOLLOW_SENDS}
      const sends = window.__klSends;
      const quiet = performance.now() - sends.lastSend;
      return (sends.appliedSinceEvent > 0 && quiet > 250) || quiet > 1500;`),
    'the hub to draw what was typed',
  );
}

// Replaces a field's text as a user would (views.typeInto). The driver may return before the
// page has taken every key, and the hub draws what the keys changed (an enabled button, say) a
// frame later, so this waits until the field holds the whole text and the hub has caught up.
async function replaceText(hub, css, text) {
  await hub.script(FOLLOW_SENDS);
  const field = await hub.find(css);
  await field.click();
  await typeInto(hub, field, text);
  await hub.waitUntil(
    async () => (await hub.script('return document.querySelector(arguments[0]).value;', css)) === (text || ''),
    `the text typed into ${css}`,
  );
  await waitForHub(hub);
  return field;
}

// Presses the element matching `css`, brought into view first as a user would (the dialogs
// scroll inside the window, which the driver does not always follow).
async function press(hub, css) {
  const element = await hub.find(css);
  await hub.script('arguments[0].scrollIntoView({ block: "nearest" });', element);
  await element.click();
}

// Presses a button once it is enabled. The page enables it when the hub has drawn the state
// after the last keys typed, which may come a frame after the field shows them; the hub
// handles the press after those keys in any case.
async function pressWhenEnabled(hub, css) {
  await hub.waitUntil(
    async () => hub.script('const b = document.querySelector(arguments[0]); return !!b && !b.disabled;', css),
    `${css} to be enabled`,
  );
  await press(hub, css);
}

// A program that stands in for the image viewer: it copies each file it is started with
// into `folder`, so the test sees what the hub opened.
function imageViewerDouble(root) {
  const folder = path.join(root, 'opened');
  fs.mkdirSync(folder, { recursive: true });
  const program = path.join(root, 'image-viewer.sh');
  // Every copy gets a name of its own: each run of the hub numbers its files from 1 again.
  fs.writeFileSync(program, `#!/bin/sh\ncp "$1" "${folder}/$(date +%s%N)-$$-$(basename "$1")"\n`, { mode: 0o755 });
  return { program, folder };
}

module.exports = {
  PHOTO_PNG,
  SCREENSHOT_PNG,
  accountFacts,
  chooseFiles,
  imageViewerDouble,
  paste,
  press,
  pressWhenEnabled,
  replaceText,
  pngItem,
  stripedPng,
  waitForAccount,
};
