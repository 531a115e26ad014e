// The table and column pickers of the client page (kshhsoap.htm): fed by the service's
// catalog.json, they offer the catalog's tables and the chosen table's columns; picked values
// compose working requests; without the catalog the inputs stay free text.
'use strict';
const assert = require('node:assert/strict');
const { after, before, describe, test } = require('node:test');
const { Host, Browser, screenshot, openClient, assertCleanConsole } = require('./harness');

const host = new Host();
const browser = new Browser();

before(async () => {
  await host.start();
  await browser.launch();
});
after(async () => {
  await browser.close();
  await host.stop();
});

// The options ([value, label]) that an input's datalist offers; null when it has none.
async function offered(input) {
  return input.evaluate((e) => (e.list ? [...e.list.options].map((o) => [o.value, o.label]) : null));
}

// Opens the client page and waits until it has read (or given up on) the catalog.
async function openWithCatalog(page, state = '1') {
  await openClient(page, host.url + '///nex/soap');
  await page.waitForSelector('body[data-catalog="' + state + '"]');
}

async function send(page, button) {
  const before = Number(await page.evaluate(() => document.body.dataset.answered || 0));
  await button.click();
  await page.waitForFunction((n) => Number(document.body.dataset.answered || 0) > n, before);
}

async function resultRows(page) {
  return page.evaluate(() => {
    const table = document.querySelector('#tables table');
    if (!table) return [];
    const heads = [...table.tHead.rows[0].cells].map((c) => c.textContent);
    return [...table.tBodies[0].rows].map((r) => Object.fromEntries([...r.cells].map((c, i) => [heads[i], c.textContent])));
  });
}

const DISK_ATTRIBUTES = [
  ['System_Name', 'ORIGINNODE, CHAR'], ['Mount_Point', 'MOUNTPT, CHAR'], ['Total_MB', 'TOTALMB, INTEGER'],
  ['Free_MB', 'FREEMB, INTEGER'], ['Free_Percent', 'FREEPCT, INTEGER (scale 1)'],
  ['Status', 'STATUS, INTEGER: Normal, Warning, Critical'], ['Timestamp', 'TIMESTAMP, CHAR'],
];

describe('table and column pickers', () => {
  test('QV_Get: the table picker lists KXX.DISK, choosing it offers its columns, and the picked ones answer', async () => {
    const page = await browser.page();
    await openWithCatalog(page);
    const form = page.locator('#soapform');
    await form.getByLabel('Method', { exact: true }).selectOption('QV_Get');
    const table = form.getByLabel('table', { exact: true });
    const attribute = form.getByLabel('attribute', { exact: true });
    const column = form.getByLabel('column', { exact: true });
    const tables = await offered(table);
    assert.equal(tables.length, 15);
    assert.deepEqual(tables.find((t) => t[0] === 'KXX.DISK'), ['KXX.DISK', 'Disk (KXX)']);
    assert.ok(tables.some((t) => t[0] === 'O4SRV.UTCTIME'));
    // No table chosen yet: nothing to offer, the inputs take any text.
    assert.deepEqual(await offered(attribute), []);
    await table.fill('KXX.DISK');
    assert.equal(await table.getAttribute('title'), 'Disk (KXX)');
    assert.deepEqual(await offered(attribute), DISK_ATTRIBUTES);
    assert.deepEqual((await offered(column)).map((c) => c[0]),
                     ['ORIGINNODE', 'MOUNTPT', 'TOTALMB', 'FREEMB', 'FREEPCT', 'STATUS', 'TIMESTAMP']);
    assert.deepEqual((await offered(column))[1], ['MOUNTPT', 'Mount_Point, CHAR']);
    // Another table offers its own columns; back to KXX.DISK.
    await table.fill('kxx.cpu');
    const cpu = (await offered(attribute)).map((c) => c[0]);
    assert.ok(cpu.includes('Busy_Percent') && !cpu.includes('Mount_Point'), cpu.join());
    // With no table, the object picks the table whose columns are offered.
    await table.fill('');
    const objects = await offered(form.getByLabel('object', { exact: true }));
    assert.deepEqual(objects.find((o) => o[0] === 'Disk'), ['Disk', 'KXX.DISK']);
    await form.getByLabel('object', { exact: true }).fill('Disk');
    assert.deepEqual(await offered(attribute), DISK_ATTRIBUTES);
    await form.getByLabel('object', { exact: true }).fill('');
    await table.fill('KXX.DISK');
    // Picks two of the offered attributes (the second through the add button, which keeps the list).
    const picks = (await offered(attribute)).map((c) => c[0]).filter((a) => a === 'Mount_Point' || a === 'Status');
    await attribute.fill(picks[0]);
    assert.equal(await attribute.getAttribute('title'), 'MOUNTPT, CHAR');
    await form.getByRole('button', { name: 'Add attribute', exact: true }).click();
    const second = form.getByLabel('attribute 2', { exact: true });
    assert.deepEqual(await offered(second), DISK_ATTRIBUTES);
    await second.fill(picks[1]);
    assert.match(await form.getByLabel('Request', { exact: true }).inputValue(),
                 /<QV_Get><table>KXX\.DISK<\/table><attribute>Mount_Point<\/attribute><attribute>Status<\/attribute><\/QV_Get>/);
    await send(page, page.getByRole('button', { name: 'Send', exact: true }));
    const rows = await resultRows(page);
    assert.ok(rows.length > 0);
    for (const r of rows) assert.deepEqual(Object.keys(r), ['Mount_Point', 'Status']);
    assert.ok(rows.some((r) => r.Mount_Point === '/' && r.Status === 'Normal'));
    assert.equal(await page.getByRole('alert').count(), 0);
    await screenshot(page, 'client-pickers');
    assertCleanConsole(page);
    await page.close();
  });

  test('the query form: the table picker lists KXX.DISK and its column picker the hub column names', async () => {
    const page = await browser.page();
    await openWithCatalog(page);
    const form = page.locator('#queryform');
    const table = form.getByLabel('table', { exact: true });
    assert.ok((await offered(table)).some((t) => t[0] === 'KXX.DISK'));
    await table.fill('KXX.DISK');
    const columns = await offered(form.getByLabel('column', { exact: true }));
    assert.deepEqual(columns.slice(0, 4), [['ORIGINNODE', 'System_Name, CHAR'], ['MOUNTPT', 'Mount_Point, CHAR'],
                                           ['TOTALMB', 'Total_MB, INTEGER'], ['FREEMB', 'Free_MB, INTEGER']]);
    await form.getByLabel('column', { exact: true }).fill(columns[1][0]);
    await form.getByRole('button', { name: 'Add column' }).click();
    await form.getByLabel('column 2', { exact: true }).fill(columns[3][0]);
    await send(page, form.getByRole('button', { name: 'Query' }));
    const rows = await resultRows(page);
    assert.ok(rows.length > 0);
    for (const r of rows) assert.deepEqual(Object.keys(r), ['Mount_Point', 'Free_MB']);
    assert.ok(rows.some((r) => r.Mount_Point === '/' && r.Free_MB === '12446'));
    assertCleanConsole(page);
    await page.close();
  });

  test('without a catalog the inputs stay free text and the page stays quiet', async () => {
    const cases = [
      // A server that does not make the document answers its default page (or anything not JSON).
      ['an answer that is not JSON', (route) => route.fulfill({ status: 200, contentType: 'text/html', body: '<html><body>Hub</body></html>' })],
      ['a JSON answer that is not a catalog', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"tables":7}' })],
      ['no answer at all', (route) => route.abort('connectionrefused')],
    ];
    for (const [what, reply] of cases) {
      const page = await browser.page();
      await page.route((url) => url.pathname.endsWith('/catalog.json'), reply);
      await openWithCatalog(page, 'none');
      const soap = page.locator('#soapform');
      await soap.getByLabel('Method', { exact: true }).selectOption('QV_Get');
      for (const input of [soap.getByLabel('table', { exact: true }), soap.getByLabel('attribute', { exact: true }),
                           page.locator('#queryform').getByLabel('table', { exact: true })])
        assert.equal(await input.getAttribute('list'), null, what);
      await soap.getByLabel('table', { exact: true }).fill('KXX.DISK');
      await soap.getByLabel('attribute', { exact: true }).fill('Free_MB');
      await send(page, page.getByRole('button', { name: 'Send', exact: true }));
      const rows = await resultRows(page);
      assert.ok(rows.length > 0 && rows.every((r) => Object.keys(r).join() === 'Free_MB'), what);
      assert.equal(await page.getByRole('alert').count(), 0, what);
      // Chromium itself logs a request that failed; the page adds nothing of its own.
      page.problems = page.problems.filter((p) => !/^console: Failed to load resource: .*\/catalog\.json\)$/.test(p));
      assertCleanConsole(page);
      await page.close();
    }
  });
});
