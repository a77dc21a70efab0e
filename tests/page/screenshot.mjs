// Renders the page in headless Chromium for a visual check (not part of CTest):
//   node tests/page/screenshot.mjs <out-dir> [lang]
// Writes login.png (sign-in card, 1240x820) and app-1240.png / app-1000.png (application screen
// forced visible with sample view blocks). The page files are copied to a temporary folder and
// a preview script is injected there; ui/ itself is never changed.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const ui = resolve(here, '../../ui');
const out = resolve(process.argv[2] || 'screenshots');
const lang = process.argv[3] || 'it';
const browser = process.env.CHROMIUM || '/usr/bin/chromium';
mkdirSync(out, { recursive: true });

// Fills what app.js would: texts, language buttons; with "app" it also shows the application
// screen with a miner-like view, a four-card row, a table and the toast.
const preview = (mode) => `
<script>
(function () {
  var L = ${JSON.stringify(lang)}, T = window.I18N[L];
  var t = function (k) { return T[k] || window.I18N.it[k] || k; };
  document.documentElement.lang = L;
  document.querySelectorAll('[data-t]').forEach(function (e) { e.textContent = t(e.dataset.t); });
  document.querySelectorAll('[data-langs]').forEach(function (b) {
    b.innerHTML = ['it', 'en', 'de', 'fr'].map(function (c) {
      return '<button data-l="' + c + '"' + (c === L ? ' class="on"' : '') + '>' + c.toUpperCase() + '</button>';
    }).join('');
  });
  if (${JSON.stringify(mode)} === 'login-err') document.getElementById('lErr').textContent = t('errMustChange');
  if (${JSON.stringify(mode)}.startsWith('login')) return;
  document.getElementById('login').classList.add('hidden');
  document.getElementById('main').classList.remove('hidden');
  document.getElementById('sideUser').textContent = 'TRS-U0042';
  document.getElementById('sideFounder').classList.remove('hidden');
  var st = document.getElementById('sideState');
  st.className = 'pill run'; st.lastChild.textContent = t('mining') + ' · 14.2 MH/s';
  var nav = [['miner','⛏','navMiner'],['rewards','★','navRewards'],['wallet','◈','navWallet'],['tx','⇄','navTx'],
             ['chain','⛓','navChain'],['dev','⌘','navDev'],['guide','?','navGuide']];
  document.getElementById('nav').innerHTML = nav.map(function (n, i) {
    return '<button data-v="' + n[0] + '"' + (i === 0 ? ' class="on"' : '') + '><i>' + n[1] + '</i>' + t(n[2]) + '</button>';
  }).join('');
  var kv = function (k, v) { return '<div class="kv"><span>' + k + '</span><span>' + v + '</span></div>'; };
  var stat = function (k, v) { return '<div class="stat"><span>' + k + '</span><b>' + v + '</b></div>'; };
  var card = function (k, v, n) { return '<div class="card stat"><span>' + k + '</span><b>' + v + '</b><small>' + (n || '') + '</small></div>'; };
  var tiles = '';
  for (var i = 1; i <= 8; i++) tiles += '<div class="tb">#' + i + '<b>' + (1.7 + i / 20).toFixed(2) + ' MH/s</b></div>';
  var logl = [['info', t('logStart').replace('{t}', '8')], ['info', t('logJob').replace('{h}', '12’345').replace('{d}', '1’024')],
              ['info', t('logFound').replace('{n}', '8814413370021')], ['ok', t('logMined').replace('{h}', '12’345').replace('{r}', '1’250.00')],
              ['ko', t('logStale')], ['ko', t('logNetErr')]];
  document.getElementById('view').innerHTML =
    '<h1 class="title">⛏ ' + t('navMiner') + '</h1>' +
    '<p class="lead">' + t('appSub') + ' · 0x5b38da6a701c568545dcfcb03fcb875f56beddc4</p>' +
    '<div class="grid g-hero">' +
      '<div class="card"><span class="muted">' + t('hashrate') + '</span>' +
        '<div class="rate" id="mRate">14.21<small>MH/s</small></div>' +
        '<canvas id="chart" style="height:150px;margin-top:12px"></canvas>' +
        '<button id="bigBtn" class="btn stop">■  ' + t('stop') + '</button>' +
        '<div id="mState" class="state"><span class="pill run"><span class="dot"></span>' + t('mining') + '</span></div></div>' +
      '<div style="display:flex;flex-direction:column;gap:16px;min-width:0">' +
        '<div class="card"><label>' + t('threads') + '</label><div class="slider"><input type="range" min="1" max="8" value="8"><span>8 / 8</span></div>' +
        '<label>' + t('intensity') + '</label><div class="slider"><input type="range" min="10" max="100" step="5" value="85"><span>85%</span></div>' +
        '<p class="hint">' + t('intensityHint') + '</p></div>' +
        '<div class="card"><h3>' + t('session') + '</h3><div class="grid g2">' +
          stat(t('sessHashes'), '8’412’930’112') + stat(t('sessFound'), '3') + stat(t('sessEarned'), '3’750.00') + stat(t('sessUptime'), '9m 52s') +
        '</div></div></div>' +
    '</div>' +
    '<div class="grid g2" style="margin-top:16px">' +
      '<div class="card"><h3>' + t('job') + '</h3>' + kv(t('jobBlock'), '#12’346') + kv(t('jobReward'), '1’000.00 KAVO <span class="gold">+25%</span>') +
        kv(t('jobDiff'), '1’024') + kv(t('jobExpected'), '4m 48s') + kv(t('jobChallenge'), '<span class="mono">0x9f2c41…e07b1d</span>') + '</div>' +
      '<div class="card"><h3>' + t('myKavo') + ' <span class="pill f">★ ' + t('founder') + '</span></h3>' +
        '<div><span style="font-size:34px;font-weight:800">12’840.50</span> <small class="muted">KAVO</small></div>' +
        kv(t('blocksMined'), '11') + kv(t('supply'), '12’346’000 / 420’000’000') + kv(t('netHash'), '96.4 MH/s') + '</div>' +
    '</div>' +
    '<div class="card" style="margin-top:16px"><h3>' + t('perThread') + '</h3><div id="threadBars">' + tiles + '</div></div>' +
    '<div class="card" style="margin-top:16px"><h3>' + t('console') + ' <button class="btn ghost small" id="logClear">✕</button></h3><div id="log">' +
      logl.map(function (l, i) { return '<div><span class="t">[14:0' + i + ':12]</span> <span class="' + l[0] + '">' + l[1] + '</span></div>'; }).join('') +
    '</div></div>' +
    '<div class="grid g4" style="margin-top:16px">' + card(t('myKavo'), '12’840.50', 'KAVO') + card(t('totalMined'), '13’750.00', 'KAVO') +
      card(t('blocksMined'), '11') + card(t('bonusEarned'), '2’750.00', '★ ' + t('founder')) + '</div>' +
    '<div class="grid g3" style="margin-top:16px">' +
      '<div class="card"><h3>' + t('kavoNet') + ' <button class="btn ghost small">' + t('openScan') + ' ↗</button></h3>' +
        '<div class="bar"><div style="width:22%"></div></div><p class="hint">12’346’000 / 420’000’000 KAVO</p></div>' +
      '<div class="card"><h3>' + t('balances') + '</h3><div class="tok"><span class="ticon eth">NIBO</span><div style="flex:1"><b>Tarsel Ether</b><div class="muted mono">native</div></div><b>4.2000 NIBO</b></div>' +
        '<div class="tok"><span class="ticon kavo">KAVO</span><div style="flex:1"><b>Kavo</b><div class="muted mono">0x1a2b3c…9f8e7d</div></div><b>12’840.5000 KAVO</b></div></div>' +
      '<div class="card"><h3>' + t('address') + '</h3><div class="addr"><span class="mono">0x5b38da6a701c568545dcfcb03fcb875f56beddc4</span><button class="btn small">' + t('copy') + '</button></div></div>' +
    '</div>' +
    '<div class="card" style="margin-top:16px"><h3>' + t('rewardsHistory') + '</h3><div class="tbl"><table><thead><tr><th>#</th><th>' + t('date') + '</th><th>' + t('reward') + '</th><th>Bonus</th><th>Tx</th></tr></thead><tbody>' +
      '<tr><td><b>12’345</b></td><td>21.12. 14:03</td><td class="ok">+1’000.00</td><td class="gold">+250.00</td><td><a class="mono">0x7e5f4552…1a2b3c</a></td></tr>' +
      '<tr><td><b>12’301</b></td><td>21.12. 09:41</td><td class="ok">+1’000.00</td><td>—</td><td><a class="mono">0x2c7536e3…ff0011</a></td></tr>' +
    '</tbody></table></div></div>' +
    '<div class="grid g2 guide" style="margin-top:16px">' + T.guide.slice(0, 2).map(function (g, i) {
      return '<div class="card"><h4>' + (i + 1) + '. ' + g[0] + '</h4><p>' + g[1] + '</p></div>'; }).join('') + '</div>' +
    '<pre class="json" style="margin-top:16px">{\\n  "challenge": "0x9f2c41",\\n  "height": 12345\\n}</pre>';
  if (${JSON.stringify(mode)} === 'dev') {
    nav.forEach(function (n, i) { document.querySelectorAll('#nav button')[i].classList.toggle('on', n[0] === 'dev'); });
    st.className = 'pill stop'; st.lastChild.textContent = t('idle');
    var field = function (label, id, value, extra) {
      return '<div><label>' + label + '</label><input id="' + id + '" type="number" value="' + value + '"' + (extra || '') + '></div>'; };
    document.getElementById('view').innerHTML =
      '<h1 class="title">⌘ ' + t('devTitle') + '</h1><p class="lead">linux · x86_64 · 8 thread · v1.0.0</p>' +
      '<div class="grid g2">' +
        '<div class="card"><h3>' + t('devSettings') + '</h3>' +
          '<div class="row">' + field(t('threads') + ' (0 = auto)', 'dThreads', 0) + field(t('intensity') + ' %', 'dInt', 100) + '</div>' +
          '<div class="row">' + field(t('batch'), 'dBatch', 20000) + field(t('poll'), 'dPoll', 2000) + '</div>' +
          '<p class="hint">' + t('batchHint') + '</p>' +
          '<label><input type="checkbox" id="dAuto" checked> ' + t('autostart') + '</label>' +
          '<label>' + t('apiUrl') + '</label><input id="dApi" type="text" value="https://api.tarsel.network">' +
          '<button class="btn wide" id="dSave">' + t('save') + '</button><div class="err ok" id="dMsg">' + t('saved') + '</div></div>' +
        '<div class="card"><h3>' + t('rules') + '</h3><div id="dRules">' +
          kv(t('contract'), '<a class="mono">0x8ba1f1…a2b3c4</a>') + kv('MAX_SUPPLY', '420’000’000 KAVO') + kv('INITIAL_REWARD', '1.000 KAVO') +
          kv('HALVING_INTERVAL', '210’000') + kv('TARGET_SPACING', '600 s') + kv('RETARGET_INTERVAL', '144') +
          kv('FOUNDER_BONUS', '+25% · max 100') + kv('target', '<span class="mono">ffff0000…000000</span>') + kv(t('jobDiff'), '1’024') + '</div></div>' +
      '</div>' +
      '<div class="grid g2" style="margin-top:16px">' +
        '<div class="card"><h3>' + t('bench') + '</h3><button class="btn" id="bRun">' + t('benchRun') + '</button><div id="bRes">' +
          kv(t('benchRes').replace('{t}', '1').replace('{r}', ''), '<b>1.84 MH/s</b>') + kv(t('benchRes').replace('{t}', '8').replace('{r}', ''), '<b>13.90 MH/s</b>') + '</div></div>' +
        '<div class="card"><h3>' + t('calc') + '</h3><p class="hint">' + t('calcHint') + '</p>' +
          '<label>' + t('jobChallenge') + '</label><input class="mono" type="text" value="0x9f2c41d0e4a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6e07b1d">' +
          '<div class="row"><div><label>' + t('address') + '</label><input type="text" value="0x5b38da6a701c568545dcfcb03fcb875f56beddc4"></div>' +
          '<div><label>Nonce</label><input type="text" value="0"></div><button class="btn" id="cGo">' + t('calcGo') + '</button></div>' +
          '<div class="mono" style="margin-top:10px;word-break:break-all">0x00000a3f5e2d9c8b7a6f5e4d3c2b1a09f8e7d6c5b4a39281706f5e4d3c2b1a09<div class="ok" style="margin-top:6px">' + t('calcOk') + '</div></div></div>' +
      '</div>' +
      '<div class="card" style="margin-top:16px"><h3>' + t('sim') + '</h3><p class="hint">' + t('simHint') + '</p>' +
        '<div class="row">' + field(t('simReward'), 'pR', 1000) + field(t('simHalving'), 'pH', 210000) + field(t('simSpacing'), 'pS', 600) + field(t('simCap'), 'pC', 420000000) + '</div>' +
        '<p class="hint" id="simR">' + t('simResult').replace('{s}', '420’000’000').replace('{y}', '27.9') + '</p></div>' +
      '<div class="grid g2" style="margin-top:16px">' +
        '<div class="card"><h3>' + t('send') + '</h3><label>' + t('asset') + '</label><select><option>KAVO · 12’840.5000</option></select>' +
          '<label>' + t('to') + '</label><input type="text" placeholder=""><label>' + t('amount') + '</label><input type="text" inputmode="decimal" value="1.5">' +
          '<button class="btn wide">' + t('send') + '</button><div class="err">' + t('errGeneric') + ': insufficient_balance</div></div>' +
        '<div class="card"><h3>' + t('apiConsole') + '</h3><p class="hint">' + t('apiConsoleHint') + '</p>' +
          '<div class="row" style="margin-top:10px"><input class="mono" type="text" value="/api/kavo/work"><button class="btn">' + t('run') + '</button></div>' +
          '<pre class="json" style="margin-top:12px">{\\n  "challenge": "0x9f2c41d0e4a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6e07b1d",\\n  "target": "1766847064778384329583297500742918515827483896875618958121606201292619776",\\n  "height": 12345\\n}</pre></div>' +
      '</div>';
    return;
  }
  var c = document.getElementById('chart'), w = c.clientWidth, h = 150, r = window.devicePixelRatio || 1;
  c.width = w * r; c.height = h * r; var g = c.getContext('2d'); g.scale(r, r);
  g.strokeStyle = 'rgba(159,179,200,.12)'; g.lineWidth = 1;
  [h / 4, h / 2, 3 * h / 4].forEach(function (y) { g.beginPath(); g.moveTo(0, y); g.lineTo(w, y); g.stroke(); });
  var v = []; for (var k = 0; k < 80; k++) v.push(12 + 2.5 * Math.sin(k / 7) + (k % 5) * .2);
  var top = Math.max.apply(null, v) * 1.15; g.beginPath();
  v.forEach(function (x, k) { var px = k / (v.length - 1) * w, py = h - x / top * (h - 6) - 3; k ? g.lineTo(px, py) : g.moveTo(px, py); });
  g.strokeStyle = '#3DA9FC'; g.lineWidth = 2; g.stroke(); g.lineTo(w, h); g.lineTo(0, h); g.closePath();
  var gr = g.createLinearGradient(0, 0, 0, h); gr.addColorStop(0, 'rgba(61,169,252,.35)'); gr.addColorStop(1, 'rgba(61,169,252,0)');
  g.fillStyle = gr; g.fill();
  var toast = document.getElementById('toast'); toast.textContent = '⛏  +1’250.00 KAVO'; toast.classList.add('show');
  toast.style.transition = 'none';
})();
</script>`;

function shoot(name, mode, width, height) {
  const dir = mkdtempSync(join(tmpdir(), 'tarsel-page-'));
  for (const f of ['index.html', 'i18n.js', 'logo.svg']) copyFileSync(join(ui, f), join(dir, f));
  writeFileSync(join(dir, 'app.js'), '');
  const html = readFileSync(join(ui, 'index.html'), 'utf8').replace('</body>', preview(mode) + '\n</body>');
  writeFileSync(join(dir, 'preview.html'), html);
  const profile = join(dir, 'profile');
  execFileSync(browser, ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync', '--hide-scrollbars',
    '--user-data-dir=' + profile, '--screenshot=' + join(out, name), '--window-size=' + width + ',' + height,
    'file://' + join(dir, 'preview.html')], { stdio: 'ignore', timeout: 60000 });
  rmSync(dir, { recursive: true, force: true });
  console.log(join(out, name));
}

shoot('login.png', 'login', 1240, 820);
shoot('login-900x620.png', 'login-err', 900, 620);
shoot('app-1240.png', 'app', 1240, 820);
shoot('app-1000.png', 'app', 1000, 820);
shoot('dev-1240.png', 'dev', 1240, 1500);
// The whole view at once, to check the blocks below the fold.
shoot('app-1240-full.png', 'app', 1240, 2300);
shoot('app-1000-full.png', 'app', 1000, 2900);
