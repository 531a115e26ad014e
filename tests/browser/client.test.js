// The client page (kshhsoap.htm) in chromium against kshhost on the demo hub: compose and send
// requests, read rows and faults, the query-string form, the example requests, "Copy as curl",
// and answers that are odd or large.
'use strict';
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const { after, before, describe, test } = require('node:test');
const { Host, Browser, screenshot, openClient, assertCleanConsole } = require('./harness');

// Error-class trace lines the tests provoke (an unknown table, a body that is not a method).
const EXPECTED_ERRORS = [/Invalid object name/, /Unable to find table\/object/];

const host = new Host();
const browser = new Browser();

before(async () => {
  await host.start();
  await browser.launch();
});
after(async () => {
  await browser.close();
  await host.stop(EXPECTED_ERRORS);
});

// Picks the method and fills its fields ({label: value}); repeated labels take a list.
async function compose(page, method, fields) {
  const form = page.locator('#soapform');
  await form.getByLabel('Method', { exact: true }).selectOption(method);
  for (const [label, value] of Object.entries(fields)) {
    const values = Array.isArray(value) ? value : [value];
    for (let i = 0; i < values.length; i++) {
      if (i > 0) await form.getByRole('button', { name: 'Add ' + label, exact: true }).click();
      const input = form.getByLabel(i === 0 ? label : label + ' ' + (i + 1), { exact: true });
      await input.first().fill(values[i]);
    }
  }
}

// Presses Send (or the given button) and waits for the page to show the answer.
async function send(page, button = page.getByRole('button', { name: 'Send', exact: true })) {
  const before = Number(await page.evaluate(() => document.body.dataset.answered || 0));
  await button.click();
  await page.waitForFunction((n) => Number(document.body.dataset.answered || 0) > n, before);
}

// The rows of the result table as objects keyed by the column headers.
async function resultRows(page) {
  return page.evaluate(() => {
    const table = document.querySelector('#tables table');
    if (!table) return [];
    const heads = [...table.tHead.rows[0].cells].map((c) => c.textContent);
    return [...table.tBodies[0].rows].map((r) => Object.fromEntries([...r.cells].map((c, i) => [heads[i], c.textContent])));
  });
}

// Every request of the page went to the host, none to a path that a browser reads as another host.
function assertRequestsStayed(page) {
  for (const r of page.requests) {
    const url = new URL(r.split(' ')[1]);
    if (url.protocol === 'data:') continue;
    assert.equal(url.origin, host.url, r);
  }
}

// Every link of the page answers, at a path a browser keeps on this host, and none with the
// client page in place of the file it names.
async function assertLinksWork(page, where) {
  const links = await page.evaluate(async () => Promise.all([...document.querySelectorAll('a[href]')].map(async (a) => {
    const r = await fetch(a.href);
    return { href: a.getAttribute('href'), url: a.href, status: r.status, text: await r.text() };
  })));
  assert.ok(links.length > 0, where);
  for (const l of links) {
    assert.equal(l.status, 200, where + ': ' + l.url);
    assert.equal(new URL(l.url).origin, host.url, l.url);
    assert.doesNotMatch(new URL(l.url).pathname, /^\/\//, l.url);
    if (!/kshhsoap\.htm|\?/.test(l.href)) assert.doesNotMatch(l.text, /<h1>Hub Web Services<\/h1>/, where + ': ' + l.url);
  }
}

async function serverRowCount(body) {
  const r = await fetch(host.url + '/soap', { method: 'POST', headers: { 'Content-Type': 'text/xml' }, body });
  return ((await r.text()).match(/<ROW>/g) || []).length;
}

const ENVELOPE = (inner) => '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/">' +
                            '<SOAP-ENV:Body>' + inner + '</SOAP-ENV:Body></SOAP-ENV:Envelope>';

describe('client page', () => {
  test('a new user picks QV_Get, types KXX.DISK, presses Enter and reads the disks', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    await compose(page, 'QV_Get', { table: 'KXX.DISK' });
    assert.match(await page.getByLabel('Request', { exact: true }).inputValue(), /<QV_Get><table>KXX\.DISK<\/table><\/QV_Get>/);
    await page.locator('#soapform').getByLabel('table', { exact: true }).press('Enter');
    await page.waitForSelector('#tables table');
    assert.equal(await page.getByRole('heading', { name: 'Rows', exact: true }).count(), 1);
    const rows = await resultRows(page);
    assert.equal(rows.length, await serverRowCount(ENVELOPE('<QV_Get><table>KXX.DISK</table></QV_Get>')));
    assert.ok(rows.length > 0);
    assert.deepEqual(Object.keys(rows[0]),
                     ['System_Name', 'Mount_Point', 'Total_MB', 'Free_MB', 'Free_Percent', 'Status', 'Timestamp']);
    assert.ok(rows.some((r) => r.System_Name === 'hubagent:KXX' && r.Mount_Point === '/' && r.Free_MB === '12446'));
    // Enumerated values are shown by name.
    for (const r of rows) assert.ok(['Normal', 'Warning', 'Critical'].includes(r.Status), r.Status);
    assert.match(await page.locator('#summary').textContent(), new RegExp('^' + rows.length + ' rows in 1 table, \\d+\\.\\d{3} s'));
    // The raw XML is one toggle away.
    await page.getByRole('button', { name: 'Show raw XML' }).click();
    assert.match(await page.getByLabel('Answer', { exact: true }).inputValue(), /<SOAP-CHK:Success/);
    await screenshot(page, 'client-qv-get');
    await page.setViewportSize({ width: 390, height: 844 });
    const wide = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(wide <= 390, 'no page-wide horizontal scrolling at phone width: ' + wide);
    await screenshot(page, 'client-qv-get-phone');
    assertRequestsStayed(page);
    assertCleanConsole(page);
    await page.close();
  });

  test('keyboard only: every control is labelled, Tab goes Hub, Method, fields, Request, Send, Enter sends', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    const unlabelled = await page.evaluate(() => [...document.querySelectorAll('input, select, textarea, button')]
      .filter((e) => e.getClientRects().length > 0)
      .filter((e) => !(e.labels && e.labels.length) && !e.getAttribute('aria-label') && !e.textContent.trim())
      .map((e) => e.outerHTML));
    assert.deepEqual(unlabelled, []);
    const order = [];
    for (let i = 0; i < 80 && order[order.length - 1] !== 'Send'; i++) {
      await page.keyboard.press('Tab');
      order.push(await page.evaluate(() => {
        const e = document.activeElement;
        return ((e.labels && e.labels[0] ? e.labels[0].textContent : e.getAttribute('aria-label') || e.textContent) || '').trim();
      }));
      if (order[order.length - 1] === 'table') await page.keyboard.type('KXX.DISK');
    }
    const at = (name) => order.indexOf(name);
    for (const [a, b] of [['Hub', 'Method'], ['Method', 'table'], ['table', 'password'], ['password', 'Request'], ['Request', 'Send']])
      assert.ok(at(a) >= 0 && at(a) < at(b), a + ' before ' + b + ': ' + order.join(', '));
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => Number(document.body.dataset.answered || 0) > 0);
    assert.ok(await page.locator('#tables tbody tr').count() > 0);
    assertCleanConsole(page);
    await page.close();
  });

  test('every entry URL has its style, working links and a working Send', async () => {
    for (const entry of ['///nex/soap', '///nex/soap/', '/soap', '///nex/soap/kshhsoap.htm']) {
      const page = await browser.page();
      await page.goto(host.url + entry);
      if (entry === '///nex/soap/') {
        // The folder itself is the About page (default.htm); its link leads to the client.
        assert.equal(await page.title(), 'About the hub web services');
        await assertLinksWork(page, entry);
        await screenshot(page, 'about');
        await page.getByRole('link', { name: 'Client' }).click();
      }
      await page.waitForSelector('body[data-ready]');
      const style = await page.evaluate(() => getComputedStyle(document.getElementById('send')).backgroundColor);
      assert.equal(style, 'rgb(5, 80, 174)', entry + ': the style sheet applies');
      await assertLinksWork(page, entry);
      await compose(page, 'QV_Get', { table: 'KXX.DISK', filter: 'MOUNTPT;EQ;/' });
      await send(page);
      const rows = await resultRows(page);
      assert.ok(rows.length > 0, entry);
      assert.ok(rows.every((r) => r.Mount_Point === '/'), entry);
      await page.getByRole('link', { name: 'Log in' }).click();
      await page.waitForLoadState();
      assert.equal(await page.title(), 'Log in', entry);
      assertRequestsStayed(page);
      assertCleanConsole(page);
      await page.close();
    }
  });

  test('the other pages have their style and working links wherever they are opened', async () => {
    for (const file of ['default.htm', 'login.htm', 'hubadmin.htm', 'kshhsoap.htm']) {
      for (const at of ['///nex/', '///nex/soap/', '/soap/', '/']) {
        const page = await browser.page();
        await page.goto(host.url + at + file);
        await page.waitForLoadState('load');
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('nav a')).marginRight), '16px',
                     at + file + ': the style sheet applies');
        await assertLinksWork(page, at + file);
        assertRequestsStayed(page);
        assertCleanConsole(page);
        await page.close();
      }
    }
  });

  test('an unknown table answers a fault, shown in the alert', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    await compose(page, 'QV_Get', { table: 'NO.SUCH_TABLE' });
    await send(page);
    const alert = page.getByRole('alert');
    assert.match(await alert.textContent(), /SOAP fault: Invalid object name\nDetail: NO\.SUCH_TABLE/);
    assert.equal(await page.locator('#tables table').count(), 0);
    await screenshot(page, 'client-fault');
    assertCleanConsole(page);
    await page.close();
  });

  test('QV_Alert raises a situation that a following QV_Get of O4SRV.ISITSTSH shows', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '/soap');
    const sites = (await page.getByLabel('Hub').locator('option').allTextContents());
    assert.ok(sites.includes('Local hub (soap)'), sites.join());
    assert.ok((await page.getByLabel('Method').locator('option').allTextContents()).length >= 17);
    await compose(page, 'QV_Alert', { name: 'Disk_Space_Low', source: 'web02:KXX', item: '/browser',
                                      data: 'raised from the page', userid: 'operator' });
    await send(page);
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.deepEqual(await resultRows(page), [{ RC: '0' }]);
    await compose(page, 'QV_Get', { table: 'O4SRV.ISITSTSH', filter: ['ORIGINNODE;EQ;web02:KXX', 'ATOMIZE;EQ;/browser'] });
    await send(page);
    const rows = await resultRows(page);
    assert.equal(rows.length, 1);
    assert.equal(rows[0].Situation_Name, 'Disk_Space_Low');
    assert.equal(rows[0].Delta_Status, 'Y');
    assert.equal(rows[0].Results, 'USR=operator;DATA=raised from the page~');
    await screenshot(page, 'client-alert-effect');
    assertCleanConsole(page);
    await page.close();
  });

  test('the query-string form shows the same table and opens as a plain URL', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    const form = page.locator('#queryform');
    for (const label of ['table', 'thrunode', 'filter', 'column', 'history', 'xsl'])
      assert.equal(await form.getByLabel(label, { exact: true }).count(), 1, label);
    await form.getByLabel('table', { exact: true }).fill('KXX.DISK');
    await form.getByLabel('filter', { exact: true }).fill('MOUNTPT;EQ;/var');
    await form.getByLabel('column', { exact: true }).fill('ORIGINNODE');
    await form.getByRole('button', { name: 'Add column' }).click();
    await form.getByLabel('column 2', { exact: true }).fill('MOUNTPT');
    await form.getByLabel('column 2', { exact: true }).press('Enter');
    await page.waitForSelector('#tables table');
    const rows = await resultRows(page);
    assert.ok(rows.length > 0);
    for (const r of rows) assert.deepEqual(Object.keys(r), ['System_Name', 'Mount_Point']);
    assert.ok(rows.every((r) => r.Mount_Point === '/var'));
    const href = await page.getByRole('link', { name: 'Open this query as a plain URL' }).getAttribute('href');
    assert.equal(href, '/nex/soap?action=start&table=KXX.DISK&filter=MOUNTPT%3BEQ%3B%2Fvar&column=ORIGINNODE&' +
                       'column=MOUNTPT&xsl=kshtable.xsl');
    await screenshot(page, 'client-query-form');
    // The plain URL renders through kshtable.xsl, which the browser finds beside the service
    // (while this browser still applies XSLT style sheets; the page itself does not need them).
    const xslt = await page.evaluate(() => typeof XSLTProcessor !== 'undefined');
    await page.getByRole('link', { name: 'Open this query as a plain URL' }).click();
    if (xslt) {
      await page.waitForSelector('table');
      assert.deepEqual(await page.locator('th').allTextContents(), ['System_Name', 'Mount_Point']);
      assert.equal(await page.locator('tbody tr').count(), rows.length);
      assert.equal(await page.locator('p.summary').textContent(), 'Rows: ' + rows.length);
      assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('th')).backgroundColor), 'rgb(238, 238, 238)');
      await screenshot(page, 'result-kshtable-xsl');
    } else {
      console.log('# this chromium applies no XSLT: the plain URL shows the XML document');
      await page.waitForLoadState();
    }
    // The query form's old default table name is refused with the server's message.
    await page.goto(host.url + '///nex/soap');
    await page.waitForSelector('body[data-ready]');
    await form.getByLabel('table', { exact: true }).fill('KXX_DISK');
    await form.getByRole('button', { name: 'Query' }).click();
    await page.getByRole('alert').waitFor();
    assert.match(await page.getByRole('alert').textContent(), /^Unable to start request\. \(HTTP 403/);
    assertCleanConsole(page);
    await page.close();
  });

  test('the examples are one click away, and Copy as curl sends the same request', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    await page.getByRole('button', { name: 'Example qv_get.xml' }).click();
    await page.waitForFunction(() => /<object>Disk<\/object>/.test(document.getElementById('request').value));
    assert.equal(await page.getByLabel('Method', { exact: true }).inputValue(), 'QV_Get');
    const soap = page.locator('#soapform');
    assert.equal(await soap.getByLabel('object', { exact: true }).inputValue(), 'Disk');
    assert.equal(await soap.getByLabel('attribute 3', { exact: true }).inputValue(), 'Free_MB');
    await send(page);
    const rows = await resultRows(page);
    assert.ok(rows.length > 0);
    assert.ok(rows.every((r) => Number(r.Free_MB) > 1000));
    await page.getByRole('button', { name: 'Copy as curl' }).click();
    const command = await page.getByLabel('curl command').inputValue();
    assert.ok(command.startsWith('curl '), command);
    assert.ok(command.endsWith(" '" + host.url + "/nex/soap'"), command);
    const out = childProcess.execFileSync('bash', ['-c', command + ' -s'], { encoding: 'utf8', timeout: 30000 });
    assert.equal((out.match(/<ROW>/g) || []).length, rows.length);
    const methods = { 'qv_alert.xml': 'QV_Alert', 'qv_get_persist.xml': 'QV_Get', 'qv_thresholds.xml': 'QV_Thresholds',
                      'qv_sql.xml': 'QV_SQL' };
    for (const [file, method] of Object.entries(methods)) {
      await page.getByRole('button', { name: 'Example ' + file }).click();
      // The examples put the method element in the WSDL's namespace (any prefix).
      await page.waitForFunction((m) => new RegExp('<([A-Za-z_][\\w.-]*:)?' + m + '[ >]')
        .test(document.getElementById('request').value), method);
      assert.equal(await page.getByLabel('Method', { exact: true }).inputValue(), method, file);
    }
    // A request edited by hand is sent as it stands.
    await page.getByLabel('Request', { exact: true }).fill(ENVELOPE('<QV_Get><table>KXX.DISK</table><filter>MOUNTPT;EQ;/srv</filter></QV_Get>'));
    await send(page);
    const edited = await resultRows(page);
    assert.ok(edited.length > 0 && edited.every((r) => r.Mount_Point === '/srv'));
    assert.equal(await page.getByRole('alert').count(), 0);
    assertCleanConsole(page);
    await page.close();
  });

  test('values with markup, quotes and non-ASCII text are escaped into the request', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    const odd = 'A<b>&"\'c é漢😀';
    await compose(page, 'QV_Get', { table: odd, '@persist': 'y"es' });
    const request = await page.getByLabel('Request', { exact: true }).inputValue();
    assert.match(request, /^[\x09\x0a\x0d\x20-\x7e]*$/, 'the request is plain ASCII');
    const parsed = await page.evaluate((text) => {
      const doc = new DOMParser().parseFromString(text, 'text/xml');
      if (doc.getElementsByTagName('parsererror').length) return null;
      const call = doc.getElementsByTagName('QV_Get')[0];
      return { table: call.getElementsByTagName('table')[0].textContent, persist: call.getAttribute('persist') };
    }, request);
    assert.deepEqual(parsed, { table: odd, persist: 'y"es' });
    await send(page);
    assert.match(await page.getByRole('alert').textContent(), /^SOAP fault: Invalid object name/);
    // A control character cannot be carried by XML: the request is refused, not cut.
    const posts = page.requests.filter((r) => r.startsWith('POST ')).length;
    await compose(page, 'QV_Get', { table: 'KXX.DISK\u0001' });
    await page.getByRole('button', { name: 'Send', exact: true }).click();
    assert.equal(await page.getByRole('alert').textContent(),
                 'The request holds the control character U+0001, which XML cannot carry. Remove it and send again.');
    assert.equal(page.requests.filter((r) => r.startsWith('POST ')).length, posts);
    assertCleanConsole(page);
    await page.close();
  });

  test('odd answers, a network failure and 10,000 rows render without a script error', async () => {
    const page = await browser.page();
    await openClient(page, host.url + '///nex/soap');
    await compose(page, 'QV_Get', { table: 'KXX.DISK' });
    let answer = null;
    await page.route((url) => url.pathname === '/nex/soap', (route) => {
      if (route.request().method() !== 'POST') return route.continue();
      if (answer === 'abort') return route.abort('connectionrefused');
      return route.fulfill(answer);
    });
    const cases = [
      [{ status: 200, contentType: 'text/xml', body: 'this is <not XML' }, /^The answer is not XML\. \(HTTP 200/],
      [{ status: 200, contentType: 'text/xml', body: '' }, /^The server sent an empty answer \(HTTP 200/],
      [{ status: 500, contentType: 'text/xml', body: ENVELOPE('<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode>' +
        '<faultstring>Unable to open request (514)</faultstring><detail>KXX.DISK &amp; more</detail></SOAP-ENV:Fault>') },
       /^SOAP fault: Unable to open request \(514\)\nDetail: KXX\.DISK & more\nFault code: SOAP-ENV:Server/],
      [{ status: 502, contentType: 'text/html', body: '<html><body><p>Bad gateway</p></body></html>' }, /^Bad gateway \(HTTP 502/],
      ['abort', /^The request could not be sent to http:\/\/127\.0\.0\.1:\d+\/nex\/soap: Failed to fetch/],
    ];
    for (const [reply, expected] of cases) {
      answer = reply;
      await send(page);
      assert.match(await page.getByRole('alert').textContent(), expected);
    }
    // An events document: one row per Situation, its attributes and managed objects as columns.
    answer = { status: 200, contentType: 'text/xml', body: '<REQUEST><TABLE name="O4SRV.ISITSTSH"><OBJECT>S</OBJECT><DATA>\n' +
      "<Situation name='Disk_Space_Low' atom='/var' origin='web01:KXX' deltastat='Y'><MO name='Web_Servers' state='ACTIVE' />" +
      "<MO name='All' state='ACTIVE' /></Situation></DATA></TABLE></REQUEST>" };
    await send(page);
    assert.deepEqual(await resultRows(page), [{ name: 'Disk_Space_Low', atom: '/var', origin: 'web01:KXX', deltastat: 'Y',
                                                 MO: 'Web_Servers (ACTIVE), All (ACTIVE)' }]);
    // 10,000 rows in one answer.
    const rows = [];
    for (let i = 0; i < 10000; i++)
      rows.push('<ROW>\n<System_Name>node' + i + ':KXX</System_Name>\n<Mount_Point>/m' + (i % 7) +
                '</Mount_Point>\n<Free_MB dt="number">' + i + '</Free_MB>\n<Status dt="number">Normal</Status>\n</ROW>\n');
    answer = { status: 200, contentType: 'text/xml; charset=utf-8', body: '<?xml version="1.0" encoding="UTF-8"?>\n' +
      ENVELOPE('<SOAP-CHK:Success xmlns:SOAP-CHK="http://soaptest.example.org/check"><TABLE name="KXX.DISK">\n' +
               '<OBJECT>Disk</OBJECT>\n<DATA>\n' + rows.join('') + '</DATA>\n</TABLE>\n</SOAP-CHK:Success>') };
    const started = Date.now();
    await send(page);
    await page.waitForSelector('#tables table');
    console.log('# 10,000 rows shown in ' + (Date.now() - started) + ' ms');
    assert.equal(await page.locator('#tables tbody tr').count(), 10000);
    assert.match(await page.locator('#summary').textContent(), /^10000 rows in 1 table/);
    assert.equal(await page.locator('#tables tbody tr').nth(9999).locator('td').first().textContent(), 'node9999:KXX');
    assert.equal(await page.getByRole('alert').count(), 0);
    await screenshot(page, 'client-10000-rows', { fullPage: false });
    assertCleanConsole(page);
    await page.close();
  });
});
