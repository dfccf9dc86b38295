'use strict';
// The state-file store over temporary directories. TESSMAR_MODULE names the built module.
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const modulePath = process.env.TESSMAR_MODULE;
const store = require(modulePath);
const MESSAGE = 'Zarn state filesystem operation failed';
const MiB2 = 2 * 1024 * 1024;
const isRoot = process.geteuid() === 0;

function throwsCode(fn, code) {
  assert.throws(fn, (e) => {
    assert.equal(e.code, code);
    assert.equal(e.message, MESSAGE);
    return true;
  });
}

function mode(p) {
  return fs.lstatSync(p).mode & 0o7777;
}

let base;
let counter = 0;
// A fresh private directory below the temporary base for each case.
function fresh() {
  const dir = path.join(base, `d${counter++}`);
  fs.mkdirSync(dir, { mode: 0o700 });
  fs.chmodSync(dir, 0o700);
  return dir;
}

function privateFile(p, content) {
  fs.writeFileSync(p, content, { mode: 0o600 });
  fs.chmodSync(p, 0o600);
}

before(() => {
  base = fs.mkdtempSync(path.join(os.tmpdir(), 'tessmar-'));
});
after(() => {
  fs.rmSync(base, { recursive: true, force: true });
});

describe('open', () => {
  test('exports the seven functions, not writable, enumerable or configurable', () => {
    for (const name of ['open', 'check', 'tryLock', 'unlock', 'read', 'write', 'close']) {
      const d = Object.getOwnPropertyDescriptor(store, name);
      assert.equal(typeof d.value, 'function', name);
      assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
    }
  });

  test('creates a missing chain private and refuses an existing 0755 directory', () => {
    const dir = fresh();
    const h = store.open(path.join(dir, 'a', 'b', 'c'), 'state');
    for (const p of ['a', 'a/b', 'a/b/c']) assert.equal(mode(path.join(dir, p)), 0o700, p);
    assert.equal(fs.existsSync(path.join(dir, 'a/b/c/state')), false);
    store.close(h);

    const open = path.join(dir, 'open');
    fs.mkdirSync(open);
    fs.chmodSync(open, 0o755);
    throwsCode(() => store.open(open, 'state'), 'STATE_CONTINUITY');
  });

  test('walks the path without links, "." or ".."; repeated and trailing slashes are fine', () => {
    const dir = fresh();
    fs.mkdirSync(path.join(dir, 'real'), { mode: 0o700 });
    fs.symlinkSync(path.join(dir, 'real'), path.join(dir, 'link'));
    const refused = [
      path.join(dir, 'link'),
      path.join(dir, 'link', 'below'),
      `${dir}/./real`,
      `${dir}/real/../real`,
      'relative/dir',
      '',
    ];
    for (const p of refused) throwsCode(() => store.open(p, 'state'), 'STATE_CONTINUITY');
    // Nothing was made through the link.
    assert.equal(fs.existsSync(path.join(dir, 'real', 'below')), false);

    const h = store.open(`/${dir}//real///`, 'state');
    store.check(h);
    store.close(h);
  });

  test('intermediate directories writable by others must be sticky and root-owned', () => {
    const dir = fresh();
    const cases = [
      { name: 'group', mode: 0o770, ok: false },
      { name: 'world', mode: 0o777, ok: false },
      { name: 'sticky', mode: 0o1777, ok: isRoot },
    ];
    if (isRoot) cases.push({ name: 'stickyNotRoot', mode: 0o1777, owner: 65534, ok: false });
    for (const c of cases) {
      const p = path.join(dir, c.name);
      fs.mkdirSync(p);
      fs.chmodSync(p, c.mode);
      if (c.owner !== undefined) fs.chownSync(p, c.owner, c.owner);
      const target = path.join(p, 'store');
      if (c.ok) {
        store.close(store.open(target, 'state'));
      } else {
        throwsCode(() => store.open(target, 'state'), 'STATE_CONTINUITY');
      }
    }
    // The shared temporary directory itself (root, 01777) is such a component.
    if (fs.statSync('/tmp').uid === 0 && (fs.statSync('/tmp').mode & 0o7777) === 0o1777) {
      const inTmp = fs.mkdtempSync('/tmp/tessmar-');
      try {
        store.close(store.open(path.join(inTmp, 'x'), 'state'));
      } finally {
        fs.rmSync(inTmp, { recursive: true, force: true });
      }
    }
  });

  test('directory path limit is 4095 bytes', () => {
    const dir = fresh();
    let p = dir;
    while (p.length + 201 < 4095) p += '/' + 'p'.repeat(200);
    const exact = p + '/' + 'q'.repeat(4095 - p.length - 1);
    assert.equal(Buffer.byteLength(exact), 4095);
    store.close(store.open(exact, 'state'));
    throwsCode(() => store.open(exact + 'q', 'state'), 'STATE_PATH');
  });

  test('names and argument shapes', () => {
    const dir = fresh();
    const refused = [
      [dir, ''],
      [dir, '.'],
      [dir, '..'],
      [dir, 'a/b'],
      [dir, '/'],
      [dir, 'a\0b'],
      [dir, 'n'.repeat(256)],
      [dir, 'é'.repeat(128)], // 256 UTF-8 bytes in 128 characters
      [`${dir}\0x`, 'state'],
      [dir, 7],
      [42, 'state'],
      [dir],
      [dir, 'state', 'extra'],
      [],
    ];
    for (const args of refused) throwsCode(() => store.open(...args), 'STATE_PATH');

  });

  test('a name whose lock file name passes the name limit opens, and its lock failure says why', () => {
    const dir = fresh();
    // 250 bytes make a 255-byte lock file name: the longest that locks.
    const fits = store.open(dir, 'n'.repeat(250));
    assert.equal(store.tryLock(fits), true);
    store.write(fits, Buffer.from('x'), '.zarn-t');
    assert.deepEqual(store.read(fits), Buffer.from('x'));
    store.close(fits);

    for (const name of ['n'.repeat(251), 'n'.repeat(255), 'é'.repeat(127) + 'n']) {
      const h = store.open(dir, name);
      assert.equal(store.read(h), null);
      assert.throws(() => store.tryLock(h), (e) => {
        assert.equal(e.code, 'STATE_LOCK');
        assert.equal(e.message, `${MESSAGE}: the lock file's name is longer than the file system allows`);
        return true;
      });
      throwsCode(() => store.write(h, Buffer.from('x'), '.zarn-t'), 'STATE_WRITE');
      store.check(h);
      store.close(h);
    }
  });
});

describe('argument counts and handles', () => {
  test('each function gives its code', () => {
    const dir = fresh();
    const h = store.open(dir, 'state');
    const buf = Buffer.from('x');
    const cases = [
      [() => store.check(), 'STATE_CONTINUITY'],
      [() => store.check(h, h), 'STATE_CONTINUITY'],
      [() => store.check({}), 'STATE_CONTINUITY'],
      [() => store.tryLock(), 'STATE_HANDLE'],
      [() => store.tryLock(h, 1), 'STATE_HANDLE'],
      [() => store.tryLock('h'), 'STATE_CONTINUITY'],
      [() => store.unlock(), 'STATE_HANDLE'],
      [() => store.unlock(null), 'STATE_HANDLE'],
      [() => store.read(), 'STATE_HANDLE'],
      [() => store.read({}), 'STATE_CONTINUITY'],
      [() => store.write(h, buf), 'STATE_HANDLE'],
      [() => store.write(h, buf, '.zarn-t', 1), 'STATE_HANDLE'],
      [() => store.write(1, buf, '.zarn-t'), 'STATE_CONTINUITY'],
      [() => store.close(), 'STATE_HANDLE'],
      [() => store.close({}), 'STATE_HANDLE'],
    ];
    for (const [fn, code] of cases) throwsCode(fn, code);
    store.close(h);
  });

  test('close twice; after close every other call fails continuity', () => {
    const h = store.open(fresh(), 'state');
    assert.equal(store.tryLock(h), true);
    assert.equal(store.close(h), undefined);
    assert.equal(store.close(h), undefined);
    throwsCode(() => store.check(h), 'STATE_CONTINUITY');
    throwsCode(() => store.tryLock(h), 'STATE_CONTINUITY');
    throwsCode(() => store.read(h), 'STATE_CONTINUITY');
    throwsCode(() => store.write(h, Buffer.from('x'), '.zarn-t'), 'STATE_CONTINUITY');
    throwsCode(() => store.unlock(h), 'STATE_CONTINUITY');
  });
});

describe('lock', () => {
  test('one holder at a time; the lock file is private and stays', () => {
    const dir = fresh();
    const a = store.open(dir, 'state');
    const b = store.open(dir, 'state');
    assert.equal(store.tryLock(a), true);
    assert.equal(mode(path.join(dir, 'state.lock')), 0o600);
    throwsCode(() => store.tryLock(a), 'STATE_LOCKED');
    assert.equal(store.tryLock(b), false);
    store.unlock(a);
    assert.equal(store.tryLock(b), true);
    store.close(b); // close releases
    assert.equal(store.tryLock(a), true);
    store.close(a);
    assert.ok(fs.existsSync(path.join(dir, 'state.lock')));
  });

  test('a lock file that is not private is refused', () => {
    const cases = [
      (p) => { privateFile(p, ''); fs.chmodSync(p, 0o644); },
      (p) => { privateFile(p + '.other', ''); fs.linkSync(p + '.other', p); },
      (p) => fs.mkdirSync(p, { mode: 0o700 }),
      (p) => { privateFile(p + '.target', ''); fs.symlinkSync(p + '.target', p); },
    ];
    for (const make of cases) {
      const dir = fresh();
      make(path.join(dir, 'state.lock'));
      const h = store.open(dir, 'state');
      throwsCode(() => store.tryLock(h), 'STATE_LOCK');
      store.check(h); // still open, still unlocked
      store.close(h);
    }
  });

  test('a lock file swapped while held breaks continuity; unlock still releases', () => {
    const dir = fresh();
    const lock = path.join(dir, 'state.lock');
    const a = store.open(dir, 'state');
    assert.equal(store.tryLock(a), true);
    fs.renameSync(lock, path.join(dir, 'held'));
    privateFile(lock, '');
    throwsCode(() => store.check(a), 'STATE_CONTINUITY');
    throwsCode(() => store.read(a), 'STATE_CONTINUITY');
    throwsCode(() => store.write(a, Buffer.from('x'), '.zarn-t'), 'STATE_CONTINUITY');
    throwsCode(() => store.unlock(a), 'STATE_CONTINUITY');
    // Put the file that was locked back: another handle can take it, so it was released.
    fs.renameSync(path.join(dir, 'held'), lock);
    const b = store.open(dir, 'state');
    assert.equal(store.tryLock(b), true);
    store.close(b);
    store.check(a);
    store.close(a);
  });

  test('a directory removed and made again is another directory', () => {
    const dir = fresh();
    const h = store.open(dir, 'state');
    assert.equal(store.tryLock(h), true);
    fs.rmSync(dir, { recursive: true });
    fs.mkdirSync(dir, { mode: 0o700 });
    fs.chmodSync(dir, 0o700);
    throwsCode(() => store.check(h), 'STATE_CONTINUITY');
    throwsCode(() => store.tryLock(h), 'STATE_CONTINUITY');
    throwsCode(() => store.read(h), 'STATE_CONTINUITY');
    throwsCode(() => store.write(h, Buffer.from('x'), '.zarn-t'), 'STATE_CONTINUITY');
    throwsCode(() => store.unlock(h), 'STATE_CONTINUITY');
    throwsCode(() => store.check(h), 'STATE_CONTINUITY');
    store.close(h);
    assert.deepEqual(fs.readdirSync(dir), []);
  });

  test('a directory that loses its private mode fails continuity', () => {
    const dir = fresh();
    const h = store.open(dir, 'state');
    fs.chmodSync(dir, 0o750);
    throwsCode(() => store.check(h), 'STATE_CONTINUITY');
    fs.chmodSync(dir, 0o700);
    store.check(h);
    store.close(h);
  });
});

describe('read', () => {
  test('the state file as it is, or null when missing', () => {
    const dir = fresh();
    const h = store.open(dir, 'state');
    assert.equal(store.read(h), null);
    const cases = [Buffer.alloc(0), Buffer.from('state bytes'), Buffer.alloc(MiB2, 7)];
    for (const content of cases) {
      privateFile(path.join(dir, 'state'), content);
      assert.ok(store.read(h).equals(content), `size ${content.length}`);
    }
    store.close(h);
  });

  test('files that are not private state files', () => {
    const cases = [
      ['0644', 'STATE_FILE', (p) => { privateFile(p, 'x'); fs.chmodSync(p, 0o644); }],
      ['setuid bit', 'STATE_FILE', (p) => { privateFile(p, 'x'); fs.chmodSync(p, 0o4600); }],
      ['hard link', 'STATE_FILE', (p) => { privateFile(p, 'x'); fs.linkSync(p, p + '.2'); }],
      ['2 MiB + 1', 'STATE_FILE', (p) => privateFile(p, Buffer.alloc(MiB2 + 1))],
      ['directory', 'STATE_FILE', (p) => fs.mkdirSync(p, { mode: 0o700 })],
      ['link', 'STATE_READ', (p) => { privateFile(p + '.t', 'x'); fs.symlinkSync(p + '.t', p); }],
    ];
    if (isRoot) {
      cases.push(['other owner', 'STATE_FILE', (p) => { privateFile(p, 'x'); fs.chownSync(p, 1, 1); }]);
    }
    for (const [name, code, make] of cases) {
      const dir = fresh();
      make(path.join(dir, 'state'));
      const h = store.open(dir, 'state');
      assert.throws(() => store.read(h), (e) => e.code === code, name);
      store.close(h);
    }
  });
});

describe('write', () => {
  function locked() {
    const dir = fresh();
    const h = store.open(dir, 'state');
    assert.equal(store.tryLock(h), true);
    return { dir, h };
  }

  test('replaces the state file through a private temporary file', () => {
    const { dir, h } = locked();
    const sizes = [0, 1, 4096, MiB2];
    let previousInode = null;
    for (const size of sizes) {
      const data = Buffer.alloc(size, size % 251);
      store.write(h, data, '.zarn-next');
      const st = fs.lstatSync(path.join(dir, 'state'));
      assert.equal(st.mode & 0o7777, 0o600);
      assert.notEqual(st.ino, previousInode);
      previousInode = st.ino;
      assert.ok(fs.readFileSync(path.join(dir, 'state')).equals(data), `size ${size}`);
      assert.ok(store.read(h).equals(data));
      assert.deepEqual(fs.readdirSync(dir).sort(), ['state', 'state.lock']);
    }
    store.write(h, Buffer.from('bare prefix'), '.zarn-');
    assert.equal(fs.readFileSync(path.join(dir, 'state'), 'utf8'), 'bare prefix');
    store.close(h);
  });

  test('refuses without the lock, bad data and bad temporary names', () => {
    const dir = fresh();
    const unlocked = store.open(dir, '.zarn-state');
    const holder = store.open(dir, '.zarn-state');
    throwsCode(() => store.write(unlocked, Buffer.from('x'), '.zarn-t'), 'STATE_WRITE');
    assert.equal(store.tryLock(holder), true);
    throwsCode(() => store.write(unlocked, Buffer.from('x'), '.zarn-t'), 'STATE_WRITE');
    store.close(unlocked);
    const h = holder;
    const refused = [
      [Buffer.alloc(MiB2 + 1), '.zarn-t'],
      ['a string', '.zarn-t'],
      [new ArrayBuffer(1), '.zarn-t'],
      [Buffer.from('x'), 'tmp'],
      [Buffer.from('x'), '.zarn'],
      [Buffer.from('x'), '.zarn-/t'],
      [Buffer.from('x'), '.zarn-a\0b'],
      [Buffer.from('x'), '.zarn-' + 't'.repeat(250)], // 256 bytes
      [Buffer.from('x'), '.zarn-state'], // the state file itself
      [Buffer.from('x'), 5],
    ];
    for (const [data, name] of refused) {
      throwsCode(() => store.write(h, data, name), 'STATE_WRITE');
    }
    store.write(h, Buffer.from('x'), '.zarn-' + 't'.repeat(249)); // 255 bytes
    assert.deepEqual(fs.readdirSync(dir).sort(), ['.zarn-state', '.zarn-state.lock']);
    store.close(h);
  });

  test('a leftover temporary file is left alone and the state file kept', () => {
    const { dir, h } = locked();
    store.write(h, Buffer.from('old'), '.zarn-t');
    privateFile(path.join(dir, '.zarn-t'), 'leftover');
    throwsCode(() => store.write(h, Buffer.from('new'), '.zarn-t'), 'STATE_WRITE');
    assert.equal(fs.readFileSync(path.join(dir, '.zarn-t'), 'utf8'), 'leftover');
    assert.equal(fs.readFileSync(path.join(dir, 'state'), 'utf8'), 'old');
    store.close(h);
  });

  test('a state file that is not private is not replaced', () => {
    const { dir, h } = locked();
    privateFile(path.join(dir, 'state'), 'theirs');
    fs.chmodSync(path.join(dir, 'state'), 0o644);
    throwsCode(() => store.write(h, Buffer.from('ours'), '.zarn-t'), 'STATE_FILE');
    fs.rmSync(path.join(dir, 'state'));
    fs.symlinkSync('/etc/hostname', path.join(dir, 'state'));
    throwsCode(() => store.write(h, Buffer.from('ours'), '.zarn-t'), 'STATE_FILE');
    assert.equal(fs.readlinkSync(path.join(dir, 'state')), '/etc/hostname');
    assert.deepEqual(fs.readdirSync(dir).sort(), ['state', 'state.lock']);
    store.close(h);
  });

  test('works under a umask that removes owner bits', () => {
    const previous = process.umask(0o277);
    try {
      const dir = path.join(fresh(), 'made', 'here');
      const h = store.open(dir, 'state');
      assert.equal(mode(dir), 0o700);
      assert.equal(store.tryLock(h), true);
      assert.equal(mode(path.join(dir, 'state.lock')), 0o600);
      store.write(h, Buffer.from('kept'), '.zarn-t');
      assert.equal(mode(path.join(dir, 'state')), 0o600);
      assert.equal(store.read(h).toString(), 'kept');
      store.close(h);
    } finally {
      process.umask(previous);
    }
  });

  test('a full filesystem fails the write and keeps the old content', (t) => {
    // A 64 KiB tmpfs in a private mount namespace; needs the right to make one.
    const probe = childProcess.spawnSync('unshare', ['--mount', '--propagation', 'private', 'true']);
    if (probe.status !== 0) {
      t.skip('cannot make a mount namespace here');
      return;
    }
    const mountPoint = fresh();
    const script = `
      const store = require(process.env.TESSMAR_MODULE);
      const fs = require('fs');
      const dir = process.argv[1];
      const h = store.open(dir, 'state');
      store.tryLock(h);
      const old = Buffer.alloc(16 * 1024, 1);
      store.write(h, old, '.zarn-t');
      let code = 'none';
      try { store.write(h, Buffer.alloc(128 * 1024, 2), '.zarn-t'); } catch (e) { code = e.code; }
      const same = store.read(h).equals(old);
      console.log(JSON.stringify({ code, same, entries: fs.readdirSync(dir).sort() }));
    `;
    const shell = 'mount -t tmpfs -o size=64k,mode=0700 tessmar "$1" && exec "$2" -e "$3" "$1"';
    const run = childProcess.spawnSync(
      'unshare',
      ['--mount', '--propagation', 'private', 'sh', '-c', shell, 'sh', mountPoint, process.execPath, script],
      { encoding: 'utf8' },
    );
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(JSON.parse(run.stdout), {
      code: 'STATE_WRITE',
      same: true,
      entries: ['state', 'state.lock'],
    });
  });
});
