// The panel page's layout on its own: for the drop lists the panel offers, on two screen sizes
// with and without bars, and with the pointer at the centre, the corners and the edges.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import vm from 'node:vm';

const page = fs.readFileSync(new URL('../../../resources/drevel.html', import.meta.url), 'utf8');
const code = page.match(/<script id="layout">([\s\S]*?)<\/script>/)[1];
const L = vm.runInNewContext(code + '\ndrevelLayout');

const drop = (id, label = id.toUpperCase(), sub = '') => ({id, label, sub});
const tools = (...ids) => ids.map((id) => drop('t-' + id, id[0].toUpperCase() + id.slice(1)));
// Drop lists as the panel makes them for real drags, and plain lists of every length.
const lists = {
  'two JPEGs': [drop('pdf-one', 'PDF', 'All in one'), drop('png'), drop('compress', 'Compress', 'Each'),
    drop('edit', 'Edit'), drop('info', 'Photo info', 'Remove'), drop('webp', 'WebP'),
    ...['heic', 'avif', 'gif', 'tiff', 'bmp', 'ico', 'icns'].map((f) => drop(f))],
  'one PDF': [drop('docx'), drop('jpg'), drop('compress', 'Compress'), drop('edit', 'Edit'),
    ...tools('organize', 'split', 'redact', 'sign', 'watermark', 'extract', 'remove', 'protect'),
    drop('png'), drop('pptx'), drop('xlsx'), drop('qr', 'QR code', 'Read')],
  'silent MP4': [drop('mov'), drop('t-edit', 'Edit'), drop('t-trim', 'Trim'), drop('compress', 'Compress'),
    drop('t-mute', 'Mute'), drop('t-gif', 'GIF', 'To'), drop('480p', '480p', 'Resize')],
  'one CSV': ['xlsx', 'pdf', 'ods', 'tsv', 'xls'].map((f) => drop(f)),
};
for (let n = 1; n <= 16; ++n)
  lists[n + ' drops'] = Array.from({length: n}, (_, i) => drop('d' + i, 'Drop ' + i, i % 2 ? 'Each to' : ''));

// Screens in X coordinates (y down) and their work areas.
const screens = [];
for (const [w, h] of [[1024, 768], [1920, 1080]]) {
  screens.push({w, h, work: {x: 0, y: 0, width: w, height: h}});
  screens.push({w, h, work: {x: 0, y: 28, width: w, height: h - 28 - 48}});
}
const positions = (s) => {
  const xs = [1, s.w / 2, s.w - 2], ys = [1, s.h / 2, s.h - 2];
  return xs.flatMap((x) => ys.map((y) => ({x, y})));
};

// The panel as the app places it: centred on the pointer, pushed inside the screen; on a screen
// lower than the panel its top edge lies on the screen's.
function show(s, p, options) {
  const clamp = (v, lo, hi) => Math.min(Math.max(v, lo), hi);
  const left = s.w >= 840 ? clamp(p.x - 420, 0, s.w - 840) : s.w - 840;
  const top = s.h >= 840 ? clamp(p.y - 420, 0, s.h - 840) : 0;
  const area = {x: s.work.x - left, y: s.work.y - top, width: s.work.width, height: s.work.height};
  return {payload: {x: p.x - left, y: p.y - top, options, area}, work: {l: area.x, t: area.y, r: area.x + area.width, b: area.y + area.height}};
}

const overlap = (a, b) => a.l < b.r && b.l < a.r && a.t < b.b && b.t < a.b;
const centre = (r) => [(r.l + r.r) / 2, (r.t + r.b) / 2];
const label = (t) => (t.id === null ? 'More' : t.id);

test('labels never overlap, stay in the work area and answer their own id', () => {
  let cases = 0;
  for (const [name, options] of Object.entries(lists))
    for (const s of screens)
      for (const p of positions(s)) {
        const where = `${name} on ${s.w}x${s.h} (work ${JSON.stringify(s.work)}) at ${p.x},${p.y}`;
        const {payload, work} = show(s, p, options);
        const plan = L.plan(payload);
        assert.equal(plan.tiles.length, options.length > 5 ? options.length + 1 : options.length, where);
        plan.tiles.forEach((t, i) => {
          const r = t.rect;
          assert.ok(r.l >= Math.max(work.l, 0) && r.t >= Math.max(work.t, 0) &&
                    r.r <= Math.min(work.r, 840) && r.b <= Math.min(work.b, 840),
                    `${label(t)} at ${JSON.stringify(r)} leaves the work area: ${where}`);
          // Within the pointer's reach: the panel cancels beyond 500 points from the show.
          const [mx, my] = centre(r);
          assert.ok(Math.hypot(mx - payload.x, my - payload.y) <= 480, `${label(t)} out of reach: ${where}`);
          for (const u of plan.tiles.slice(i + 1))
            assert.ok(!overlap(r, u.rect), `${label(t)} overlaps ${label(u)}: ${where}`);
          assert.ok(!overlap(r, plan.pill), `${label(t)} covers the files: ${where}`);
          // A let-go at its centre, whatever was open before, picks it.
          for (const open of [false, true]) {
            const [x, y] = centre(r);
            const at = L.at(plan, x, y, open);
            assert.equal(at.tile, t, `the centre of ${label(t)} picks ${at.tile && label(at.tile)}: ${where}`);
            assert.ok(at.on, where);
          }
        });
        ++cases;
      }
  assert.equal(cases, Object.keys(lists).length * screens.length * 9);
});

test('every straight line between two drops and every circle about the files stays over the drops', () => {
  for (const name of ['two JPEGs', 'one PDF', '5 drops', '3 drops'])
    for (const s of screens.slice(0, 2))
      for (const p of positions(s)) {
        const where = `${name} on ${s.w}x${s.h} at ${p.x},${p.y}`;
        const plan = L.plan(show(s, p, lists[name]).payload);
        const points = plan.tiles.map((t) => centre(t.rect));
        for (const [ax, ay] of points)
          for (const [bx, by] of points)
            for (let k = 0; k <= 40; ++k) {
              const x = ax + (bx - ax) * k / 40, y = ay + (by - ay) * k / 40;
              assert.ok(L.at(plan, x, y, true).on && L.at(plan, x, y, false).on, `${x},${y} off the drops: ${where}`);
            }
        for (let deg = 0; deg < 360; deg += 5) {
          const x = plan.centre.x + 80 * Math.cos(deg * Math.PI / 180), y = plan.centre.y + 80 * Math.sin(deg * Math.PI / 180);
          assert.ok(L.at(plan, x, y, false).on, `circle at ${deg}° off the drops: ${where}`);
        }
        // A hand overshooting the outermost drops keeps them, with none under it, as long as it
        // stays in the panel's view; past the view's edge it is off them.
        const rs = plan.tiles.map((t) => t.rect).concat([plan.pill]);
        const l = Math.min(...rs.map((r) => r.l)), r = Math.max(...rs.map((r) => r.r));
        const t = Math.min(...rs.map((r) => r.t)), b = Math.max(...rs.map((r) => r.b));
        for (const by of [8, 40, 120])
          for (const [x, y] of [[l - by, plan.centre.y], [r + by, plan.centre.y], [plan.centre.x, t - by], [plan.centre.x, b + by]]) {
            if (x < 0 || x > 840 || y < 0 || y > 840) continue;
            for (const open of [false, true]) {
              const at = L.at(plan, x, y, open);
              assert.ok(at.on && at.tile === null, `${x},${y} (${by} out): ${where}`);
            }
          }
        for (const [x, y] of [[-1, plan.centre.y], [841, plan.centre.y], [plan.centre.x, -1], [plan.centre.x, 841]])
          assert.equal(L.at(plan, x, y, true).on, false, `${x},${y}: ${where}`);
      }
});

test('the hover is the tile under the pointer, none in a gap; the group opens and closes', () => {
  const plan = L.plan({x: 420, y: 300, options: lists['two JPEGs'], area: {x: 0, y: 0, width: 840, height: 840}});
  const [a, b] = plan.tiles;
  const gap = [(a.rect.r + b.rect.l) / 2, (a.rect.t + a.rect.b) / 2];
  assert.equal(L.at(plan, ...gap, false).tile, null);
  assert.equal(L.at(plan, ...gap, false).on, true);
  const group = plan.tiles.filter((t) => t.group);
  // Closed, a group tile is not under the pointer until the pointer reaches the group.
  const more = L.at(plan, ...centre(plan.more.rect), false);
  assert.equal(more.open, true);
  assert.equal(more.tile, plan.more);
  assert.equal(L.at(plan, ...centre(group[5].rect), false).tile.id, 'tiff');
  assert.equal(L.at(plan, ...centre(a.rect), true).open, false);
  // Below the drops the group lies under "more", in lines of three.
  assert.ok(group.every((t) => t.rect.t > plan.more.rect.b));
  assert.equal(new Set(group.map((t) => t.rect.t)).size, 3);
});

test('the badge counts what the group holds', () => {
  const badge = (options) => L.plan({x: 420, y: 300, options}).more.o.sub;
  assert.equal(badge(lists['two JPEGs']), '9 options');
  assert.equal(badge(lists['one PDF']), '12 options');
  assert.equal(badge(lists['silent MP4']), '3 tools');
  assert.equal(badge([...lists['one CSV'], drop('heic'), drop('webp', 'WebP')]), '3 formats');
});
