// Helpers shared by the page checks: where the page files are, loading the text table the way the
// browser would (a window object and nothing else), and a small HTML/XML tree builder that is
// enough for our own fixed markup (no npm packages on purpose).
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

export const uiFile = (name) => new URL('../../ui/' + name, import.meta.url);
export const readUi = (name) => readFileSync(uiFile(name), 'utf8');

// Runs i18n.js in a fresh context whose only global is `window`; returns the table and the names
// the script assigned on window and on the global object, so a check can prove it defines one name.
export function loadI18n() {
  const source = readUi('i18n.js');
  const assigned = [];
  const target = {};
  const window = new Proxy(target, {
    set(obj, key, value) { assigned.push(String(key)); obj[key] = value; return true; },
  });
  const context = vm.createContext({ window });
  const before = new Set(Object.getOwnPropertyNames(context));
  vm.runInContext(source, context, { filename: 'i18n.js' });
  const globals = Object.getOwnPropertyNames(context).filter((n) => !before.has(n));
  return { source, table: target.I18N, assigned, globals };
}

const VOID = new Set(['area', 'base', 'br', 'col', 'embed', 'hr', 'img', 'input', 'link', 'meta',
  'source', 'track', 'wbr']);
const RAW = new Set(['script', 'style']);

function decode(text) {
  return text.replace(/&(amp|lt|gt|quot|#39|nbsp);/g, (m, e) =>
    ({ amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", nbsp: '\u00a0' })[e]);
}

function parseAttributes(src) {
  const attrs = new Map();
  const re = /([^\s=/>"']+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/g;
  let m;
  while ((m = re.exec(src)) !== null) {
    const name = m[1].toLowerCase();
    if (attrs.has(name)) throw new Error('duplicate attribute ' + name);
    attrs.set(name, decode(m[2] ?? m[3] ?? m[4] ?? ''));
  }
  return attrs;
}

// Builds a tree of {type: 'element'|'text'|'comment'|'doctype', name, attrs, children, parent}.
// Every non-void element must be closed explicitly, in order: our markup never relies on the
// optional end tags of HTML, and the check would rather fail than guess.
export function parseMarkup(src, { xml = false } = {}) {
  const root = { type: 'root', children: [], name: '#root' };
  let cur = root;
  let i = 0;
  const add = (node) => { node.parent = cur; cur.children.push(node); return node; };
  while (i < src.length) {
    if (src.startsWith('<!--', i)) {
      const end = src.indexOf('-->', i + 4);
      if (end < 0) throw new Error('unclosed comment');
      add({ type: 'comment', text: src.slice(i + 4, end) });
      i = end + 3;
    } else if (src.startsWith('<?', i)) {
      const end = src.indexOf('?>', i);
      if (end < 0) throw new Error('unclosed processing instruction');
      i = end + 2;
    } else if (/^<!doctype/i.test(src.slice(i, i + 9))) {
      const end = src.indexOf('>', i);
      add({ type: 'doctype', text: src.slice(i + 9, end).trim() });
      i = end + 1;
    } else if (src.startsWith('</', i)) {
      const end = src.indexOf('>', i);
      const name = src.slice(i + 2, end).trim();
      const want = xml ? name : name.toLowerCase();
      if (cur.name !== want) throw new Error(`end tag </${name}> closes <${cur.name}>`);
      cur = cur.parent;
      i = end + 1;
    } else if (src[i] === '<' && /[A-Za-z]/.test(src[i + 1] || '')) {
      // The end of a tag is the first ">" outside quotes.
      let j = i + 1;
      let quote = null;
      for (; j < src.length; j++) {
        const c = src[j];
        if (quote) { if (c === quote) quote = null; } else if (c === '"' || c === "'") quote = c;
        else if (c === '>') break;
      }
      if (j >= src.length) throw new Error('unclosed tag');
      let inner = src.slice(i + 1, j);
      const selfClosing = inner.endsWith('/');
      if (selfClosing) inner = inner.slice(0, -1);
      const nameMatch = /^[^\s/>]+/.exec(inner);
      const name = xml ? nameMatch[0] : nameMatch[0].toLowerCase();
      const el = add({ type: 'element', name, attrs: parseAttributes(inner.slice(nameMatch[0].length)), children: [] });
      i = j + 1;
      if (!xml && RAW.has(name)) {
        const close = src.toLowerCase().indexOf('</' + name, i);
        if (close < 0) throw new Error('unclosed ' + name);
        if (close > i) el.children.push({ type: 'text', text: src.slice(i, close), parent: el });
        i = src.indexOf('>', close) + 1;
      } else if (!(selfClosing && xml) && !(!xml && VOID.has(name))) {
        cur = el;
      }
    } else {
      const end = src.indexOf('<', i);
      const stop = end < 0 ? src.length : end;
      add({ type: 'text', text: decode(src.slice(i, stop)) });
      i = stop;
    }
  }
  if (cur !== root) throw new Error(`<${cur.name}> is never closed`);
  return root;
}

export const elements = (node) => node.children.filter((c) => c.type === 'element');
export const classes = (el) => (el.attrs.get('class') || '').split(/\s+/).filter(Boolean);
export const textOf = (node) => node.type === 'text' ? node.text : (node.children || []).map(textOf).join('');

export function* walk(node) {
  for (const c of node.children || []) { yield c; yield* walk(c); }
}
export const findAll = (root, pred) => [...walk(root)].filter((n) => n.type === 'element' && pred(n));
export const byId = (root, id) => findAll(root, (e) => e.attrs.get('id') === id);
