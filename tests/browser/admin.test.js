// The login and hub administration pages in chromium against kshhost on the demo hub with
// --validate YES and one user (admin, s3cret): a login accepted and refused, a hub added and
// removed with credentials, and the added hub in the client page's Hub list.
'use strict';
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { after, before, describe, test } = require('node:test');
const { Host, Browser, BUILD_DIR, screenshot, openClient, assertCleanConsole } = require('./harness');

const EXPECTED_ERRORS = [/Logon .* refused/, /Create Path Error/, /Hub administration refused/, /NEX logon/, /Unable to/,
                         /Must specify a Userid or Password/];

const host = new Host({
  args: ['--validate', 'YES'],
  prepare: (home) => childProcess.execFileSync(path.join(BUILD_DIR, 'kshsql'),
                                               ['sqlite:' + path.join(home, 'hub.db'), '--add-user', 'admin'],
                                               { input: 's3cret\n', cwd: home, stdio: ['pipe', 'ignore', 'ignore'] }),
});
const browser = new Browser();

before(async () => {
  await host.start();
  await browser.launch();
});
after(async () => {
  await browser.close();
  await host.stop(EXPECTED_ERRORS);
});

function hubsFile() { return fs.readFileSync(path.join(host.home, 'HTML', 'kshxhubs.xml'), 'utf8'); }

// Fills the credentials and presses the button; waits for the status or the alert.
async function submit(page, button, userid, password) {
  await page.getByLabel('userid', { exact: true }).fill(userid);
  await page.getByLabel('password', { exact: true }).fill(password);
  await page.evaluate(() => { for (const e of document.querySelectorAll('[role=status],[role=alert]')) e.hidden = true; });
  await page.getByRole('button', { name: button, exact: true }).click();
  await page.locator('[role=status]:not([hidden]), [role=alert]:not([hidden])').waitFor();
}

describe('login and hub administration', () => {
  test('the login page, reached from ///nex/soap, tells accepted from refused', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    await page.getByRole('link', { name: 'Log in' }).click();
    await page.waitForLoadState();
    assert.equal(await page.title(), 'Log in');
    assert.equal(await page.getByLabel('password', { exact: true }).getAttribute('type'), 'password');
    await submit(page, 'Log in', 'admin', 's3cret');
    assert.equal(await page.getByRole('status').textContent(), 'Accepted: the hub logged user admin on.');
    await screenshot(page, 'login-accepted');
    await submit(page, 'Log in', 'admin', 'wrong');
    assert.equal(await page.getByRole('alert').textContent(), 'Refused: Invalid user ID or password. (HTTP 401)');
    assert.equal(await page.getByRole('status').count(), 0);
    await screenshot(page, 'login-refused');
    // The page stays where it is: the refusal's refresh is not followed.
    assert.equal(await page.title(), 'Log in');
    assertCleanConsole(page);
    await page.close();
  });

  test('the query-string form sends its credentials in a header, and the plain URL leaves them out', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    const form = page.locator('#queryform');
    await form.getByLabel('table', { exact: true }).fill('KXX.DISK');
    await form.getByLabel('filter', { exact: true }).fill('MOUNTPT;EQ;/');
    await form.getByRole('button', { name: 'Query' }).click();
    await page.getByRole('alert').waitFor();
    assert.match(await page.getByRole('alert').textContent(), /^Invalid user ID or password\. \(HTTP 401, /);
    await form.getByLabel('userid', { exact: true }).fill('admin');
    await form.getByLabel('password', { exact: true }).fill('s3cret');
    const request = page.waitForRequest((r) => r.url().includes('action=start'));
    await form.getByRole('button', { name: 'Query' }).click();
    const sent = await request;
    assert.equal(sent.headers().authorization, 'Basic ' + Buffer.from('admin:s3cret').toString('base64'));
    assert.doesNotMatch(sent.url(), /s3cret|userid/);
    await page.locator('#tables tbody tr').first().waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    const href = await page.getByRole('link', { name: 'Open this query as a plain URL' }).getAttribute('href');
    assert.doesNotMatch(href, /s3cret|password|userid/);
    assertCleanConsole(page);
    await page.close();
  });

  test('a hub is added and removed with credentials, and the client page sends to it', async () => {
    const page = await browser.page();
    await page.goto(host.url + '/soap/hubadmin.htm');
    await page.waitForSelector('body[data-ready]');
    const before = hubsFile();
    await page.getByLabel('nexname', { exact: true }).fill('HUB_DEMO');
    await page.getByLabel('servicename', { exact: true }).fill('soapb');
    await page.getByLabel('aliasname', { exact: true }).fill('hb');
    await page.getByLabel('portno', { exact: true }).fill('1918');
    await submit(page, 'Add hub', 'admin', 'wrong');
    assert.equal(await page.getByRole('alert').textContent(), 'Unable to start request. (HTTP 403)');
    assert.equal(hubsFile(), before);
    await submit(page, 'Add hub', 'admin', 's3cret');
    assert.equal(await page.getByRole('status').textContent(), 'The hub hb was added; its service answers at /soapb.');
    await page.getByRole('checkbox', { name: 'Remove hb' }).waitFor();
    assert.match(hubsFile(), /<NEX_Name>HUB_DEMO\[1918\]<\/NEX_Name>\n<Service_Name>soapb<\/Service_Name>\n<Alias>hb<\/Alias>/);
    await screenshot(page, 'hubadmin-added');

    // The client page lists the new hub and sends to its service.
    const client = await browser.page();
    await openClient(client, host.url + '///nex/soap');
    await client.getByLabel('Hub', { exact: true }).selectOption('soapb');
    assert.equal(await client.locator('#serviceurl').textContent(), host.url + '/nex/soapb');
    const form = client.locator('#soapform');
    await form.getByLabel('Method', { exact: true }).selectOption('QV_Get');
    await form.getByLabel('table', { exact: true }).fill('KXX.DISK');
    await form.getByLabel('filter', { exact: true }).fill('MOUNTPT;EQ;/');
    await form.getByLabel('userid', { exact: true }).fill('admin');
    await form.getByLabel('password', { exact: true }).fill('s3cret');
    assert.equal(await form.getByLabel('password', { exact: true }).getAttribute('type'), 'password');
    await form.getByLabel('password', { exact: true }).press('Enter');
    await client.waitForFunction(() => Number(document.body.dataset.answered || 0) > 0);
    assert.equal(await client.getByRole('alert').count(), 0);
    assert.ok(client.requests.includes('POST ' + host.url + '/nex/soapb'), client.requests.join('\n'));
    assert.ok(await client.locator('#tables tbody tr').count() > 0);
    assertCleanConsole(client);
    await client.close();

    // Removing it: the row's box, the credentials, and the list read again.
    const count = await page.getByRole('checkbox').count();
    await page.getByRole('checkbox', { name: 'Remove hb' }).check();
    await submit(page, 'Remove the chosen hubs', 'admin', 's3cret');
    assert.match(await page.getByRole('status').textContent(), new RegExp('^Removed from the hubs file: hub ' + count + '\\.'));
    await page.waitForFunction((n) => document.querySelectorAll('#hubs tbody tr').length === n - 1, count);
    assert.doesNotMatch(hubsFile(), /soapb/);
    await screenshot(page, 'hubadmin-removed');
    assertCleanConsole(page);
    await page.close();
  });
});
