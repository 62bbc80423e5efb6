// The page in the installed Chromium, headless: a whole flash of the
// simulated device through the page, refused files, Cancel and a device
// unplugged mid-run. The page is served from the build's page folder
// (VANTREL_PAGE_DIR, default build-web/page) on 127.0.0.1.

import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync, readFileSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = dirname(fileURLToPath(import.meta.url));
const pageDir = resolve(process.env.VANTREL_PAGE_DIR || join(here, '../../build-web/page'));
const chromium = process.env.VANTREL_CHROMIUM || '/usr/bin/chromium';

// How long one case may take before it fails: a run that waits out the
// engine's 30-second stall time-out instead of ending at once fails here.
const kCaseTimeoutMs = 20000;
// A device that answers this much later leaves time to act mid-run.
const kSlowReplyMs = 2;
const kModel = 'ABCDE';
const kRestartAdvice =
  'The device may need to be restarted (power off and on) before it can be updated again.';

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm' };

function serve(dir) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const file = join(dir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dir) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': types[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok(server)));
}

// A body of `length` bytes that is the same in every run, and its file.
function body(length) {
  const bytes = new Uint8Array(length);
  let x = 0x12345678;
  for (let i = 0; i < length; ++i) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    bytes[i] = x & 0xff;
  }
  return bytes;
}

function firmwareFile(bodyBytes, version = '102') {
  const trailer = Buffer.concat([Buffer.from(kModel), Buffer.from(version), Buffer.from([0, 0]),
    Buffer.from('ZMerl')]);
  return Buffer.concat([Buffer.from(bodyBytes), trailer]);
}

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

let server;
let browser;
let baseUrl;
let work;

before(async () => {
  assert.ok(existsSync(join(pageDir, 'vantrel.wasm')), `no page built in ${pageDir}`);
  work = mkdtempSync(join(tmpdir(), 'vantrel-page-'));
  server = await serve(pageDir);
  baseUrl = `http://127.0.0.1:${server.address().port}/`;
  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    userDataDir: join(work, 'profile'),
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
});

after(async () => {
  if (browser) await browser.close();
  if (server) server.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

async function openPage() {
  const page = await browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(baseUrl);
  await page.waitForSelector('body[data-ready="1"]');
  return { page, errors };
}

async function logLines(page) {
  return page.$$eval('#log li', (items) => items.map((i) => i.textContent));
}

async function load(page, name, bytes) {
  const path = join(work, name);
  writeFileSync(path, bytes);
  await page.$eval('#notice', (n) => { n.textContent = ''; });
  const input = await page.$('#file');
  await input.uploadFile(path);
  // The window's message box after every load: a notice.
  await page.waitForFunction(() => document.getElementById('notice').textContent !== '',
    { timeout: kCaseTimeoutMs });
}

async function startSimulated(page, options = {}) {
  await page.evaluate((o) => {
    document.getElementById('simulate').checked = true;
    document.getElementById('sim-normal').checked = o.normal !== false;
    window.vantrel.simulatedOptions = o.sim || {};
  }, options);
  await page.click('#start');
}

// Start with the browser's own MIDI access; returns what the page says of it.
async function pressStartWithoutSimulation(page) {
  await load(page, 'real.bin', firmwareFile(body(100)));
  await page.evaluate(() => { document.getElementById('simulate').checked = false; });
  await page.click('#start');
  await page.waitForFunction(() => document.getElementById('midi-status').textContent !== '',
    { timeout: kCaseTimeoutMs });
  return page.$eval('#midi-status', (n) => n.textContent);
}

async function waitForEnd(page) {
  await page.waitForSelector('#outcome:not([hidden])', { timeout: kCaseTimeoutMs });
  return page.$eval('#outcome', (o) => ({ text: o.textContent, good: o.className === 'good' }));
}

async function waitForPackets(page, count) {
  await page.waitForFunction((n) => document.getElementById('progress').value >= n,
    { timeout: kCaseTimeoutMs }, count);
}

describe('the page', { timeout: 120000 }, () => {
  test('flashes 64 KB into the simulated device byte-exact', async () => {
    const { page, errors } = await openPage();
    const image = body(65536);
    await load(page, 'sample.bin', firmwareFile(image));
    assert.equal(await page.$eval('#notice', (n) => n.textContent), 'File Loaded OK!');
    assert.equal(await page.$eval('#file-version', (n) => n.textContent), 'V1.02');
    assert.equal(await page.$eval('#start', (b) => b.disabled), false);

    const started = Date.now();
    await startSimulated(page);
    const outcome = await waitForEnd(page);
    const seconds = (Date.now() - started) / 1000;

    assert.ok(outcome.good, outcome.text);
    assert.match(outcome.text, /^Updated: 65536 bytes in 2341 packets, 0 resends, /);
    assert.match(outcome.text, /switch the device off and on/);
    const report = await page.evaluate(() => window.vantrel.simulatedReport());
    assert.equal(report.complete, true);
    assert.equal(report.packets, 2341);
    assert.equal(report.badPackets, 0);
    assert.equal(report.length, image.length);
    assert.equal(report.sha256, sha256(image));
    const received = await page.evaluate(() => Array.from(window.vantrel.simulatedImage()));
    assert.deepEqual(Uint8Array.from(received), image);

    const log = await logLines(page);
    for (const line of ['Finding MIDI device...', 'Success to find midi in out device!',
      'Flash writing', 'Update Complete!', 'Please turn off the power and restart!', 'The End!'])
      assert.ok(log.includes(line), `log has "${line}":\n${log.join('\n')}`);
    assert.equal(await page.$eval('#packets', (n) => n.textContent), '2341 / 2341 packets');
    assert.equal(await page.$eval('#device-version', (n) => n.textContent), '1.01');
    assert.equal(await page.$eval('#open', (b) => b.disabled), false);
    assert.equal(await page.$eval('#cancel', (b) => b.disabled), true);
    assert.deepEqual(errors, []);
    // The figure in the README: the whole run, with the device's restart
    // into update mode, and the write phase alone as the page reports it.
    console.log(`# 64 KB flash through the page: ${seconds.toFixed(2)} s in all; ${outcome.text}`);
    if (process.env.VANTREL_SCREENSHOT) await page.screenshot({ path: process.env.VANTREL_SCREENSHOT, fullPage: true });
    await page.close();
  });

  test('finds the device when the browser hands its SysEx over in pieces', async () => {
    const { page, errors } = await openPage();
    const image = body(4096);
    await load(page, 'pieces.bin', firmwareFile(image));
    await startSimulated(page, { sim: { sysexPiece: 3 } });
    const outcome = await waitForEnd(page);
    assert.ok(outcome.good, outcome.text);
    const report = await page.evaluate(() => window.vantrel.simulatedReport());
    assert.equal(report.sha256, sha256(image));
    assert.equal(await page.$eval('#device-version', (n) => n.textContent), '1.01');
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('refuses a bad file with the texts the desktop shows', async () => {
    const { page, errors } = await openPage();
    // A good file first: a refused one must not leave its image to Start.
    await load(page, 'good.bin', firmwareFile(body(100)));
    const cases = [
      { name: 'short.bin', bytes: Buffer.from('ZMerl'),
        reason: 'The file is shorter than the 15-byte firmware trailer.' },
      { name: 'plain.bin', bytes: Buffer.alloc(64, 0x41),
        reason: 'Not a firmware image: the last five bytes are not the firmware magic.' },
      { name: 'empty-body.bin', bytes: firmwareFile(new Uint8Array(0)),
        reason: 'The image body is empty: the file holds only the trailer.' },
    ];
    for (const c of cases) {
      const before = (await logLines(page)).length;
      await load(page, c.name, c.bytes);
      const added = (await logLines(page)).slice(before);
      const at = added.indexOf('Open Error!');
      assert.ok(at >= 0, `${c.name}: no "Open Error!" in ${JSON.stringify(added)}`);
      assert.equal(added[at + 1], c.reason, c.name);
      assert.equal(await page.$eval('#notice', (n) => n.textContent), 'File can not be accepted!');
      assert.equal(await page.$eval('#start', (b) => b.disabled), true, c.name);
    }
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('Cancel mid-run stops the writing and says what to do', async () => {
    const { page, errors } = await openPage();
    await load(page, 'cancel.bin', firmwareFile(body(65536)));
    // Answers a little later, so that the run is still writing when the
    // click comes.
    await startSimulated(page, { normal: false, sim: { replyDelayMs: kSlowReplyMs } });
    await waitForPackets(page, 50);
    // While it writes: the rate and the time left, as the window shows them.
    await page.waitForFunction(() => document.getElementById('throughput').textContent !== '',
      { timeout: kCaseTimeoutMs });
    assert.match(await page.$eval('#throughput', (n) => n.textContent),
      /^\d+ bytes\/s, \d+:\d\d left$/);
    assert.match(await page.$eval('#packets', (n) => n.textContent), /^\d+ \/ 2341 packets$/);
    await page.click('#cancel');
    const outcome = await waitForEnd(page);

    assert.equal(outcome.good, false);
    assert.match(outcome.text, /^Cancelled/);
    const log = await logLines(page);
    const at = log.indexOf('Upgrade cancelled.');
    assert.ok(at >= 0, log.join('\n'));
    assert.deepEqual(log.slice(at, at + 3), ['Upgrade cancelled.', kRestartAdvice, 'The End!']);
    assert.ok(!log.includes('Update Complete!'));
    const report = await page.evaluate(() => window.vantrel.simulatedReport());
    assert.equal(report.complete, false);
    assert.ok(report.packets >= 50 && report.packets < 2341, `${report.packets} packets`);
    // Ready for another go.
    assert.equal(await page.$eval('#open', (b) => b.disabled), false);
    assert.equal(await page.$eval('#start', (b) => b.disabled), false);
    assert.equal(await page.$eval('#cancel', (b) => b.disabled), true);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a device unplugged mid-run ends the run at once', async () => {
    const { page, errors } = await openPage();
    await load(page, 'unplug.bin', firmwareFile(body(65536)));
    await startSimulated(page, { normal: false, sim: { replyDelayMs: kSlowReplyMs } });
    await waitForPackets(page, 50);
    await page.evaluate(() => window.vantrel.simulatedAccess().unplug());
    const outcome = await waitForEnd(page);

    assert.equal(outcome.good, false);
    const log = await logLines(page);
    const at = log.indexOf("ERROR:: MIDI port 'Vantrel simulated device' has gone");
    assert.ok(at >= 0, log.join('\n'));
    assert.deepEqual(log.slice(at + 1, at + 3), [kRestartAdvice, 'The End!']);
    assert.equal(await page.$eval('#open', (b) => b.disabled), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('a dropped file loads as an opened one does, but never under a run', async () => {
    const { page, errors } = await openPage();
    const drop = (name, bytes) => page.evaluate((n, b) => {
      const data = new DataTransfer();
      data.items.add(new File([Uint8Array.from(b)], n));
      document.dispatchEvent(new DragEvent('drop', { dataTransfer: data, cancelable: true }));
    }, name, Array.from(bytes));
    await drop('dropped.bin', firmwareFile(body(65536), '103'));
    await page.waitForFunction(() => document.getElementById('notice').textContent !== '',
      { timeout: kCaseTimeoutMs });
    assert.equal(await page.$eval('#notice', (n) => n.textContent), 'File Loaded OK!');
    assert.equal(await page.$eval('#file-version', (n) => n.textContent), 'V1.03');

    await startSimulated(page, { normal: false, sim: { replyDelayMs: kSlowReplyMs } });
    await waitForPackets(page, 20);
    assert.equal(await page.$eval('#open', (b) => b.disabled), true);
    const linesBefore = await logLines(page);
    // A file dropped mid-run would change what the run reads.
    await drop('other.bin', firmwareFile(body(100), '200'));
    const outcome = await waitForEnd(page);
    assert.ok(outcome.good, outcome.text);
    const added = (await logLines(page)).slice(linesBefore.length);
    assert.ok(!added.includes('File Loaded OK and file path:'), added.join('\n'));
    assert.equal(await page.$eval('#file-version', (n) => n.textContent), 'V1.03');
    assert.equal((await page.evaluate(() => window.vantrel.simulatedReport())).length, 65536);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('says plainly when the browser refuses MIDI access', async () => {
    // No permission granted: the browser itself refuses MIDI with SysEx.
    await browser.defaultBrowserContext().overridePermissions(baseUrl, []);
    const { page, errors } = await openPage();
    const status = await pressStartWithoutSimulation(page);
    assert.match(status, /^MIDI access was refused, so no device can be reached\. Allow this page/);
    assert.match(status, /\((NotAllowedError|SecurityError): /);
    assert.ok(!(await logLines(page)).includes('Finding MIDI device...'));
    assert.equal(await page.$eval('#start', (b) => b.disabled), false);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test('says plainly when the browser has no MIDI to give', async () => {
    // What a browser without Web MIDI, and one on a machine whose MIDI
    // system does not start, look like to the page.
    const cases = [
      { name: 'no Web MIDI', install: () => { delete Navigator.prototype.requestMIDIAccess; },
        status: /^This browser has no Web MIDI: use Chrome, Edge or Opera/ },
      { name: 'no MIDI system',
        install: () => {
          Navigator.prototype.requestMIDIAccess = () => Promise.reject(
            new DOMException('Platform dependent initialization failed.', 'InvalidStateError'));
        },
        status: /^The browser could not start MIDI, so no device can be reached\. .*\(InvalidStateError: Platform dependent initialization failed\.\)$/ },
    ];
    for (const c of cases) {
      const page = await browser.newPage();
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.evaluateOnNewDocument(c.install);
      await page.goto(baseUrl);
      await page.waitForSelector('body[data-ready="1"]');
      const status = await pressStartWithoutSimulation(page);
      assert.match(status, c.status, c.name);
      assert.ok(!(await logLines(page)).includes('Finding MIDI device...'), c.name);
      assert.deepEqual(errors, [], c.name);
      await page.close();
    }
  });
});
