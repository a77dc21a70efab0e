// Checks of the page skeleton (ui/index.html): the elements, ids and attributes that app.js relies
// on, the fixed order of the two screens, the state pill's text span, and the theme's vocabulary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  readUi, loadI18n, parseMarkup, elements, classes, textOf, walk, findAll, byId,
} from './pagefiles.mjs';

const source = readUi('index.html');
const doc = parseMarkup(source);
const html = elements(doc)[0];
const [head, body] = elements(html);
const one = (id) => {
  const found = byId(doc, id);
  assert.equal(found.length, 1, `exactly one element #${id}`);
  return found[0];
};
const attr = (el, name) => el.attrs.get(name);
const isBlank = (n) => n.type === 'text' && n.text.trim() === '';
const meaningful = (el) => el.children.filter((n) => n.type !== 'comment' && !isBlank(n));

// id -> element name, for every id the scripts look up.
const IDS = {
  login: 'section', lUser: 'input', lPass: 'input', lApi: 'input', lBtn: 'button', lErr: 'div',
  main: 'section', nav: 'nav', sideState: 'div', sideUser: 'div', sideFounder: 'div',
  logoutBtn: 'button', view: 'main', toast: 'div',
};

test('document head: HTML5, Italian root, utf-8, viewport, title, one inline style sheet', () => {
  assert.equal(doc.children.find((n) => n.type !== 'text').type, 'doctype');
  assert.match(source, /^<!DOCTYPE html>\n/);
  assert.equal(html.name, 'html');
  assert.equal(attr(html, 'lang'), 'it');
  assert.deepEqual(elements(html).map((e) => e.name), ['head', 'body']);
  const metas = elements(head).filter((e) => e.name === 'meta');
  assert.ok(metas.some((m) => attr(m, 'charset')?.toLowerCase() === 'utf-8'));
  assert.ok(metas.some((m) => attr(m, 'name') === 'viewport'
    && attr(m, 'content') === 'width=device-width, initial-scale=1'));
  const title = elements(head).filter((e) => e.name === 'title');
  assert.equal(title.length, 1);
  assert.equal(textOf(title[0]), 'Tarsel Miner');
  assert.equal(findAll(doc, (e) => e.name === 'style').length, 1);
  assert.equal(findAll(doc, (e) => e.name === 'link').length, 0, 'no external style sheet or font');
});

test('body order: sign-in screen, application screen, toast, then the two plain scripts', () => {
  const kids = elements(body);
  assert.deepEqual(kids.map((e) => [e.name, attr(e, 'id') || attr(e, 'src')]), [
    ['section', 'login'], ['section', 'main'], ['div', 'toast'], ['script', 'i18n.js'], ['script', 'app.js'],
  ]);
  assert.deepEqual(classes(kids[0]), []);
  assert.deepEqual(classes(kids[1]), ['hidden']);
  assert.deepEqual(classes(kids[2]), ['toast']);
  assert.equal(meaningful(kids[2]).length, 0, 'toast starts empty');
  for (const script of kids.slice(3)) {
    for (const a of ['defer', 'async', 'type', 'nomodule']) assert.ok(!script.attrs.has(a), `script ${a}`);
    assert.equal(meaningful(script).length, 0, 'scripts are external files');
  }
  assert.equal(findAll(doc, (e) => e.name === 'script').length, 2);
});

test('every id the scripts use exists once, on the expected element', () => {
  const all = findAll(doc, (e) => e.attrs.has('id')).map((e) => attr(e, 'id'));
  assert.equal(new Set(all).size, all.length, 'ids are unique');
  for (const [id, name] of Object.entries(IDS)) assert.equal(one(id).name, name, `#${id}`);
});

test('the sign-in card holds its controls in order with their attributes', () => {
  const cards = elements(one('login'));
  assert.equal(cards.length, 1);
  assert.deepEqual(classes(cards[0]), ['lcard']);
  const k = elements(cards[0]);
  const shape = k.map((e) => e.name + (attr(e, 'id') ? '#' + attr(e, 'id') : '')
    + (attr(e, 'data-t') ? '[' + attr(e, 'data-t') + ']' : ''));
  assert.deepEqual(shape, ['img', 'h1', 'p[appSub]', 'label[user]', 'input#lUser', 'label[pass]',
    'input#lPass', 'details', 'button#lBtn[login]', 'div#lErr', 'p[loginHint]', 'div']);
  assert.equal(attr(k[0], 'src'), 'logo.svg');
  assert.equal(attr(k[0], 'alt'), '');
  assert.equal(textOf(k[1]), 'Tarsel Miner');
  assert.deepEqual(classes(k[2]), ['sub']);
  const user = one('lUser');
  assert.equal(attr(user, 'type'), 'text');
  assert.equal(attr(user, 'autocomplete'), 'username');
  assert.equal(attr(user, 'placeholder'), 'TRS-U0042');
  assert.equal(attr(user, 'spellcheck'), 'false');
  const pass = one('lPass');
  assert.equal(attr(pass, 'type'), 'password');
  assert.equal(attr(pass, 'autocomplete'), 'current-password');
  const details = k[7];
  assert.ok(!details.attrs.has('open'), 'server box starts collapsed');
  const [summary, api] = elements(details);
  assert.equal(summary.name, 'summary');
  assert.equal(attr(summary, 'data-t'), 'server');
  assert.equal(api, one('lApi'));
  assert.equal(attr(api, 'type'), 'text');
  assert.equal(attr(api, 'spellcheck'), 'false');
  assert.match(attr(api, 'style') || '', /margin-top:\s*8px/);
  assert.deepEqual(classes(one('lBtn')), ['btn', 'wide']);
  assert.deepEqual(classes(one('lErr')), ['err']);
  assert.equal(meaningful(one('lErr')).length, 0);
  assert.deepEqual(classes(k[10]), ['hint']);
  assert.deepEqual(classes(k[11]), ['langs']);
  assert.ok(k[11].attrs.has('data-langs'));
});

test('the application screen: side panel with brand, nav and foot, then the view container', () => {
  const [aside, view] = elements(one('main'));
  assert.equal(aside.name, 'aside');
  assert.equal(view, one('view'));
  assert.equal(meaningful(view).length, 0, 'view starts empty');
  const [brand, nav, foot] = elements(aside);
  assert.deepEqual(classes(brand), ['brand']);
  const logo = elements(brand)[0];
  assert.equal(logo.name, 'img');
  assert.equal(attr(logo, 'src'), 'logo.svg');
  assert.equal(attr(logo, 'alt'), '');
  assert.deepEqual(findAll(brand, (e) => e.name === 'b').map(textOf), ['Tarsel']);
  assert.deepEqual(findAll(brand, (e) => e.name === 'small').map(textOf), ['MINER']);
  assert.equal(nav, one('nav'));
  assert.equal(meaningful(nav).length, 0, 'nav starts empty');
  assert.deepEqual(classes(foot), ['side-foot']);
  const parts = elements(foot);
  assert.deepEqual(parts.map((e) => attr(e, 'id') || classes(e).join('.')),
    ['sideState', 'sideUser', 'sideFounder', 'langs', 'logoutBtn']);
  assert.ok(parts[3].attrs.has('data-langs'));
  assert.deepEqual(classes(one('logoutBtn')), ['btn', 'ghost', 'small']);
  assert.equal(attr(one('logoutBtn'), 'data-t'), 'logout');
});

test('sideState: a stop pill whose two child nodes are the dot and, last, the empty text span', () => {
  const pill = one('sideState');
  assert.deepEqual(classes(pill), ['pill', 'stop']);
  assert.equal(pill.children.length, 2, 'no text node besides the two spans');
  const [dot, label] = pill.children;
  assert.equal(dot.type, 'element');
  assert.equal(dot.name, 'span');
  assert.deepEqual(classes(dot), ['dot']);
  assert.equal(dot.children.length, 0);
  assert.equal(label.type, 'element', 'the last child node is an element, not text');
  assert.equal(label.name, 'span');
  assert.equal(label.children.length, 0);
  assert.equal(label.attrs.size, 0);
});

test('sideFounder: a hidden founder pill holding the star, a blank and the founder text', () => {
  const pill = one('sideFounder');
  assert.deepEqual(classes(pill), ['pill', 'f', 'hidden']);
  assert.equal(pill.children.length, 2);
  assert.equal(pill.children[0].type, 'text');
  assert.equal(pill.children[0].text, '★ ');
  assert.equal(pill.children[1].name, 'span');
  assert.equal(attr(pill.children[1], 'data-t'), 'founder');
});

test('text keys and language boxes: empty, and every key exists in the text table', () => {
  const { table } = loadI18n();
  const keyed = findAll(doc, (e) => e.attrs.has('data-t'));
  assert.deepEqual(keyed.map((e) => attr(e, 'data-t')),
    ['appSub', 'user', 'pass', 'server', 'login', 'loginHint', 'founder', 'logout']);
  for (const e of keyed) {
    assert.equal(e.children.length, 0, `data-t ${attr(e, 'data-t')} is empty`);
    assert.equal(typeof table.it[attr(e, 'data-t')], 'string');
  }
  const boxes = findAll(doc, (e) => e.attrs.has('data-langs'));
  assert.equal(boxes.length, 2);
  for (const b of boxes) {
    assert.equal(b.children.length, 0);
    assert.deepEqual(classes(b), ['langs']);
  }
});

test('before the scripts run the page shows no text but the fixed names and the star', () => {
  const shown = [...walk(body)]
    .filter((n) => n.type === 'text' && n.parent.name !== 'script' && n.text.trim() !== '')
    .map((n) => n.text.trim());
  assert.deepEqual(shown, ['Tarsel Miner', 'Tarsel', 'MINER', '★']);
});

test('the page loads nothing but its own files', () => {
  const refs = findAll(doc, (e) => e.attrs.has('src') || e.attrs.has('href'))
    .map((e) => attr(e, 'src') ?? attr(e, 'href'));
  assert.deepEqual(refs, ['logo.svg', 'logo.svg', 'i18n.js', 'app.js']);
  const css = textOf(findAll(doc, (e) => e.name === 'style')[0]);
  assert.doesNotMatch(css, /url\(|@import/);
});

// The style sheet is the vocabulary the views write their markup in.
test('the theme defines every colour variable, screen switch and class of the view vocabulary', () => {
  const css = textOf(findAll(doc, (e) => e.name === 'style')[0]);
  const vars = {
    bg: '#071426', panel: '#0B1E3A', panel2: '#102A4F', line: '#1E3F6B', ice: '#3DA9FC',
    ice2: '#7CC6FF', silver: '#9FB3C8', white: '#EEF5FC', green: '#4CD9A0', red: '#FF6B6B',
    gold: '#FFD580', violet: '#C9A0FF',
  };
  const root = /:root\s*\{([^}]*)\}/.exec(css);
  assert.ok(root, ':root block');
  for (const [name, value] of Object.entries(vars)) {
    assert.match(root[1], new RegExp(`--${name}:\\s*${value};`, 'i'), `--${name}`);
  }
  assert.match(root[1], /--mono:\s*ui-monospace, SFMono-Regular, Menlo, Consolas, monospace;/);
  for (const fixed of ['#04101F', '#2A0606', '#040C18', '#4D6A8C', '#03140C', '#8FA8FF']) {
    assert.ok(css.toUpperCase().includes(fixed), fixed);
  }
  assert.match(css, /\.hidden\s*\{\s*display:\s*none\s*!important;?\s*\}/);
  assert.match(css, /@keyframes pulse\s*\{/);
  assert.match(css, /@media \(max-width: 1100px\)/);
  const selectors = ['.lcard', '.sub', '.err', '.langs', '.on', '.btn', '.ghost', '.small', '.wide',
    '.brand', '.side-foot', '.pill', '.run', '.stop', '.f', '.dot', '.title', '.lead', '.grid', '.g2',
    '.g3', '.g4', '.g-hero', '.card', '.stat', '.kv', '.tbl', '.bar', '.rate', '.slider', '.hint',
    '.tb', '.state', '.guide', '.addr', '.tok', '.ticon', '.kavo', '.eth', '.json', '.row', '.mono',
    '.muted', '.ok', '.ko', '.gold', '.toast', '.show', '#bigBtn', '#threadBars', '#log', '.t', '.info',
    '#nav', '#view', '#sideUser', '#logoutBtn', '#login', '#main'];
  for (const s of selectors) {
    const re = new RegExp(s.replace(/[.#-]/g, '\\$&') + '(?![\\w-])');
    assert.match(css, re, `selector ${s}`);
  }
  let depth = 0;
  for (const c of css) { depth += c === '{' ? 1 : c === '}' ? -1 : 0; assert.ok(depth >= 0); }
  assert.equal(depth, 0, 'balanced braces');
});
