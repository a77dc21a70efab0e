// Checks of the product mark (ui/logo.svg): its frame, and the eleven flat polygons in drawing
// order with their fills, mirrored about the vertical line x = 170.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readUi, parseMarkup, elements, findAll } from './pagefiles.mjs';

const svg = elements(parseMarkup(readUi('logo.svg'), { xml: true }))[0];
const polygons = elements(svg);

// [points, fill, opacity]: head outline, inner ears, face mask, blaze, eyes, lower cheeks, muzzle, nose.
const SHAPES = [
  ['100,50 135,105 205,105 240,50 250,130 235,175 200,215 170,250 140,215 105,175 90,130', '#0B1E3A'],
  ['108,70 130,106 112,120', '#3DA9FC'],
  ['232,70 210,106 228,120', '#3DA9FC'],
  ['135,105 205,105 225,150 170,170 115,150', '#1E4A7A'],
  ['162,105 178,105 170,148', '#3DA9FC'],
  ['122,138 152,146 130,152', '#3DA9FC'],
  ['218,138 188,146 210,152', '#3DA9FC'],
  ['105,175 140,172 140,215', '#3DA9FC', 0.85],
  ['235,175 200,172 200,215', '#3DA9FC', 0.85],
  ['145,170 195,170 186,215 170,240 154,215', '#C9D6E3'],
  ['160,210 180,210 170,224', '#0B1E3A'],
];

const points = (el) => el.attrs.get('points').trim().split(/\s+/).map((p) => p.split(',').map(Number));
const key = (pts) => pts.map((p) => p.join(',')).sort().join(' ');
const mirror = (pts) => pts.map(([x, y]) => [340 - x, y]);

test('frame: an SVG of 180 x 220 units from (80, 40), nothing but polygons, no gradient', () => {
  assert.equal(svg.name, 'svg');
  assert.equal(svg.attrs.get('xmlns'), 'http://www.w3.org/2000/svg');
  assert.equal(svg.attrs.get('viewbox') ?? svg.attrs.get('viewBox'), '80 40 180 220');
  assert.equal(svg.attrs.get('width'), '180');
  assert.equal(svg.attrs.get('height'), '220');
  assert.deepEqual(polygons.map((p) => p.name), Array(11).fill('polygon'));
  assert.equal(findAll(svg, (e) => /gradient/i.test(e.name)).length, 0);
});

test('the eleven polygons in drawing order with their corners and fills', () => {
  SHAPES.forEach(([pts, fill, opacity], i) => {
    const p = polygons[i];
    assert.deepEqual(points(p), pts.split(' ').map((q) => q.split(',').map(Number)), `polygon ${i + 1}`);
    assert.equal(p.attrs.get('fill').toUpperCase(), fill, `polygon ${i + 1} fill`);
    const o = p.attrs.get('fill-opacity') ?? p.attrs.get('opacity');
    assert.equal(o === undefined ? 1 : Number(o), opacity ?? 1, `polygon ${i + 1} opacity`);
  });
});

test('only the head carries an outline: 3 units of the accent blue with round joins', () => {
  const head = polygons[0];
  assert.equal(head.attrs.get('stroke').toUpperCase(), '#3DA9FC');
  assert.equal(Number(head.attrs.get('stroke-width')), 3);
  assert.equal(head.attrs.get('stroke-linejoin'), 'round');
  for (const p of polygons.slice(1)) assert.ok(!p.attrs.has('stroke'));
});

test('the mark is symmetric about x = 170', () => {
  for (const i of [0, 3, 4, 9, 10]) assert.equal(key(mirror(points(polygons[i]))), key(points(polygons[i])), `polygon ${i + 1}`);
  for (const [a, b] of [[1, 2], [5, 6], [7, 8]]) {
    assert.equal(key(mirror(points(polygons[a]))), key(points(polygons[b])), `polygons ${a + 1} and ${b + 1}`);
  }
});
