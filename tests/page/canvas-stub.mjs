// A recording stand-in for the 2D canvas context, which jsdom does not have (getContext returns
// null there). Installed on a page window after it loaded; every canvas then answers getContext('2d')
// with one context per canvas that records each call and each property set, in order. jsdom does
// no layout either: a canvas's shown width is `width` (default 600) and its shown height the pixel
// height of its inline style (0 when it has none), so a view's own "height: 150px" is what the
// chart sees.

export function installCanvasStub(window, { width = 600 } = {}) {
  const proto = window.HTMLCanvasElement.prototype;
  const contexts = new WeakMap();
  const all = [];
  Object.defineProperty(proto, 'clientWidth', { configurable: true, get() { return width; } });
  Object.defineProperty(proto, 'clientHeight', {
    configurable: true,
    get() {
      const m = /^([0-9.]+)px$/.exec(this.style.height || '');
      return m ? Number(m[1]) : 0;
    },
  });
  proto.getContext = function getContext(kind) {
    if (kind !== '2d') return null;
    if (!contexts.has(this)) {
      const ctx = recordingContext(this);
      contexts.set(this, ctx);
      all.push(ctx);
    }
    return contexts.get(this);
  };
  return {
    // The context of a canvas (created on first use).
    of: (canvas) => canvas.getContext('2d'),
    all,
  };
}

const PROPS = ['strokeStyle', 'fillStyle', 'lineWidth', 'globalAlpha', 'lineJoin', 'lineCap', 'font'];

function recordingContext(canvas) {
  const ops = [];
  const state = {};
  const ctx = { canvas, ops };
  for (const name of PROPS) {
    Object.defineProperty(ctx, name, {
      enumerable: true,
      get: () => state[name],
      set: (v) => { state[name] = v; ops.push({ op: 'set', name, value: v }); },
    });
  }
  const record = (op) => function (...args) { ops.push({ op, args }); };
  for (const op of ['setTransform', 'scale', 'translate', 'clearRect', 'fillRect', 'strokeRect', 'beginPath',
    'moveTo', 'lineTo', 'closePath', 'stroke', 'fill', 'save', 'restore', 'arc', 'rect', 'fillText',
    'quadraticCurveTo', 'bezierCurveTo', 'resetTransform']) {
    ctx[op] = record(op);
  }
  ctx.createLinearGradient = function (...args) {
    const gradient = { kind: 'linear', args, stops: [], addColorStop(at, color) { this.stops.push([at, color]); } };
    ops.push({ op: 'createLinearGradient', args, gradient });
    return gradient;
  };
  ctx.measureText = (text) => ({ width: String(text).length * 6 });
  // Drawing since the last clearRect of the whole canvas, split into the pieces a chart is made of.
  ctx.lastDrawing = () => {
    let start = 0;
    ops.forEach((o, i) => { if (o.op === 'clearRect') start = i; });
    return ops.slice(start);
  };
  // The strokes of the last drawing: each with its style, width and the points of its path.
  ctx.strokes = () => paths(ctx.lastDrawing()).filter((p) => p.stroked);
  ctx.fills = () => paths(ctx.lastDrawing()).filter((p) => p.filled);
  ctx.reset = () => { ops.length = 0; };
  return ctx;
}

// Replays recorded operations into paths: the points since each beginPath, and the style in force
// when the path was stroked or filled.
function paths(ops) {
  const out = [];
  let cur = null;
  const style = {};
  for (const o of ops) {
    if (o.op === 'set') style[o.name] = o.value;
    else if (o.op === 'beginPath') { cur = { points: [], stroked: false, filled: false }; }
    else if ((o.op === 'moveTo' || o.op === 'lineTo') && cur) cur.points.push([o.args[0], o.args[1]]);
    else if (o.op === 'closePath' && cur) cur.closed = true;
    else if (o.op === 'stroke' && cur) {
      out.push({ ...cur, points: [...cur.points], stroked: true, strokeStyle: style.strokeStyle, lineWidth: style.lineWidth });
    } else if (o.op === 'fill' && cur) {
      out.push({ ...cur, points: [...cur.points], filled: true, fillStyle: style.fillStyle });
    }
  }
  return out;
}
