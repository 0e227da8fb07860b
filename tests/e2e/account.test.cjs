// The account and feedback side of the real hub window, driven over WebDriver against the
// demo account service: register with "remember" and automatic sign-in, file a ticket with a
// pasted screenshot and a chosen image, follow a staff reply added with the staff commands,
// reply, open the attachments in the image viewer (a stand-in program that keeps a copy), see
// a closed ticket refuse replies, be signed in again by itself after a restart with the
// password only in the Secret Service, sign out; in both languages. Failures keep what was
// typed: a wrong password, an unreachable account service, an expired session. Also the
// modal press rules, the paste cases, a 2 GB image refused at once, and axe-core on every
// dialog and on the feedback view.
//
// A failing step leaves its screenshot and the hub's stderr in <artifacts>/failures/.
'use strict';

const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const { Key, makeFolders, removeFolders, runSession, sharedDevserver, waitFor } = require('./support/hub.cjs');
const { axeViolations, failing } = require('./support/axe.cjs');
const views = require('./support/views.cjs');
const account = require('./support/account.cjs');

const { waitForAccount, accountFacts, press, pressWhenEnabled, replaceText } = account;

const TEXTS = {
  'zh-CN': {
    welcome: '欢迎您',
    signedOut: '登录/注册',
    typeLabel: '功能建议',
    content: '截图识字无法识别竖排文字\n第二行：附上两张图片',
    title: '截图识字无法识别竖排文字 第二行：附上两张图片',
    submitted: '反馈已提交。',
    replySent: '补充已发送。',
    open: '待处理',
    answered: '已回复',
    userReplied: '用户补充',
    closed: '已关闭',
    user: '用户反馈',
    admin: '后台回复',
    staffReply: '谢谢反馈，我们已在 1.2.1 修复。',
    reply: '更新后已经正常，谢谢。',
    closedNotice: '工单已关闭，不能继续回复。',
    closeReason: '已在 1.2.1 修复',
    tooLarge: '单张图片不能超过 5MB。',
    expired: '登录状态已失效，请重新登录。',
    wrongPassword: '邮箱或密码不正确。',
    unreachable: '会员服务连接失败，请检查网络后重试。',
    signOutTitle: '确认退出登录',
  },
  'en-US': {
    welcome: 'Welcome',
    signedOut: 'Sign in / Register',
    typeLabel: 'Feature suggestion',
    content: 'Screenshot OCR misses vertical text\nSecond line: two images attached',
    title: 'Screenshot OCR misses vertical text Second...',
    submitted: 'Feedback submitted.',
    replySent: 'Update sent.',
    open: 'Open',
    answered: 'Answered',
    userReplied: 'User replied',
    closed: 'Closed',
    user: 'User feedback',
    admin: 'Admin reply',
    staffReply: 'Thanks, fixed in 1.2.1.',
    reply: 'Works after the update, thank you.',
    closedNotice: 'This ticket is closed and can no longer receive replies.',
    closeReason: 'Fixed in 1.2.1',
    tooLarge: 'Each image must be under 5MB.',
    // The service's own message, which the hub shows as it comes in either language; the
    // demo service words it in Chinese (its error object's zh-CN text is the one taken).
    expired: '登录状态已失效，请重新登录。',
    wrongPassword: 'The e-mail address or password is incorrect.',
    unreachable: 'The member service connection failed. Check the network and try again.',
    signOutTitle: 'Sign out?',
  },
};

const EMAIL = 'walker@example.com';
const PASSWORD = 'lantern-kite-42';

const devserver = sharedDevserver(test);

// --- Helpers ---------------------------------------------------------------------------------

async function noSeriousViolations(hub, where) {
  assert.deepEqual(failing(await axeViolations(hub)), [], `axe on ${where}`);
}

// A mouse press at a point of the window (viewport coordinates), and its release.
async function pressAt(hub, x, y) {
  await hub.driver.actions({ async: true }).move({ x, y, origin: 'viewport' }).press().release().perform();
}

async function openSignIn(hub) {
  await press(hub, '.account-entry');
  return waitForAccount(hub, (f) => f.signIn !== null && f.focusInDialog, [], 'the sign-in dialog with the focus');
}

async function showFeedback(hub) {
  await views.goTo(hub, 'feedback');
  return waitForAccount(hub, (f) => f.view !== null, [], 'the feedback view');
}

// Chooses the option labelled `label` in the new-ticket dialog's dropdown `id` (the related
// tools come with the launch sync, which may still be on its way).
async function chooseOption(hub, id, label) {
  await press(hub, `#${id}-value`);
  const css = `#${id}-menu .kl-dropdown-option`;
  await hub.waitUntil(
    async () => (await hub.script(`return [...document.querySelectorAll(arguments[0])].map((o) => o.textContent.trim());`, css)).includes(label),
    `the option "${label}"`,
  );
  await views.pressText(hub, css, label);
}

function openedFiles(viewer) {
  return fs.readdirSync(viewer.folder).sort();
}

// Signs in from the open dialog; `how` is 'button' or 'enter'.
async function submitSignIn(hub, how) {
  if (how === 'enter') {
    await (await hub.find('.auth-dialog input[type="password"]')).sendKeys(Key.ENTER);
  } else {
    await pressWhenEnabled(hub, '.remote-auth-actions .kl-button--primary');
  }
}

// --- The ticket's life, in one language ----------------------------------------------------

async function ticketWalk(hub, locale, folders, viewer) {
  const T = TEXTS[locale];
  let facts = await showFeedback(hub);
  assert.equal(facts.view.signedIn, true);
  const ticketsBefore = facts.view.rows.length;

  await press(hub, '.feedback-list-actions .kl-button--primary');
  facts = await waitForAccount(hub, (f) => f.newTicket !== null && f.focusInDialog, [], 'the new-ticket dialog');
  assert.equal(facts.newTicket.submit.disabled, true, 'nothing to send yet');
  await noSeriousViolations(hub, `the new-ticket dialog (${locale})`);

  // Type and related tool (the launch sync brought the catalogue).
  await chooseOption(hub, 'feedback-type', T.typeLabel);
  const toolName = locale === 'zh-CN' ? '截图识字' : 'Screenshot OCR';
  await chooseOption(hub, 'feedback-tool', toolName);
  await waitForAccount(hub, (f, type, tool) => f.newTicket.type === type && f.newTicket.tool === tool,
    [T.typeLabel, toolName], 'the chosen type and tool');
  await replaceText(hub, '#new-ticket-content', T.content);

  // A copied document comes with its path as text: that paste is left to the field. Then a
  // screenshot: it becomes the first image, and is all that the two pastes added.
  const content = '#new-ticket-content';
  assert.equal(await account.paste(hub, content, [
    { text: { type: 'text/plain', data: '/home/walker/report.pdf' } },
    { file: { name: 'report.pdf', type: 'application/pdf', base64: Buffer.from('%PDF-1.4').toString('base64') } },
  ]), false, 'a document with its path pastes as text');
  assert.equal(await account.paste(hub, content, [{ text: { type: 'text/plain', data: 'just text' } }]), false);
  assert.equal(await account.paste(hub, content, [account.pngItem('image.png', account.SCREENSHOT_PNG)]), true);
  facts = await waitForAccount(hub, (f) => f.newTicket.attachments.length >= 1 && f.newTicket.attachments[0].loaded,
    [], 'the pasted screenshot with its thumbnail');
  assert.equal(facts.newTicket.attachments.length, 1);

  // A 2 GB image picked by mistake is refused at once with the size message (the page never
  // reads it); then a real photo is added.
  const huge = path.join(folders.root, 'huge-scan.png');
  fs.closeSync(fs.openSync(huge, 'w'));
  fs.truncateSync(huge, 2 * 1024 ** 3);
  const photo = path.join(folders.root, 'photo.png');
  fs.writeFileSync(photo, account.PHOTO_PNG);
  const chosenAt = Date.now();
  await account.chooseFiles(hub, '.feedback-dialog', [huge]);
  facts = await waitForAccount(hub, (f, message) => f.newTicket.error === message, [T.tooLarge], 'the size refusal');
  assert.ok(Date.now() - chosenAt < 15000, `refused in ${Date.now() - chosenAt} ms`);
  assert.equal(facts.newTicket.attachments.length, 1);
  fs.rmSync(huge);
  await account.chooseFiles(hub, '.feedback-dialog', [photo]);
  facts = await waitForAccount(hub, (f) => f.newTicket.attachments.length === 2 && f.newTicket.attachments.every((a) => a.loaded),
    [], 'both images with their thumbnails');
  assert.equal(facts.newTicket.error, null, 'a new choice clears the refusal');
  assert.equal(facts.newTicket.attachments[1].name, 'photo.png');
  assert.equal(facts.newTicket.add.disabled, false);
  await noSeriousViolations(hub, `the new-ticket dialog with two images (${locale})`);
  const previews = facts.newTicket.attachments.map((a) => a.src);

  await pressWhenEnabled(hub, '.feedback-dialog .tool-action-row .kl-button--primary');
  facts = await waitForAccount(hub, (f, n, notice) => f.newTicket === null && f.view.rows.length === n && f.view.notice === notice,
    [ticketsBefore + 1, T.submitted], 'the new ticket first in the list');
  assert.equal(facts.view.rows[0].title, T.title);
  assert.equal(facts.view.rows[0].status, T.open);
  const ticketId = facts.view.rows[0].id;
  // Sent: the previews are released.
  for (const src of previews) {
    const status = await hub.run("const r = await fetch(arguments[0], { cache: 'no-store' }); return r.status;", src);
    assert.equal(status, 404, `${src} after sending`);
  }

  // Staff answer; a refresh shows it.
  devserver.admin('reply', '--ticket', ticketId, '--content', T.staffReply);
  await press(hub, '.feedback-list-actions .kl-button--secondary');
  await waitForAccount(hub, (f, id, s) => f.view.rows.some((r) => r.id === id && r.status === s),
    [ticketId, T.answered], 'the staff reply in the list');
  await press(hub, `.feedback-ticket-row[data-kl-args*="${ticketId}"]`);
  facts = await waitForAccount(hub, (f) => f.detail !== null && f.detail.messages.length === 2, [], 'the ticket with its reply');
  assert.deepEqual(facts.detail.messages.map((m) => [m.author, m.staff]), [[T.user, false], [T.admin, true]]);
  assert.equal(facts.detail.messages[1].content, T.staffReply);
  assert.equal(facts.detail.tool, 'screenshot-ocr');
  assert.equal(facts.detail.messages[0].attachments.length, 2);
  await noSeriousViolations(hub, `the ticket-detail dialog with a staff reply (${locale})`);

  // Each attachment opens in the image viewer with the bytes that were sent.
  const before = openedFiles(viewer).length;
  for (const [index, expected] of [[0, account.SCREENSHOT_PNG], [1, account.PHOTO_PNG]]) {
    const buttons = await hub.findAll('.feedback-message .feedback-attachment-button');
    await buttons[index].click();
    const files = await waitFor(() => {
      const list = openedFiles(viewer);
      return list.length === before + index + 1 && list;
    }, 'the image viewer to be given the attachment');
    const opened = files.map((name) => fs.readFileSync(path.join(viewer.folder, name)));
    assert.ok(opened.some((bytes) => bytes.equals(expected)), `attachment ${index} arrived whole`);
  }

  await replaceText(hub, '#ticket-reply-content', T.reply);
  await pressWhenEnabled(hub, '.feedback-reply-actions .kl-button');
  facts = await waitForAccount(hub, (f, s, notice) => f.detail && f.detail.messages.length === 3 && f.detail.status === s &&
    f.detail.reply === '' && f.view.notice === notice, [T.userReplied, T.replySent], 'the reply sent');
  assert.equal(facts.detail.messages[2].content, T.reply);
  await press(hub, '.feedback-dialog-status .auth-dialog-close');
  await waitForAccount(hub, (f) => f.detail === null, [], 'the dialog to close');

  // Closed by staff: no more replies.
  devserver.admin('close', '--ticket', ticketId, '--reason', T.closeReason);
  await press(hub, '.feedback-list-actions .kl-button--secondary');
  await waitForAccount(hub, (f, id, s) => f.view.rows.some((r) => r.id === id && r.status === s),
    [ticketId, T.closed], 'the closed ticket in the list');
  await press(hub, `.feedback-ticket-row[data-kl-args*="${ticketId}"]`);
  facts = await waitForAccount(hub, (f) => f.detail !== null && f.detail.closed !== null, [], 'the closed panel');
  assert.ok(facts.detail.closed.startsWith(T.closedNotice), facts.detail.closed);
  assert.ok(facts.detail.closed.endsWith(T.closeReason), facts.detail.closed);
  assert.equal(facts.detail.reply, null, 'no reply box');
  await noSeriousViolations(hub, `the ticket-detail dialog of a closed ticket (${locale})`);
  await press(hub, '.feedback-dialog-status .auth-dialog-close');
  await waitForAccount(hub, (f) => f.detail === null, [], 'the dialog to close');
  return ticketId;
}

// The service forgets every session: the next request answers with the expired sign-in, in the
// dialog and in the view, and the draft stays.
async function expiredSession(hub, locale) {
  const T = TEXTS[locale];
  devserver.admin('end-sessions');
  await press(hub, '.feedback-list-actions .kl-button--primary');
  await waitForAccount(hub, (f) => f.newTicket !== null, [], 'the new-ticket dialog');
  await replaceText(hub, '#new-ticket-content', 'draft kept');
  await pressWhenEnabled(hub, '.feedback-dialog .tool-action-row .kl-button--primary');
  let facts = await waitForAccount(hub, (f, e) => f.newTicket && f.newTicket.error === e, [T.expired], 'the expired sign-in');
  assert.equal(facts.newTicket.content, 'draft kept');
  assert.equal(facts.view.error, T.expired, 'shown behind the dialog too');
  // Closing clears the error and keeps the draft.
  await pressAt(hub, 8, 8);
  facts = await waitForAccount(hub, (f) => f.newTicket === null && f.view.error === null, [], 'the dialog to close');
  await press(hub, '.feedback-list-actions .kl-button--secondary');
  await waitForAccount(hub, (f, e) => f.view.error === e, [T.expired], 'the expired sign-in in the view');
  await press(hub, '.feedback-list-actions .kl-button--primary');
  facts = await waitForAccount(hub, (f) => f.newTicket !== null, [], 'the new-ticket dialog');
  assert.equal(facts.newTicket.content, 'draft kept');
  await press(hub, '.feedback-dialog .auth-dialog-close');
  await waitForAccount(hub, (f) => f.newTicket === null, [], 'the dialog to close');
}

async function signOut(hub, locale) {
  const T = TEXTS[locale];
  await press(hub, '.dock-footer .dock-logout-button');
  let facts = await waitForAccount(hub, (f) => f.signOut !== null, [], 'the sign-out confirmation');
  assert.equal(facts.signOut, T.signOutTitle);
  await noSeriousViolations(hub, `the sign-out confirmation (${locale})`);
  // Cancel and the backdrop change nothing.
  await press(hub, '.logout-confirm-actions .kl-button--secondary');
  await waitForAccount(hub, (f) => f.signOut === null && f.entry.signedIn, [], 'cancelled');
  await press(hub, '.dock-footer .dock-logout-button');
  await waitForAccount(hub, (f) => f.signOut !== null, [], 'the sign-out confirmation');
  await pressAt(hub, 8, 8);
  await waitForAccount(hub, (f) => f.signOut === null && f.entry.signedIn, [], 'closed by the backdrop');
  await press(hub, '.dock-footer .dock-logout-button');
  await waitForAccount(hub, (f) => f.signOut !== null, [], 'the sign-out confirmation');
  await press(hub, '.logout-confirm-actions .kl-button--danger');
  facts = await waitForAccount(hub, (f) => f.signOut === null && !f.entry.signedIn && f.signOutButton === null,
    [], 'signed out');
  assert.equal(facts.entry.status, T.signedOut);
  if (facts.view) assert.equal(facts.view.signedIn, false, 'the feedback view in its signed-out form');
}

// --- The walk --------------------------------------------------------------------------------

test('register, file, follow and close a ticket, restart signed in, sign out, in both languages', async (t) => {
  const folders = makeFolders('account-walk');
  const viewer = account.imageViewerDouble(folders.root);
  const options = { env: { KITELANE_TEST_IMAGE_VIEWER: viewer.program } };
  try {
    await runSession(t, 'account-zh', devserver, folders, [
      ['signed out, the feedback view offers to sign in', async (hub) => {
        const facts = await showFeedback(hub);
        assert.equal(facts.view.signedIn, false);
        assert.equal(facts.entry.status, TEXTS['zh-CN'].signedOut);
        await noSeriousViolations(hub, 'the feedback view signed out (zh-CN)');
        await press(hub, '.feedback-signin-section .kl-button--primary');
        await waitForAccount(hub, (f) => f.signIn !== null && f.focusInDialog, [], 'the sign-in dialog');
        await noSeriousViolations(hub, 'the sign-in dialog (zh-CN)');
      }],
      ['a press closes the dialog only when it starts on the backdrop', async (hub) => {
        // A drag from inside the dialog out onto the backdrop, then a press inside.
        const heading = await hub.find('.auth-dialog h2');
        await hub.driver.actions({ async: true }).move({ origin: heading }).press()
          .move({ x: 8, y: 8, origin: 'viewport' }).release().perform();
        await press(hub, '.auth-dialog h2');
        // A press on the backdrop closes it: that the dialog was still open then shows that
        // neither of the presses before closed it.
        await waitForAccount(hub, (f) => f.signIn !== null, [], 'the dialog still open');
        await pressAt(hub, 8, 8);
        await waitForAccount(hub, (f) => f.signIn === null && !f.focusInDialog, [], 'the dialog to close');
        // Escape closes it as well.
        await openSignIn(hub);
        await (await hub.find('.auth-dialog input[type="email"]')).sendKeys(Key.ESCAPE);
        await waitForAccount(hub, (f) => f.signIn === null, [], 'Escape to close the dialog');
      }],
      ['registering: 7 characters keep both actions off, 8 turn them on', async (hub) => {
        await openSignIn(hub);
        await replaceText(hub, '.auth-dialog input[type="email"]', EMAIL);
        await replaceText(hub, '.auth-dialog input[type="password"]', PASSWORD.slice(0, 7));
        let facts = await waitForAccount(hub, (f, p) => f.signIn.password === p, [PASSWORD.slice(0, 7)], '7 characters');
        assert.deepEqual(facts.signIn.actions.map((a) => a.disabled), [true, true]);
        await submitSignIn(hub, 'enter'); // does nothing
        await (await hub.find('.auth-dialog input[type="password"]')).sendKeys(PASSWORD.slice(7));
        facts = await waitForAccount(hub, (f) => f.signIn.actions.every((a) => !a.disabled), [], 'both actions on');
        assert.equal(facts.entry.signedIn, false, 'Enter with 7 characters started nothing');
        assert.equal(facts.signIn.error, null);
        // Automatic sign-in turns remembering on with it.
        const checks = await hub.findAll('.auth-dialog-check');
        await checks[1].click();
        facts = await waitForAccount(hub, (f) => f.signIn.checks.every((c) => c.checked), [], 'both options on');
        await press(hub, '.remote-auth-actions .kl-button--secondary');
        facts = await waitForAccount(hub, (f) => f.signIn === null && f.entry.signedIn && f.signOutButton !== null,
          [], 'registered and signed in');
        assert.equal(facts.entry.status, TEXTS['zh-CN'].welcome);
        assert.ok(facts.entry.account.endsWith(EMAIL), facts.entry.account);
      }],
      ['a ticket with a pasted screenshot and a chosen image, a staff reply, a reply, attachments opened, closed',
        (hub) => ticketWalk(hub, 'zh-CN', folders, viewer)],
      ['an expired session shows its message and keeps the draft', (hub) => expiredSession(hub, 'zh-CN')],
    ], options);

    // The password is in the Secret Service and nowhere in the state document.
    const documentText = fs.readFileSync(folders.stateDocument, 'utf8');
    assert.ok(!documentText.includes(PASSWORD), 'the state document holds no password');
    const settings = JSON.parse(documentText).settings;
    assert.equal(settings.rememberLoginPassword, true);
    assert.equal(settings.autoLoginEnabled, true);
    assert.equal(settings.rememberedLoginEmail, EMAIL);
    assert.equal(settings.rememberedLoginPassword, '');
    assert.equal(settings.remoteAuthorizationAccessToken || '', '', 'no token either');
    const secret = execFileSync('secret-tool', ['lookup', 'app', 'com.kitelane.hub'], { encoding: 'utf8' });
    assert.equal(secret.replace(/\n$/, ''), PASSWORD);

    await runSession(t, 'account-restart', devserver, folders, [
      ['signed in again by itself after the restart', async (hub) => {
        const facts = await waitForAccount(hub, (f) => f.entry && f.entry.signedIn, [], 'the automatic sign-in');
        assert.equal(facts.entry.status, TEXTS['zh-CN'].welcome);
      }],
      ['signing out asks first', async (hub) => {
        await showFeedback(hub);
        await signOut(hub, 'zh-CN');
      }],
      ['a wrong password shows its message and keeps what was typed', async (hub) => {
        let facts = await openSignIn(hub);
        assert.equal(facts.signIn.email, EMAIL, 'the remembered e-mail');
        assert.equal(facts.signIn.password, PASSWORD, 'the remembered password');
        await replaceText(hub, '.auth-dialog input[type="password"]', 'not-the-password');
        await submitSignIn(hub, 'button');
        facts = await waitForAccount(hub, (f, e) => f.signIn && f.signIn.error === e, [TEXTS['zh-CN'].wrongPassword], 'the refusal');
        assert.equal(facts.signIn.email, EMAIL);
        assert.equal(facts.signIn.password, 'not-the-password');
        assert.equal(facts.signIn.invalid, 2);
        await noSeriousViolations(hub, 'the sign-in dialog with an error (zh-CN)');
        // Typing removes the error and the marks; the backdrop closes the dialog.
        await (await hub.find('.auth-dialog input[type="password"]')).sendKeys('!');
        facts = await waitForAccount(hub, (f) => f.signIn.error === null && f.signIn.invalid === 0, [], 'the error gone');
        await pressAt(hub, 8, 8);
        await waitForAccount(hub, (f) => f.signIn === null, [], 'the dialog to close');
      }],
      ['in English: signed in with Enter, the ticket walk, the expired session, signing out', async (hub) => {
        await views.setLocale(hub, 'en-US');
        await openSignIn(hub);
        await replaceText(hub, '.auth-dialog input[type="password"]', PASSWORD);
        await submitSignIn(hub, 'enter');
        const facts = await waitForAccount(hub, (f) => f.signIn === null && f.entry.signedIn, [], 'signed in');
        assert.equal(facts.entry.status, TEXTS['en-US'].welcome);
        await ticketWalk(hub, 'en-US', folders, viewer);
        await expiredSession(hub, 'en-US');
        // Signing out is the hub's own business: it works with the session gone.
        await signOut(hub, 'en-US');
        await noSeriousViolations(hub, 'the feedback view signed out (en-US)');
        await press(hub, '.feedback-signin-section .kl-button--primary');
        await waitForAccount(hub, (f) => f.signIn !== null, [], 'the sign-in dialog');
        await noSeriousViolations(hub, 'the sign-in dialog (en-US)');
      }],
    ], options);
  } finally {
    removeFolders(folders);
  }
});

// A port nothing listens on (it was free a moment ago).
function closedPort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

test('an unreachable account service shows its message and keeps what was typed', async (t) => {
  const folders = makeFolders('account-unreachable');
  const accountUrl = `http://127.0.0.1:${await closedPort()}`;
  try {
    await runSession(t, 'account-unreachable', devserver, folders, [
      ['in both languages', async (hub) => {
        for (const locale of ['zh-CN', 'en-US']) {
          if (locale === 'en-US') await views.setLocale(hub, locale);
          await openSignIn(hub);
          await replaceText(hub, '.auth-dialog input[type="email"]', EMAIL);
          await replaceText(hub, '.auth-dialog input[type="password"]', PASSWORD);
          await submitSignIn(hub, 'button');
          const facts = await waitForAccount(hub, (f, e) => f.signIn && f.signIn.error === e,
            [TEXTS[locale].unreachable], `the connection failure (${locale})`);
          assert.equal(facts.signIn.email, EMAIL);
          assert.equal(facts.signIn.password, PASSWORD);
          assert.equal(facts.entry.signedIn, false);
          await press(hub, '.auth-dialog-close');
          await waitForAccount(hub, (f) => f.signIn === null, [], 'the dialog to close');
        }
      }],
    ], { accountUrl });
  } finally {
    removeFolders(folders);
  }
});
