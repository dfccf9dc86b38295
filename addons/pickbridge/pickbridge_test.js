'use strict';
// pickbridge over its test host: the same registration, queue, delivery and clean-up code as the
// shipped module, with a scripted platform in place of the desktop one. The tests run in order
// and share one process: the provider is process-wide, as in the application.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Worker } = require('node:worker_threads');

const REGISTRATION_ERROR = 'Finder sharing could not be registered.';
const BUSY = 'Zarn is busy. Finish the current share, then try again.';
const hostPath = process.env.PICKBRIDGE_TESTHOST;
const host = require(hostPath);

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pickbridge-'));
process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
const files = Array.from({ length: 17 }, (_, i) => {
  const p = path.join(dir, `file ${i}.txt`);
  fs.writeFileSync(p, `${i}`);
  return p;
});

function refusesRegistration(fn) {
  assert.throws(fn, (e) => {
    assert.equal(e.message, REGISTRATION_ERROR);
    assert.equal(e.code, undefined);
    return true;
  });
}

// Waits on a timer, which keeps the event loop alive: the thread-safe function does not.
async function waitFor(predicate, what) {
  const deadline = Date.now() + 10000;
  while (!predicate()) {
    assert.ok(Date.now() < deadline, `timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Runs `body` (a function's source) in a worker with the test host loaded as `host`.
function inWorker(body, workerData) {
  const source = `
    const { parentPort, workerData } = require('node:worker_threads');
    const host = require(workerData.hostPath);
    (${body})(host, parentPort, workerData);
  `;
  return new Worker(source, { eval: true, workerData: { hostPath, ...workerData } });
}

const reset = { mainThread: true, application: true, frontmost: null, bookmarkSize: -1 };

test('the shipped module exports register only, and this platform has no application', () => {
  const shipped = require(process.env.PICKBRIDGE_MODULE);
  assert.deepEqual(Object.keys(shipped), ['register']);
  refusesRegistration(() => shipped.register(() => {}, false));
});

test('registration preconditions', () => {
  host.setPlatform(reset);
  const fn = () => {};
  const shapes = [[], [fn], [fn, false, 1], ['fn', false], [fn, 'false'], [fn, 0], [null, true]];
  for (const args of shapes) refusesRegistration(() => host.register(...args));
  host.setPlatform({ mainThread: false });
  refusesRegistration(() => host.register(fn, false));
  host.setPlatform({ mainThread: true, application: false });
  refusesRegistration(() => host.register(fn, false));
  host.setPlatform(reset);
  assert.deepEqual(host.services(), { installed: false, sandboxed: false, updates: 0, providers: 0 });
});

test('a thread-safe function that cannot be made refuses registration and installs nothing', () => {
  host.setPlatform({ ...reset, failThreadsafeFunction: true });
  refusesRegistration(() => host.register(() => {}, false));
  assert.deepEqual(host.services(), { installed: false, sandboxed: false, updates: 0, providers: 0 });
});

test('a worker torn down with selections waiting: never delivered, all freed', async () => {
  host.setPlatform(reset);
  const calls = new Int32Array(new SharedArrayBuffer(4));
  const worker = inWorker(
    (host, parentPort, { calls, file }) => {
      host.register(() => Atomics.add(calls, 0, 1), false);
      const results = [];
      for (let i = 0; i < 5; i++) results.push(host.share([{ path: file }]));
      parentPort.postMessage({ results, services: host.services(), live: host.liveSelections() });
      for (;;); // the JavaScript thread never comes back to take them
    },
    { calls, file: files[0] },
  );
  const [seen] = await new Promise((resolve) => worker.once('message', (m) => resolve([m])));
  assert.deepEqual(seen.results, [null, null, null, null, null]);
  assert.equal(seen.live, 5);
  assert.equal(seen.services.installed, true);
  await worker.terminate();
  assert.equal(Atomics.load(calls, 0), 0);
  assert.equal(host.liveSelections(), 0);
  assert.equal(host.services().installed, false); // the clean-up cleared it
  assert.equal(host.services().providers, 0);
});

test('sandboxed: the bookmark arrives in Base64; a refused selection reaches no one', async () => {
  host.setPlatform({ ...reset, bookmarkSize: 300, frontmost: 'com.apple.finder' });
  const worker = inWorker(
    (host, parentPort, { file, folder }) => {
      const keepAlive = setInterval(() => {}, 1000);
      host.register(
        (...args) => {
          clearInterval(keepAlive);
          parentPort.postMessage({ args, refused });
        },
        true,
      );
      const refused = [host.share([{ path: folder }]), host.share([])];
      host.share([{ path: file, host: 'localhost' }]);
    },
    { file: files[1], folder: dir },
  );
  // Listened for before the message is awaited: a worker that has already ended by the time this
  // thread reads its port has its last message and its exit emitted together.
  const exited = new Promise((resolve) => worker.once('exit', resolve));
  const message = await new Promise((resolve, reject) => {
    worker.once('message', resolve);
    worker.once('error', reject);
  });
  await exited;
  const bookmark = Buffer.from(Array.from({ length: 300 }, (_, i) => (i * 7) & 0xff));
  assert.deepEqual(message.args, [files[1], bookmark.toString('base64'), true]);
  assert.deepEqual(message.refused, [
    'Choose an individual file that is available on this Mac.',
    'Choose one file to share with Zarn.',
  ]);
  assert.equal(host.liveSelections(), 0);
  assert.equal(host.services().installed, false);
});

test('registered here: once only; 16 wait, the 17th is busy; delivered in order', async () => {
  host.setPlatform({ ...reset, frontmost: 'com.apple.TextEdit' });
  const received = [];
  const updatesBefore = host.services().updates;
  host.register(function (...args) {
    received.push({ self: this, args });
  }, false);
  assert.deepEqual(host.services(), {
    installed: true,
    sandboxed: false,
    updates: updatesBefore + 1,
    providers: 1,
  });
  refusesRegistration(() => host.register(() => {}, false));

  const results = files.map((file) => host.share([{ path: file }]));
  assert.deepEqual(results, [...Array(16).fill(null), BUSY]);
  assert.equal(host.liveSelections(), 16);
  await waitFor(() => received.length === 16, '16 deliveries');
  for (let i = 0; i < 16; i++) {
    assert.equal(received[i].self, undefined);
    assert.deepEqual(received[i].args, [files[i], '', false]);
  }
  assert.equal(host.liveSelections(), 0);

  // Room again; Finder in front, or no application in front at all.
  const cases = [
    { frontmost: 'com.apple.finder', fromFinder: true },
    { frontmost: 'com.apple.finder.helper', fromFinder: false },
    { frontmost: null, fromFinder: false },
  ];
  for (const c of cases) {
    host.setPlatform({ frontmost: c.frontmost });
    assert.equal(host.share([{ path: files[16] }]), null);
  }
  await waitFor(() => received.length === 19, 'three more deliveries');
  assert.deepEqual(
    received.slice(16).map((r) => r.args[2]),
    cases.map((c) => c.fromFinder),
  );
});
