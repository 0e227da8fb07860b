// The account and feedback scenes of the screenshot command (screenshots.cjs): the sign-in
// dialog empty, during an attempt and with an error; the feedback view signed out and signed
// in with tickets of every status; the new-ticket dialog with two images waiting; the ticket
// detail with a staff reply and of a closed ticket; the sign-out confirmation.
//
// The tickets are made on the demo account service through its HTTP interface and its staff
// commands; the hub only signs in and shows them.
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const views = require('./support/views.cjs');
const account = require('./support/account.cjs');

const { waitForAccount, press, pressWhenEnabled, replaceText } = account;

const EMAIL = 'screens@example.com';
const PASSWORD = 'lantern-kite-42';
const DEVICE_ID = 'KL-WIN-5C3E0A9D71B24F68';

// --- The account service, as a client of its own --------------------------------------------

async function call(url, init) {
  const response = await fetch(url, init);
  const body = await response.json();
  if (!response.ok) throw new Error(`${init.method || 'GET'} ${url}: ${response.status} ${JSON.stringify(body)}`);
  return body.ok === true ? body.data : body;
}

async function register(devserver) {
  const data = await call(`${devserver.url}/api/client/accounts/register`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ deviceId: DEVICE_ID, email: EMAIL, password: PASSWORD }),
  });
  return data.accessToken;
}

async function fileTicket(devserver, token, fields, images = []) {
  const form = new FormData();
  for (const [name, value] of Object.entries(fields)) form.append(name, value);
  for (const [name, bytes] of images) form.append('attachments', new Blob([bytes], { type: 'image/png' }), name);
  return call(`${devserver.url}/api/client/feedback-tickets`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  });
}

async function reply(devserver, token, ticketId, content) {
  const form = new FormData();
  form.append('content', content);
  return call(`${devserver.url}/api/client/feedback-tickets/${encodeURIComponent(ticketId)}/messages`, {
    method: 'POST',
    headers: { Authorization: `Bearer ${token}` },
    body: form,
  });
}

// Tickets of every status, the answered one with an image and a staff reply, the closed one
// with a reason. Made oldest first, so the list (latest change first) starts with them.
async function makeTickets(devserver) {
  const token = await register(devserver);
  const made = {};
  const file = async (key, content, type, extra = {}, images = []) => {
    made[key] = (await fileTicket(devserver, token, { content, type, ...extra }, images)).id;
  };
  await file('declined', '希望支持深色主题 / Please add a dark theme', 'feature_suggestion');
  await file('accepted', '批量重命名可以按拍摄日期排序吗？ / Sort batch renames by date taken?', 'feature_suggestion',
    { toolId: 'batch-rename' });
  await file('inReview', '会员续费后仍显示未开通 / Membership still shows as inactive after renewal', 'account_issue');
  await file('userReplied', '票据解析把金额识别成日期 / Receipt Parser reads amounts as dates', 'usage_issue',
    { toolId: 'receipt-parser' });
  await file('open', '希望新增 PDF 合并工具 / Please add a tool that merges PDFs', 'tool_request');
  await file('closed', '安装后无法启动 / It does not start after installing', 'usage_issue', { toolId: 'screenshot-ocr' });
  await file('answered', '截图识字无法识别竖排文字，附上截图。\nScreenshot OCR misses vertical text; a screenshot is attached.',
    'usage_issue', { toolId: 'screenshot-ocr', contact: 'qq 12345' }, [['vertical-text.png', account.SCREENSHOT_PNG]]);

  devserver.admin('status', '--ticket', made.declined, '--status', 'declined');
  devserver.admin('status', '--ticket', made.accepted, '--status', 'accepted');
  devserver.admin('status', '--ticket', made.inReview, '--status', 'in_review');
  devserver.admin('reply', '--ticket', made.userReplied, '--content', '请提供一张票据的照片。 / Please send a photo of the receipt.');
  await reply(devserver, token, made.userReplied, '已补充在附件里。 / Added as an attachment.');
  devserver.admin('reply', '--ticket', made.closed, '--content', '请更新到 1.2.0。 / Please update to 1.2.0.');
  devserver.admin('close', '--ticket', made.closed, '--reason', '已在 1.2.0 修复 / Fixed in 1.2.0');
  devserver.admin('reply', '--ticket', made.answered, '--content',
    '谢谢反馈，竖排识别会在下个版本加入。\nThanks — vertical text comes with the next version.');
  return made;
}

// --- Driving the hub ------------------------------------------------------------------------

async function signIn(hub) {
  await press(hub, '.account-entry');
  await waitForAccount(hub, (f) => f.signIn !== null, [], 'the sign-in dialog');
  await replaceText(hub, '.auth-dialog input[type="email"]', EMAIL);
  await replaceText(hub, '.auth-dialog input[type="password"]', PASSWORD);
  await pressWhenEnabled(hub, '.remote-auth-actions .kl-button--primary');
  await waitForAccount(hub, (f) => f.signIn === null && f.entry.signedIn, [], 'signed in');
}

function openTicket(made, key) {
  return async (hub) => {
    await press(hub, `.feedback-ticket-row[data-kl-args*="${made[key]}"]`);
    await waitForAccount(hub, (f) => f.detail !== null && f.detail.messages.length > 0, [], `the ${key} ticket`);
  };
}

async function closeDetail(hub) {
  await press(hub, '.feedback-dialog-status .auth-dialog-close');
  await waitForAccount(hub, (f) => f.detail === null, [], 'the dialog to close');
}

// The two scenes: signed out (with a slow account service, so an attempt can be seen under
// way) and signed in with the tickets.
function accountScenes() {
  let made = {};
  const signedOut = {
    name: 'account-signed-out',
    // Every answer of the account service takes 20 s, long enough to look at an attempt.
    hubOptions: (devserver) => ({ accountUrl: `${devserver.url}/_fault/slow-body=20000,tag=shots-sign-in` }),
    prepare: async () => {},
    views: [
      { name: 'feedback-signed-out', show: views.route('#/feedback') },
      {
        name: 'sign-in-empty',
        show: async (hub) => {
          await press(hub, '.account-entry');
          await waitForAccount(hub, (f) => f.signIn !== null && f.signIn.email === '', [], 'the empty sign-in dialog');
        },
      },
      {
        name: 'sign-in-busy',
        show: async (hub) => {
          await replaceText(hub, '.auth-dialog input[type="email"]', EMAIL);
          await replaceText(hub, '.auth-dialog input[type="password"]', 'not-the-password');
          await pressWhenEnabled(hub, '.remote-auth-actions .kl-button--primary');
          await waitForAccount(hub, (f) => f.signIn.actions.every((a) => a.disabled) && f.signIn.password !== '',
            [], 'the attempt under way');
        },
      },
      {
        name: 'sign-in-error',
        show: (hub) => waitForAccount(hub, (f) => f.signIn.error !== null, [], 'the refusal', 60000),
        leave: async (hub) => {
          await replaceText(hub, '.auth-dialog input[type="email"]', '');
          await replaceText(hub, '.auth-dialog input[type="password"]', '');
          await press(hub, '.auth-dialog-close');
          await waitForAccount(hub, (f) => f.signIn === null, [], 'the dialog to close');
        },
      },
    ],
  };
  const signedIn = {
    name: 'account-signed-in',
    prepare: async (hub, devserver) => {
      made = await makeTickets(devserver);
      await views.waitForCatalogue(hub, 3);
      await signIn(hub);
      await views.showFragment(hub, '#/feedback');
      await waitForAccount(hub, (f) => f.view && f.view.rows.length === 7, [], 'seven tickets');
    },
    views: [
      { name: 'feedback-signed-in', show: views.route('#/feedback') },
      {
        name: 'new-ticket-two-images',
        show: async (hub) => {
          await press(hub, '.feedback-list-actions .kl-button--primary');
          let facts = await waitForAccount(hub, (f) => f.newTicket !== null, [], 'the new-ticket dialog');
          if (facts.newTicket.attachments.length === 0) {
            await replaceText(hub, '#new-ticket-content', '识别结果里的换行丢失了，见截图。 / Line breaks are lost in the result, see the screenshots.');
            await account.paste(hub, '#new-ticket-content', [account.pngItem('image.png', account.SCREENSHOT_PNG)]);
            await waitForAccount(hub, (f) => f.newTicket.attachments.length === 1, [], 'the pasted image');
            const photo = path.join(hub.folders.root, 'receipt-photo.png');
            fs.writeFileSync(photo, account.PHOTO_PNG);
            await account.chooseFiles(hub, '.feedback-dialog', [photo]);
          }
          facts = await waitForAccount(hub, (f) => f.newTicket.attachments.length === 2 && f.newTicket.attachments.every((a) => a.loaded),
            [], 'two images with their thumbnails');
          // The form shows the field, not a caret in it.
          await hub.script('document.activeElement && document.activeElement.blur();');
        },
        leave: async (hub) => {
          await press(hub, '.feedback-dialog .auth-dialog-close');
          await waitForAccount(hub, (f) => f.newTicket === null, [], 'the dialog to close');
        },
      },
      { name: 'ticket-detail-staff-reply', show: (hub) => openTicket(made, 'answered')(hub), leave: closeDetail },
      { name: 'ticket-detail-closed', show: (hub) => openTicket(made, 'closed')(hub), leave: closeDetail },
      {
        name: 'sign-out-confirmation',
        show: async (hub) => {
          await press(hub, '.dock-footer .dock-logout-button');
          await waitForAccount(hub, (f) => f.signOut !== null, [], 'the sign-out confirmation');
        },
        leave: async (hub) => {
          await press(hub, '.logout-confirm-actions .kl-button--secondary');
          await waitForAccount(hub, (f) => f.signOut === null, [], 'the confirmation to close');
        },
      },
    ],
  };
  return [signedOut, signedIn];
}

module.exports = { accountScenes };
