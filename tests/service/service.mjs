// Local test mining service: an honest in-memory stand-in for the mining service the page talks
// to. Accounts, sessions, jobs, solution checking (Keccak-256 of challenge ‖ address ‖ nonce with
// @noble/hashes), coin rewards with halving and founder bonus, balances, transfers, an explorer
// view of the chain, and a control interface for tests (request log, fault injection, session
// expiry, targets and jobs). See README.md beside this file.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { keccak_256 } from '@noble/hashes/sha3.js';

const TWO_256 = 1n << 256n;
const U64_MAX = (1n << 64n) - 1n;
export const ZERO_ADDRESS = '0x' + '0'.repeat(40);
// Expected 2^25 hashes per block: about 1-3 s for 8 threads of a fast engine.
export const DEFAULT_TARGET = (1n << 231n).toString();

// ---------------------------------------------------------------------------------------------
// Fixture
// ---------------------------------------------------------------------------------------------

// The accounts that can sign in. Addresses are fixed so that tests and screenshots are stable.
export const ACCOUNTS = Object.freeze({
  'TRS-U0042': Object.freeze({
    password: 'kavo-demo-42', address: '0x42d3a0c5e8b1f7a94c6e2d80b3f5a17c9e0d4b42',
    founder: false, mustChange: false, locked: false, note: 'demo account',
  }),
  'TRS-F0001': Object.freeze({
    password: 'founder-pass-1', address: '0xf0011a7e5c3b9d2e8f6a4c1b7d9e3f5a2c8b6d01',
    founder: true, mustChange: false, locked: false, note: 'founder (+25 % on rewards)',
  }),
  'TRS-U0100': Object.freeze({
    password: 'provisional-100', address: '0x1000c4e2a8f6b3d9e7c5a1f3b8d6e4c2a9f7b100',
    founder: false, mustChange: true, locked: false, note: 'provisional password: must change it first',
  }),
  'TRS-U0666': Object.freeze({
    password: 'locked-666', address: '0x6660b2d4f6a8c0e2b4d6f8a0c2e4b6d8f0a2c666',
    founder: false, mustChange: false, locked: true, note: 'locked account',
  }),
});

// Other members of the network: they appear in the history and can receive transfers by name,
// but cannot sign in here.
const MEMBERS = {
  'TRS-U0007': '0x0007e9c1b5a3f7d2c8e6b4a0f2d8c6e4b1a3f007',
  'TRS-U0313': '0x0313a5c7e9b1d3f5a7c9e1b3d5f7a9c1e3b5d313',
};
const ANON_MINER = '0xa11ce5b7d9f1a3c5e7b9d1f3a5c7e9b1d3f5a7c9';

const KAVO_CONTRACT = '0x4b61766f0c0e1b2a3f4d5c6e7a8b9c0d1e2fca70';
const TUSD_CONTRACT = '0x7d5ad011a2b3c4d5e6f708192a3b4c5d6e7f8091';
const BADGE_CONTRACT = '0xbad9e000112233445566778899aabbccddeeff00';
const RELAYER = '0x7e1a7e7000aa11bb22cc33dd44ee55ff66770001';

const TOKENS = [
  { address: KAVO_CONTRACT, symbol: 'KAVO', name: 'Kavo', decimals: 18, kind: 'kavo' },
  { address: TUSD_CONTRACT, symbol: 'TUSD', name: 'Tarsel Dollar', decimals: 6, kind: 'erc20' },
  { address: BADGE_CONTRACT, symbol: 'BADGE', name: 'Miner Badge', decimals: 0, kind: 'erc20' },
];
const NATIVE_DECIMALS = 18;

// Known parties of the explorer: their label replaces the address in the transaction list.
const TAGS = {
  [KAVO_CONTRACT]: 'KAVO Token',
  [TUSD_CONTRACT]: 'Tarsel Dollar',
  [BADGE_CONTRACT]: 'Miner Badge',
  [RELAYER]: 'Tarsel Relayer',
};

const RULES = {
  initialReward: 1000n * 10n ** 18n,
  halvingInterval: 50,
  maxSupply: 120000n * 10n ** 18n,
  founderBonusPercent: 25n,
  maxFounders: 10,
  targetSpacing: 60,
  retargetInterval: 100,
  seededHeight: 37,
};

// ---------------------------------------------------------------------------------------------
// Small helpers
// ---------------------------------------------------------------------------------------------

const toHex = (bytes) => Buffer.from(bytes).toString('hex');
const randomHash = () => '0x' + randomBytes(32).toString('hex');
// Stable pseudo-random hex for the seeded history.
const seededHex = (label, bytes = 32) => '0x' + toHex(keccak_256(new TextEncoder().encode(label))).slice(0, bytes * 2);
const isAddress = (t) => typeof t === 'string' && /^0x[0-9a-fA-F]{40}$/.test(t);

function parseUnits(text, decimals) {
  if (typeof text !== 'string') return null;
  const m = /^([0-9]+)(?:\.([0-9]+))?$/.exec(text);
  if (!m) return null;
  const frac = m[2] || '';
  if (frac.length > decimals) return null;
  const scale = 10n ** BigInt(decimals);
  return BigInt(m[1]) * scale + (decimals ? BigInt(frac.padEnd(decimals, '0')) : 0n);
}

function formatUnits(raw, decimals) {
  const neg = raw < 0n;
  const s = (neg ? -raw : raw).toString().padStart(decimals + 1, '0');
  const int = s.slice(0, s.length - decimals);
  const frac = decimals ? s.slice(s.length - decimals).replace(/0+$/, '') : '';
  return (neg ? '-' : '') + int + (frac ? '.' + frac : '');
}
const toNumber = (raw, decimals) => Number(formatUnits(raw, decimals));

function parseTarget(text) {
  if (typeof text === 'bigint') return text >= 0n && text < TWO_256 ? text : null;
  if (typeof text !== 'string' || !/^[0-9]{1,80}$/.test(text)) return null;
  const v = BigInt(text);
  return v < TWO_256 ? v : null;
}

// Expected hashes per solution: 2^256 / target, with three decimals for easy targets.
const difficultyOf = (target) => (target === 0n ? null : Number((TWO_256 * 1000n) / target) / 1000);

function powDigest(challengeHex, addressHex, nonce) {
  const pre = new Uint8Array(84);
  pre.set(Buffer.from(challengeHex.slice(2), 'hex'), 0);
  pre.set(Buffer.from(addressHex.slice(2), 'hex'), 32);
  new DataView(pre.buffer).setBigUint64(76, nonce, false);
  return keccak_256(pre);
}

class ApiError extends Error {
  constructor(status, code, message) {
    super(message);
    this.status = status;
    this.code = code;
  }
}

// ---------------------------------------------------------------------------------------------
// Hostile replies
// ---------------------------------------------------------------------------------------------

const MISSING = Symbol('missing');
const KEEP = Symbol('keep');
const EVIL = {
  img: '<img src=x onerror="window.__pwned=1">',
  svg: '"><svg onload=window.__pwned=1>',
  js: 'javascript:window.__pwned=1',
  script: "'</script><script>window.__pwned=1</script>",
  rtl: '\u202Egnp.exe\u200B\u200C\u200D\uFEFF<b onmouseover="window.__pwned=1">rtl</b>',
  lone: 'lone \ud800 surrogate \udfff<iframe src="javascript:window.__pwned=1">',
  long: '',
  num: '12abc',
};
EVIL.long = (EVIL.img + 'W'.repeat(10000)).slice(0, 10000 - EVIL.svg.length) + EVIL.svg;

const TEXT_VARIANTS = {
  default: [EVIL.img, EVIL.svg, EVIL.js, EVIL.script, EVIL.rtl, EVIL.lone, EVIL.long, null, MISSING, EVIL.num],
  username: [EVIL.img + EVIL.long, EVIL.rtl, EVIL.lone, EVIL.svg],
  minerUser: [EVIL.svg, EVIL.img, EVIL.rtl, EVIL.lone, MISSING, null, EVIL.long],
  label: [EVIL.img, EVIL.svg, EVIL.long, EVIL.rtl, EVIL.lone, null],
  symbol: [EVIL.svg, EVIL.img, EVIL.rtl, EVIL.lone, MISSING],
  name: [EVIL.long, EVIL.script, EVIL.img, null],
  hash: [EVIL.js, EVIL.svg, EVIL.lone, EVIL.long, EVIL.img, MISSING],
  tx: [EVIL.js, EVIL.img, EVIL.rtl, EVIL.lone],
  address: [EVIL.js, EVIL.svg, EVIL.rtl],
  miner: [EVIL.js, EVIL.img, EVIL.lone],
  from: [EVIL.js, EVIL.img, EVIL.rtl, EVIL.lone, EVIL.long],
  to: [EVIL.svg, EVIL.js, EVIL.lone, EVIL.img],
  message: [EVIL.script + EVIL.img],
  error: [EVIL.img],
};
const NUMBER_VARIANTS = [EVIL.num, null, MISSING, EVIL.svg, KEEP, '1e999', EVIL.img];
const FLAG_VARIANTS = [EVIL.img, KEEP, null];
// Error codes the page reacts to keep their meaning; their messages are still hostile.
const SANE_CODES = new Set(['auth_required', 'session_expired', 'stale', 'locked']);

function hostileReply(route, body, ctx) {
  const counts = {};
  const pick = (list, key) => {
    const n = (counts[key] = (counts[key] || 0) + 1);
    return list[(n - 1) % list.length];
  };
  // Fields kept sane, each for a reason documented in README.md.
  const keep = (path, key, value) => {
    if (route === 'GET /api/kavo/work' && (key === 'challenge' || key === 'target')) return true;
    if (key === 'mustChange') return true;
    if (route === 'POST /api/auth/login' && key === 'token') return true;
    if (route === 'GET /api/me' && key === 'address') return true;
    if (route === 'GET /api/tokens/mine' && key === 'address') return true; // replaced by an alias below
    if (route === 'GET /api/scan/address' && (key === 'to' || key === 'from')
        && (value === ctx.address || value === ZERO_ADDRESS) && pick([true, false], 'keep-' + key)) return true;
    if (key === 'error' && SANE_CODES.has(value)) return true;
    return false;
  };
  const walk = (v, path) => {
    if (Array.isArray(v)) return v.map((x, i) => walk(x, path.concat(i))).filter((x) => x !== MISSING);
    if (v && typeof v === 'object') {
      const out = {};
      for (const [k, x] of Object.entries(v)) {
        const r = keep(path, k, x) ? x : leaf(k, x, path.concat(k));
        if (r !== MISSING) out[k] = r;
      }
      return out;
    }
    return v;
  };
  const leaf = (key, x, path) => {
    if (Array.isArray(x) || (x && typeof x === 'object')) return walk(x, path);
    let r;
    if (typeof x === 'string') r = pick(TEXT_VARIANTS[key] || TEXT_VARIANTS.default, key);
    else if (typeof x === 'number') r = pick(NUMBER_VARIANTS, 'number');
    else if (typeof x === 'boolean') r = pick(FLAG_VARIANTS, 'flag');
    else return x;
    return r === KEEP ? x : r;
  };
  let out = walk(body, []);
  if (route === 'GET /api/tokens/mine' && Array.isArray(out)) {
    out = out.map((t) => ({ ...t, address: hostileTokenAlias(t.address) }));
  }
  return out;
}

// In hostile mode token contracts are shown under a markup alias, which the transfer accepts back.
const hostileTokenAlias = (address) => {
  const t = TOKENS.find((x) => x.address === address);
  return t ? `${EVIL.js}//"><img src=x onerror="window.__pwned=1">#${t.symbol}` : address;
};

// ---------------------------------------------------------------------------------------------
// The service's state
// ---------------------------------------------------------------------------------------------

class Chain {
  constructor({ target, hostile, sessionTtlMs }) {
    this.hostile = hostile;
    this.sessionTtlMs = sessionTtlMs;
    this.target = target;
    this.wallets = new Map(); // address -> { native: bigint, tokens: Map(contract -> bigint) }
    this.users = new Map(); // user name -> account record (fixture copy)
    this.byAddress = new Map(); // address -> user name (accounts and members)
    this.sessions = new Map(); // token -> { token, username, createdAt, expiresAt, expired }
    this.kavoBlocks = []; // oldest first
    this.transfers = []; // token transfers, oldest first
    this.netTxs = []; // native-chain transactions, oldest first
    this.netBlocks = []; // native-chain blocks, oldest first
    this.credits = []; // native credits, oldest first
    this.height = 0;
    this.supply = 0n;
    this.ledger = { blocks: [], submissions: [], transfers: [], logouts: [] };
    for (const [username, a] of Object.entries(ACCOUNTS)) {
      this.users.set(username, { username, ...a });
      this.byAddress.set(a.address, username);
    }
    for (const [username, address] of Object.entries(MEMBERS)) this.byAddress.set(address, username);
    this.seed();
    this.newJob();
  }

  wallet(address) {
    let w = this.wallets.get(address);
    if (!w) this.wallets.set(address, (w = { native: 0n, tokens: new Map() }));
    return w;
  }

  tokenBalance(address, contract) {
    return this.wallet(address).tokens.get(contract) || 0n;
  }

  moveToken(contract, from, to, raw, ts, hash = randomHash()) {
    if (from !== ZERO_ADDRESS) {
      const w = this.wallet(from);
      w.tokens.set(contract, (w.tokens.get(contract) || 0n) - raw);
    }
    const w = this.wallet(to);
    w.tokens.set(contract, (w.tokens.get(contract) || 0n) + raw);
    const t = { hash, ts, from, to, contract, value: raw };
    this.transfers.push(t);
    return t;
  }

  addNetTx({ from, to, value = 0n, status = 1, ts, hash = randomHash() }) {
    if (status === 1 && value > 0n) {
      this.wallet(from).native -= value;
      this.wallet(to).native += value;
    }
    const number = this.netBlocks.length + 1;
    this.netBlocks.push({ number, ts: ts * 1000, hash: seededHex('block' + number + hash), txs: 1 });
    const tx = { hash, ts, from, to, value, status, block: number };
    this.netTxs.push(tx);
    return tx;
  }

  credit(to, raw, ts, reason) {
    this.wallet(to).native += raw;
    this.credits.push({ to, amount: raw, ts, reason, hash: seededHex('credit' + to + ts) });
  }

  rewardAt(height) {
    const era = Math.floor(height / RULES.halvingInterval);
    return era >= 200 ? 0n : RULES.initialReward >> BigInt(era);
  }

  // Mints a block's reward (and a founder's bonus) within the cap.
  mintBlock({ address, username, founder, ts, nonce, challenge, hash, difficulty, txHash }) {
    const height = this.height + 1;
    const room = () => (RULES.maxSupply > this.supply ? RULES.maxSupply - this.supply : 0n);
    let reward = this.rewardAt(height);
    if (reward > room()) reward = room();
    this.supply += reward;
    let bonus = founder ? (reward * RULES.founderBonusPercent) / 100n : 0n;
    if (bonus > room()) bonus = room();
    this.supply += bonus;
    const tx = this.addNetTx({ from: RELAYER, to: KAVO_CONTRACT, ts, hash: txHash });
    if (reward + bonus > 0n) this.moveToken(KAVO_CONTRACT, ZERO_ADDRESS, address, reward + bonus, ts, tx.hash);
    const block = { height, ts, miner: address, minerUser: username, reward, bonus, hash, nonce, challenge, tx: tx.hash, difficulty };
    this.kavoBlocks.push(block);
    this.height = height;
    return block;
  }

  // A history before the first request, so that every view has something to show.
  seed() {
    const now = Math.floor(Date.now() / 1000);
    const demo = ACCOUNTS['TRS-U0042'].address;
    const founder = ACCOUNTS['TRS-F0001'].address;
    const day = 86400;
    // Welcome credits of the native coin.
    this.credit(demo, 10n * 10n ** 18n, now - 9 * day, 'welcome credit');
    this.credit(founder, 100n * 10n ** 18n, now - 20 * day, 'welcome credit');
    this.credit(ACCOUNTS['TRS-U0100'].address, 2n * 10n ** 18n, now - 3 * day, 'welcome credit');
    this.credit(ACCOUNTS['TRS-U0666'].address, 5n * 10n ** 18n, now - 30 * day, 'welcome credit');
    for (const a of Object.values(MEMBERS)) this.credit(a, 20n * 10n ** 18n, now - 15 * day, 'welcome credit');
    this.moveToken(TUSD_CONTRACT, ZERO_ADDRESS, founder, 10000n * 10n ** 6n, now - 19 * day, seededHex('tusd-mint'));
    this.moveToken(BADGE_CONTRACT, ZERO_ADDRESS, founder, 10n, now - 19 * day, seededHex('badge-mint-f'));
    // Earlier coin blocks by several miners; the demo account mined a few of them.
    const seedDifficulty = difficultyOf(BigInt(DEFAULT_TARGET));
    for (let h = 1; h <= RULES.seededHeight; h++) {
      let address;
      let username;
      if ([12, 20, 29, 34].includes(h)) [address, username] = [demo, 'TRS-U0042'];
      else if (h % 5 === 0) [address, username] = [founder, 'TRS-F0001'];
      else if (h % 7 === 3) [address, username] = [ANON_MINER, undefined];
      else if (h === 36) [address, username] = [ACCOUNTS['TRS-U0666'].address, 'TRS-U0666'];
      else [address, username] = h % 2 ? [MEMBERS['TRS-U0007'], 'TRS-U0007'] : [MEMBERS['TRS-U0313'], 'TRS-U0313'];
      const ts = now - (RULES.seededHeight + 1 - h) * 95 - ((h * 37) % 30);
      this.mintBlock({
        address, username, founder: address === founder, ts, nonce: BigInt('0x' + seededHex('nonce' + h, 8).slice(2)).toString(),
        challenge: seededHex('challenge' + h), hash: '0x00000' + seededHex('hash' + h).slice(7), difficulty: seedDifficulty,
        txHash: seededHex('block-tx' + h),
      });
    }
    // The demo account's own moves: in, out, a failed and a zero-value transaction.
    this.addNetTx({ from: founder, to: demo, value: 15n * 10n ** 17n, ts: now - 8 * day, hash: seededHex('nibo-in') });
    this.addNetTx({ from: demo, to: MEMBERS['TRS-U0007'], value: 25n * 10n ** 16n, ts: now - 6 * day, hash: seededHex('nibo-out') });
    this.addNetTx({ from: demo, to: MEMBERS['TRS-U0313'], value: 5n * 10n ** 18n, status: 0, ts: now - 5 * day, hash: seededHex('nibo-failed') });
    this.addNetTx({ from: demo, to: TUSD_CONTRACT, value: 0n, ts: now - 4 * day, hash: seededHex('nibo-zero') });
    const tusdTx = this.addNetTx({ from: founder, to: TUSD_CONTRACT, ts: now - 7 * day, hash: seededHex('tusd-in') });
    this.moveToken(TUSD_CONTRACT, founder, demo, 2505n * 10n ** 5n, tusdTx.ts, tusdTx.hash);
    const badgeTx = this.addNetTx({ from: RELAYER, to: BADGE_CONTRACT, ts: now - 7 * day + 60, hash: seededHex('badge-mint') });
    this.moveToken(BADGE_CONTRACT, ZERO_ADDRESS, demo, 3n, badgeTx.ts, badgeTx.hash);
    const kavoOut = this.addNetTx({ from: demo, to: KAVO_CONTRACT, ts: now - 60, hash: seededHex('kavo-out') });
    this.moveToken(KAVO_CONTRACT, demo, MEMBERS['TRS-U0007'], 150n * 10n ** 18n, kavoOut.ts, kavoOut.hash);
    // Keep every list in time order and give each native transaction its own block, with a few
    // empty blocks at the end.
    const byTs = (a, b) => a.ts - b.ts;
    this.transfers.sort(byTs);
    this.credits.sort(byTs);
    this.netTxs.sort(byTs);
    const slots = this.netTxs.map((tx) => ({ ts: tx.ts, tx }));
    for (let i = 0; i < 4; i++) slots.push({ ts: now - 8 + i * 2 });
    slots.sort(byTs);
    this.netBlocks = slots.map((b, i) => {
      const number = i + 1;
      if (b.tx) b.tx.block = number;
      return { number, ts: b.ts * 1000, hash: seededHex('block' + number), txs: b.tx ? 1 : 0 };
    });
  }

  newJob() {
    this.job = {
      challenge: randomHash(),
      target: this.target.toString(),
      height: this.height,
      difficulty: difficultyOf(this.target),
      reward: toNumber(this.rewardAt(this.height + 1), 18),
    };
    return this.job;
  }

  setTarget(text) {
    const t = parseTarget(text);
    if (t === null) throw new ApiError(400, 'bad_target', 'the target must be a decimal integer below 2^256');
    this.target = t;
    return this.newJob();
  }

  // --- sessions -------------------------------------------------------------------------------

  newToken() {
    const hex = randomBytes(24).toString('hex');
    // Hostile tokens are still valid header values (visible ASCII), so the page can send them back.
    return this.hostile ? `tok-${EVIL.img}-${hex}` : `tm_${hex}`;
  }

  session(req) {
    const h = req.headers.authorization;
    const m = typeof h === 'string' ? /^Bearer (.+)$/i.exec(h) : null;
    if (!m) throw new ApiError(401, 'auth_required', 'sign in first');
    const s = this.sessions.get(m[1]);
    if (!s) throw new ApiError(401, 'auth_required', 'unknown or ended session');
    if (s.expired || (s.expiresAt !== null && Date.now() >= s.expiresAt)) {
      s.expired = true;
      throw new ApiError(401, 'session_expired', 'the session has expired');
    }
    return this.users.get(s.username);
  }

  expireSession(token) {
    if (token === undefined || token === null) {
      for (const s of this.sessions.values()) s.expired = true;
      return this.sessions.size;
    }
    const s = this.sessions.get(token);
    if (s) s.expired = true;
    return s ? 1 : 0;
  }

  // --- views of the state ---------------------------------------------------------------------

  blocksOf(username) {
    return this.kavoBlocks.filter((b) => b.minerUser === username);
  }

  recipient(to) {
    if (typeof to !== 'string' || !to) throw new ApiError(400, 'unknown_recipient', 'no recipient given');
    if (this.users.has(to)) return this.users.get(to).address;
    if (MEMBERS[to]) return MEMBERS[to];
    if (isAddress(to)) return to.toLowerCase();
    throw new ApiError(400, 'unknown_recipient', 'no account has that user name or address');
  }

  token(ref) {
    const t = TOKENS.find((x) => typeof ref === 'string'
      && (x.address === ref.toLowerCase() || (this.hostile && hostileTokenAlias(x.address) === ref)));
    if (!t) throw new ApiError(400, 'unknown_token', 'no such token');
    return t;
  }

  accountSnapshot(username) {
    const u = this.users.get(username);
    if (!u) return null;
    const w = this.wallet(u.address);
    const tokens = {};
    const raw = { NIBO: w.native.toString() };
    for (const t of TOKENS) {
      const v = this.tokenBalance(u.address, t.address);
      tokens[t.symbol] = toNumber(v, t.decimals);
      raw[t.symbol] = v.toString();
    }
    const sessions = [...this.sessions.values()].filter((s) => s.username === username).map((s) => s.token);
    return {
      username, address: u.address, founder: u.founder, mustChange: u.mustChange, locked: u.locked,
      balance: toNumber(w.native, NATIVE_DECIMALS), tokens, raw, blocksMined: this.blocksOf(username).length, sessions,
    };
  }
}

// ---------------------------------------------------------------------------------------------
// Request handlers: (chain, ctx) -> reply body, or throw ApiError
// ---------------------------------------------------------------------------------------------

const needString = (body, ...keys) => {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw new ApiError(400, 'bad_request', 'a JSON object is required');
  for (const k of keys) {
    if (typeof body[k] !== 'string') throw new ApiError(400, 'bad_request', `the field "${k}" must be a text`);
  }
};

const kavoBlockView = (b) => {
  const e = { height: b.height, ts: b.ts, miner: b.miner, reward: toNumber(b.reward, 18), bonus: toNumber(b.bonus, 18), hash: b.hash, tx: b.tx };
  if (b.minerUser) e.minerUser = b.minerUser;
  return e;
};

const tagOf = (address) => (TAGS[address] ? { label: TAGS[address] } : undefined);

const HANDLERS = {
  'POST /api/auth/login': (c, { body }) => {
    needString(body, 'username', 'password');
    const u = c.users.get(body.username);
    if (!u || u.password !== body.password) throw new ApiError(401, 'invalid_credentials', 'wrong user name or password');
    if (u.locked) throw new ApiError(423, 'locked', 'account locked');
    const token = c.newToken();
    const now = Date.now();
    c.sessions.set(token, { token, username: u.username, createdAt: now, expiresAt: c.sessionTtlMs > 0 ? now + c.sessionTtlMs : null, expired: false });
    return { token, user: { username: u.username, address: u.address, founder: u.founder, mustChange: u.mustChange } };
  },

  'POST /api/auth/logout': (c, { req }) => {
    const h = req.headers.authorization;
    const m = typeof h === 'string' ? /^Bearer (.+)$/i.exec(h) : null;
    c.ledger.logouts.push(m ? m[1] : null);
    if (!m || !c.sessions.has(m[1])) throw new ApiError(401, 'auth_required', 'no session to end');
    c.sessions.delete(m[1]);
    return { ok: true };
  },

  'GET /api/me': (c, { user }) => ({
    username: user.username, address: user.address, founder: user.founder, mustChange: user.mustChange,
    balance: toNumber(c.wallet(user.address).native, NATIVE_DECIMALS),
  }),

  'GET /api/kavo/work': (c) => ({ ...c.job }),

  'POST /api/kavo/submit': (c, { user, body }) => {
    const record = (result) => c.ledger.submissions.push({
      challenge: body && body.challenge, nonce: body && body.nonce, result, username: user.username, ts: Date.now(),
    });
    try {
      needString(body, 'challenge', 'nonce');
    } catch (e) {
      record('bad_request');
      throw e;
    }
    const job = c.job;
    if (body.challenge !== job.challenge) {
      record('stale');
      throw new ApiError(409, 'stale', 'that job is no longer current');
    }
    if (!/^[0-9]{1,20}$/.test(body.nonce) || BigInt(body.nonce) > U64_MAX) {
      record('bad_nonce');
      throw new ApiError(400, 'bad_nonce', 'the nonce must be a decimal number from 0 to 18446744073709551615');
    }
    const nonce = BigInt(body.nonce);
    const digest = powDigest(job.challenge, user.address, nonce);
    const hash = '0x' + toHex(digest);
    if (BigInt(hash) >= BigInt(job.target)) {
      record('invalid');
      throw new ApiError(400, 'invalid_solution', 'the digest is not below the target');
    }
    record('accepted');
    const ts = Math.floor(Date.now() / 1000);
    const b = c.mintBlock({
      address: user.address, username: user.username, founder: user.founder, ts, nonce: nonce.toString(),
      challenge: job.challenge, hash, difficulty: job.difficulty,
    });
    const entry = {
      height: b.height, challenge: b.challenge, nonce: b.nonce, hash, address: user.address, username: user.username,
      reward: toNumber(b.reward, 18), bonus: toNumber(b.bonus, 18), ts, tx: b.tx,
    };
    c.ledger.blocks.push(entry);
    c.newJob();
    return { accepted: true, height: b.height, reward: entry.reward, bonus: entry.bonus, hash, tx: b.tx };
  },

  'GET /api/kavo': (c) => {
    const recent = c.kavoBlocks.slice(-20).reverse();
    const last = recent.slice(0, 10);
    let hashrate = 0;
    if (last.length >= 2) {
      const span = last[0].ts - last[last.length - 1].ts;
      const work = last.slice(0, -1).reduce((s, b) => s + (b.difficulty || 0), 0);
      hashrate = span > 0 ? Math.round(work / span) : 0;
    }
    const next = c.height + 1;
    return {
      name: 'Kavo', symbol: 'KAVO', decimals: 18, address: KAVO_CONTRACT,
      supply: toNumber(c.supply, 18), maxSupply: toNumber(RULES.maxSupply, 18),
      height: c.height, reward: toNumber(c.rewardAt(next), 18), hashrate,
      halvingInterval: RULES.halvingInterval,
      nextHalvingAt: (Math.floor(next / RULES.halvingInterval) + 1) * RULES.halvingInterval,
      founders: [...c.users.values()].filter((u) => u.founder).length, maxFounders: RULES.maxFounders,
      founderBonusPercent: Number(RULES.founderBonusPercent),
      targetSpacing: RULES.targetSpacing, retargetInterval: RULES.retargetInterval,
      effectiveTarget: c.job.target, difficulty: c.job.difficulty,
      recent: recent.map(kavoBlockView),
    };
  },

  'GET /api/kavo/me': (c, { user }) => ({
    username: user.username, address: user.address, founder: user.founder,
    balance: toNumber(c.tokenBalance(user.address, KAVO_CONTRACT), 18),
    blocksMined: c.blocksOf(user.username).length,
  }),

  'GET /api/kavo/my-blocks': (c, { user }) => {
    const mine = c.blocksOf(user.username);
    const reward = mine.reduce((s, b) => s + b.reward, 0n);
    const bonus = mine.reduce((s, b) => s + b.bonus, 0n);
    return {
      blocks: mine.slice().reverse().map((b) => ({
        height: b.height, ts: b.ts, reward: toNumber(b.reward, 18), bonus: toNumber(b.bonus, 18), tx: b.tx, hash: b.hash,
      })),
      total: toNumber(reward + bonus, 18), count: mine.length, bonus: toNumber(bonus, 18),
    };
  },

  'GET /api/tokens/mine': (c, { user }) => TOKENS
    .map((t) => ({ ...t, balance: c.tokenBalance(user.address, t.address) }))
    .filter((t) => t.balance > 0n)
    .map((t) => ({ address: t.address, symbol: t.symbol, name: t.name, decimals: t.decimals, kind: t.kind, balance: toNumber(t.balance, t.decimals) })),

  'POST /api/tokens/send': (c, { user, body }) => {
    needString(body, 'token', 'to', 'amount');
    const t = c.token(body.token);
    const to = c.recipient(body.to);
    const raw = parseUnits(body.amount, t.decimals);
    if (raw === null || raw === 0n) {
      throw new ApiError(400, 'bad_amount', `the amount must be a positive decimal number with at most ${t.decimals} decimals`);
    }
    if (c.tokenBalance(user.address, t.address) < raw) throw new ApiError(409, 'insufficient_balance', `not enough ${t.symbol}`);
    const ts = Math.floor(Date.now() / 1000);
    const tx = c.addNetTx({ from: user.address, to: t.address, ts });
    c.moveToken(t.address, user.address, to, raw, ts, tx.hash);
    c.ledger.transfers.push({ kind: 'token', hash: tx.hash, token: t.address, symbol: t.symbol, from: user.address, to, username: user.username, amount: body.amount, value: raw.toString(), ts });
    return { ok: true, hash: tx.hash, token: t.address, to, amount: body.amount };
  },

  'POST /api/me/send': (c, { user, body }) => {
    needString(body, 'to', 'amount');
    const to = c.recipient(body.to);
    const raw = parseUnits(body.amount, NATIVE_DECIMALS);
    if (raw === null || raw === 0n) throw new ApiError(400, 'bad_amount', 'the amount must be a positive decimal number with at most 18 decimals');
    if (c.wallet(user.address).native < raw) throw new ApiError(409, 'insufficient_balance', 'not enough NIBO');
    const ts = Math.floor(Date.now() / 1000);
    const tx = c.addNetTx({ from: user.address, to, value: raw, ts });
    c.ledger.transfers.push({ kind: 'native', hash: tx.hash, token: null, symbol: 'NIBO', from: user.address, to, username: user.username, amount: body.amount, value: raw.toString(), ts });
    return { ok: true, hash: tx.hash, to, amount: body.amount };
  },

  'GET /api/scan/address': (c, { rest }) => {
    const address = rest.toLowerCase();
    if (!isAddress(address)) throw new ApiError(400, 'bad_address', 'not an address');
    const newestFirst = (list) => list.slice().reverse();
    const token = (contract) => {
      const t = TOKENS.find((x) => x.address === contract);
      return { address: t.address, symbol: t.symbol, name: t.name, decimals: t.decimals };
    };
    return {
      address,
      balance: toNumber(c.wallet(address).native, NATIVE_DECIMALS),
      transfers: newestFirst(c.transfers.filter((t) => t.from === address || t.to === address))
        .map((t) => ({ hash: t.hash, ts: t.ts, from: t.from, to: t.to, value: t.value.toString(), token: token(t.contract) })),
      txs: newestFirst(c.netTxs.filter((t) => t.from === address || t.to === address))
        .map((t) => ({ hash: t.hash, ts: t.ts, from: t.from, to: t.to, value: toNumber(t.value, NATIVE_DECIMALS), status: t.status, block: t.block })),
      credits: newestFirst(c.credits.filter((x) => x.to === address))
        .map((x) => ({ ts: x.ts, amount: toNumber(x.amount, NATIVE_DECIMALS), reason: x.reason, hash: x.hash })),
    };
  },

  'GET /api/scan/stats': (c) => ({
    block: c.netBlocks.length,
    txCount: c.netTxs.length,
    accounts: new Set([...c.wallets.keys()].filter((a) => !TAGS[a])).size,
    contracts: TOKENS.length,
    price: { price: 0.0842, currency: 'USD' },
  }),

  'GET /api/scan/blocks': (c, { query }) => c.netBlocks.slice(-limitOf(query)).reverse()
    .map((b) => ({ number: b.number, ts: b.ts, txs: b.txs, hash: b.hash })),

  'GET /api/scan/txs': (c, { query }) => c.netTxs.slice(-limitOf(query)).reverse().map((t) => {
    const e = { hash: t.hash, ts: t.ts * 1000, from: t.from, to: t.to, value: toNumber(t.value, NATIVE_DECIMALS), status: t.status, block: t.block };
    const fromTag = tagOf(t.from);
    const toTag = tagOf(t.to);
    if (fromTag) e.fromTag = fromTag;
    if (toTag) e.toTag = toTag;
    return e;
  }),
};
const SIGNED_IN = new Set([
  'GET /api/me', 'POST /api/me/send', 'POST /api/kavo/submit', 'GET /api/kavo/me', 'GET /api/kavo/my-blocks',
  'GET /api/tokens/mine', 'POST /api/tokens/send',
]);

function limitOf(query) {
  const n = Number(new URLSearchParams(query).get('limit'));
  return Number.isInteger(n) && n >= 1 ? Math.min(n, 100) : 10;
}

function routeOf(method, pathname) {
  let key = `${method} ${pathname}`;
  let rest = '';
  const prefix = '/api/scan/address/';
  if (pathname.startsWith(prefix)) {
    key = `${method} /api/scan/address`;
    rest = decodeURIComponent(pathname.slice(prefix.length));
  }
  if (HANDLERS[key]) return { key, rest };
  const other = method === 'GET' ? 'POST' : 'GET';
  if (HANDLERS[`${other} ${key.slice(method.length + 1)}`]) throw new ApiError(405, 'method_not_allowed', `use ${other}`);
  throw new ApiError(404, 'not_found', 'no such endpoint');
}

// ---------------------------------------------------------------------------------------------
// Faults and the HTTP server
// ---------------------------------------------------------------------------------------------

const FAULT_KINDS = ['status', 'html502', 'empty200', 'delayMs', 'drop'];

function checkFault(fault) {
  if (!fault || typeof fault !== 'object') throw new ApiError(400, 'bad_fault', 'a fault object is required');
  const kinds = FAULT_KINDS.filter((k) => fault[k] !== undefined && fault[k] !== false);
  if (kinds.length !== 1) throw new ApiError(400, 'bad_fault', `a fault has exactly one of ${FAULT_KINDS.join(', ')}`);
  if (kinds[0] === 'status' && !(Number.isInteger(fault.status) && fault.status >= 200 && fault.status <= 599)) {
    throw new ApiError(400, 'bad_fault', 'status must be an HTTP status number');
  }
  if (kinds[0] === 'delayMs' && !(Number.isFinite(fault.delayMs) && fault.delayMs >= 0)) {
    throw new ApiError(400, 'bad_fault', 'delayMs must be a number of milliseconds');
  }
  return kinds[0];
}

const HTML_502 = '<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>'
  + '<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>\n';

export async function startService(options = {}) {
  const { port = 0, host = '127.0.0.1', hostile = false, jobEveryMs = 0, sessionTtlMs = 0 } = options;
  const target = options.target === undefined ? BigInt(DEFAULT_TARGET) : parseTarget(String(options.target));
  if (target === null) throw new TypeError('target must be a decimal integer below 2^256');
  const chain = new Chain({ target, hostile: !!hostile, sessionTtlMs });
  const requests = [];
  const preflights = [];
  let faults = [];
  const sockets = new Set();
  const timers = new Set();
  let jobTimer = null;
  let closed = false;

  const sleep = (ms) => new Promise((resolve) => {
    const t = setTimeout(() => { timers.delete(t); resolve(); }, ms);
    timers.add(t);
  });

  const control = {
    requests: () => requests.map((r) => ({ ...r })),
    preflights: () => preflights.map((r) => ({ ...r })),
    clearRequests: () => { requests.length = 0; preflights.length = 0; },
    setTarget: (text) => ({ ...chain.setTarget(typeof text === 'bigint' ? text : String(text)) }),
    newJob: () => ({ ...chain.newJob() }),
    work: () => ({ ...chain.job }),
    expireSession: (token) => chain.expireSession(token),
    inject: (fault, { path, count = 1 } = {}) => {
      const kind = checkFault(fault);
      if (!(Number.isInteger(count) && count >= 1)) throw new ApiError(400, 'bad_fault', 'count must be a whole number from 1');
      faults.push({ fault: { ...fault }, kind, path: path === undefined || path === null ? null : String(path), left: count });
    },
    clearFaults: () => { faults = []; },
    ledger: () => JSON.parse(JSON.stringify(chain.ledger)),
    account: (username) => chain.accountSnapshot(username),
  };

  const takeFault = (pathname) => {
    const f = faults.find((x) => x.path === null || x.path === pathname);
    if (!f) return null;
    if (--f.left <= 0) faults = faults.filter((x) => x !== f);
    return f;
  };

  // The control interface over HTTP, for tests in other processes.
  const controlRoute = (method, pathname, body) => {
    const name = pathname.slice('/__control/'.length);
    const arg = body && typeof body === 'object' ? body : {};
    const get = { requests: control.requests, preflights: control.preflights, ledger: control.ledger, work: control.work };
    if (method === 'GET' && get[name]) return get[name]();
    if (method === 'GET' && name.startsWith('account/')) {
      const a = control.account(decodeURIComponent(name.slice('account/'.length)));
      if (!a) throw new ApiError(404, 'not_found', 'no such account');
      return a;
    }
    if (method === 'POST') {
      switch (name) {
        case 'target': return control.setTarget(String(arg.target));
        case 'new-job': return control.newJob();
        case 'expire': return { expired: control.expireSession(arg.token) };
        case 'clear-requests': control.clearRequests(); return { ok: true };
        case 'clear-faults': control.clearFaults(); return { ok: true };
        case 'inject': {
          const { path, count, fault, ...flat } = arg;
          control.inject(fault || flat, { path, count });
          return { ok: true };
        }
        default: break;
      }
    }
    throw new ApiError(404, 'not_found', 'no such control operation');
  };

  const readBody = (req) => new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (d) => {
      size += d.length;
      if (size > 1 << 20) {
        reject(new ApiError(413, 'too_large', 'the request body is too large'));
        req.destroy();
      } else chunks.push(d);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });

  const handle = async (req, res) => {
    const origin = req.headers.origin;
    const cors = { 'Access-Control-Allow-Origin': origin === undefined ? '*' : origin };
    if (origin !== undefined) cors.Vary = 'Origin';
    const target = req.url || '/';
    const q = target.indexOf('?');
    const pathname = q < 0 ? target : target.slice(0, q);
    const query = q < 0 ? '' : target.slice(q + 1);
    const send = (status, payload, extra = {}) => {
      if (res.destroyed || res.writableEnded) return;
      const text = payload === undefined ? '' : typeof payload === 'string' ? payload : JSON.stringify(payload);
      res.writeHead(status, {
        ...cors, ...(text && !extra['Content-Type'] ? { 'Content-Type': 'application/json; charset=utf-8' } : {}),
        'Cache-Control': 'no-store', ...extra, 'Content-Length': Buffer.byteLength(text),
      });
      res.end(text);
    };

    if (req.method === 'OPTIONS') {
      preflights.push({ method: req.method, path: target, pathname, query, headers: { ...req.headers }, ts: Date.now() });
      req.resume();
      res.writeHead(204, {
        ...cors,
        'Access-Control-Allow-Methods': 'GET, POST',
        'Access-Control-Allow-Headers': 'content-type, authorization',
        'Access-Control-Max-Age': '0',
      });
      res.end();
      return;
    }

    let raw;
    try {
      raw = await readBody(req);
    } catch (e) {
      if (e instanceof ApiError) send(e.status, { error: e.code, message: e.message });
      return;
    }
    let body = null;
    let badJson = false;
    if (raw !== '') {
      try {
        body = JSON.parse(raw);
      } catch {
        body = raw;
        badJson = true;
      }
    }

    const isControl = pathname.startsWith('/__control/');
    if (isControl) {
      try {
        send(200, controlRoute(req.method, pathname, body));
      } catch (e) {
        const err = e instanceof ApiError ? e : new ApiError(500, 'internal', String(e && e.message));
        send(err.status, { error: err.code, message: err.message });
      }
      return;
    }

    requests.push({ method: req.method, path: target, pathname, query, headers: { ...req.headers }, body, ts: Date.now() });
    const f = takeFault(pathname);
    if (f) {
      if (f.kind === 'drop') { req.socket.destroy(); return; }
      if (f.kind === 'html502') { send(502, HTML_502, { 'Content-Type': 'text/html; charset=utf-8' }); return; }
      if (f.kind === 'empty200') { send(200, ''); return; }
      if (f.kind === 'status') {
        const b = f.fault.body === undefined ? { error: 'injected', message: 'injected fault' } : f.fault.body;
        send(f.fault.status, b);
        return;
      }
      await sleep(f.fault.delayMs);
      if (closed) return;
    }

    let status = 200;
    let reply;
    let route = null;
    try {
      const r = routeOf(req.method, pathname);
      route = r.key;
      if (badJson) throw new ApiError(400, 'bad_json', 'the request body is not JSON');
      const user = SIGNED_IN.has(route) ? chain.session(req) : null;
      reply = HANDLERS[route](chain, { req, body, user, rest: r.rest, query });
    } catch (e) {
      const err = e instanceof ApiError ? e : new ApiError(500, 'internal', String(e && e.message));
      status = err.status;
      reply = { error: err.code, message: err.message };
    }
    if (chain.hostile) {
      const me = route === 'GET /api/scan/address' && reply && reply.address;
      reply = hostileReply(route, reply, { address: me });
    }
    send(status, reply);
  };

  const server = http.createServer((req, res) => {
    handle(req, res).catch(() => { if (!res.headersSent) res.destroy(); });
  });
  // Idle connections stay open a good while, so that clients never race a server-side close.
  server.keepAliveTimeout = 65000;
  server.headersTimeout = 66000;
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, () => { server.off('error', reject); resolve(); });
  });
  if (jobEveryMs > 0) {
    jobTimer = setInterval(() => chain.newJob(), jobEveryMs);
    jobTimer.unref();
  }
  const addr = server.address();
  const shownHost = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;

  return {
    url: `http://${shownHost}:${addr.port}`,
    port: addr.port,
    control,
    close: () => new Promise((resolve) => {
      if (closed) { resolve(); return; }
      closed = true;
      if (jobTimer) clearInterval(jobTimer);
      for (const t of timers) clearTimeout(t);
      timers.clear();
      server.close(() => resolve());
      for (const s of sockets) s.destroy();
    }),
  };
}
