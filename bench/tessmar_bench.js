'use strict';
// The state-file store beside plain Node file calls, 2 MiB at a time, in one run:
//   write: tessmar's write against writeFileSync + fsyncSync + renameSync + a directory fsync
//   read:  tessmar's read against readFileSync
// The extra cost is the path re-walk and the identity checks; each ratio's target is <= 1.5.
// usage: node bench/tessmar_bench.js <tessmar.node> [runs, default 40]
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.argv[2];
const runs = Number(process.argv[3] || 40);
if (!modulePath || !(runs > 0)) {
  console.error('usage: node tessmar_bench.js <tessmar.node> [runs]');
  process.exit(2);
}
const store = require(path.resolve(modulePath));

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tessmar-bench-'));
const ours = path.join(root, 'store');
const plain = path.join(root, 'plain');
fs.mkdirSync(plain, { mode: 0o700 });
const data = Buffer.alloc(2 * 1024 * 1024);
for (let i = 0; i < data.length; i++) data[i] = (i * 31) & 0xff;

const handle = store.open(ours, 'state');
if (!store.tryLock(handle)) throw new Error('the store is locked elsewhere');

function plainWrite() {
  const temporary = path.join(plain, '.zarn-next');
  const fd = fs.openSync(temporary, 'wx', 0o600);
  fs.writeFileSync(fd, data);
  fs.fsyncSync(fd);
  fs.closeSync(fd);
  fs.renameSync(temporary, path.join(plain, 'state'));
  const dir = fs.openSync(plain, 'r');
  fs.fsyncSync(dir);
  fs.closeSync(dir);
}

function timeIt(fn) {
  const start = process.hrtime.bigint();
  fn();
  return Number(process.hrtime.bigint() - start) / 1e6;
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Alternate the two sides so that the machine's load falls on both alike.
const times = { write: [], plainWrite: [], read: [], plainRead: [] };
store.write(handle, data, '.zarn-next');
plainWrite();
for (let i = 0; i < runs; i++) {
  times.write.push(timeIt(() => store.write(handle, data, '.zarn-next')));
  times.plainWrite.push(timeIt(plainWrite));
  times.read.push(timeIt(() => store.read(handle)));
  times.plainRead.push(timeIt(() => fs.readFileSync(path.join(plain, 'state'))));
}
if (!store.read(handle).equals(data)) throw new Error('read back differs');
store.close(handle);
fs.rmSync(root, { recursive: true, force: true });

for (const [name, mine, theirs, what] of [
  ['write', times.write, times.plainWrite, 'writeFileSync+fsync+rename+dir fsync'],
  ['read', times.read, times.plainRead, 'readFileSync'],
]) {
  const ratio = median(mine) / median(theirs);
  const spread = (v) =>
    `${median(v).toFixed(2)} ms (${Math.min(...v).toFixed(2)}, ${Math.max(...v).toFixed(2)})`;
  console.log(
    `tessmar ${name} 2 MiB: ${spread(mine)}, ${what} ${spread(theirs)} ` +
      `(median (min, max) of ${runs}); ratio ${ratio.toFixed(2)} (target <= 1.50)`,
  );
  if (ratio > 1.5) console.log(`OUTSIDE ITS BOUND: tessmar ${name} ratio ${ratio.toFixed(2)} > 1.50`);
}
