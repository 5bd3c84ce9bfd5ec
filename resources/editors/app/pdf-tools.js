// The PDF tools page: ?tool= organize, split, redact, sign, watermark, extract, remove, protect, unlock.
import { inputs, query, readInput, save } from '../lib/bridge.js';
import * as tools from '../lib/pdftools.js';
import { outName, UserError } from '../lib/names.js';
import { $, capture, el, job, room, saved, say, setup } from './ui.js';
import { arrange, render, thumbs } from './pages.js';

const TITLES = { organize: 'Organize pages', split: 'Split', redact: 'Redact', sign: 'Sign', watermark: 'Watermark', extract: 'Extract pages', remove: 'Remove pages', protect: 'Protect with a password', unlock: 'Unlock' };
const tool = TITLES[query.get('tool')] ? query.get('tool') : 'organize';
const file = inputs[0];
setup(TITLES[tool]);
const controls = $('#controls');
const view = $('#view');
let bytes;

const field = (label, input) => el('label', { className: 'row' }, label, input);
const pagesText = () => el('input', { type: 'text', id: 'pages', placeholder: '1-3, 5', size: 18 });

async function store(outs) {
  const names = [];
  for (const o of outs) names.push(await save(file, o.name, o.bytes));
  saved(names);
}
const one = (tag, out) => store([{ name: outName(file.name, 'pdf', tag), bytes: out }]);

// Pages chosen by clicking tiles, mirrored in a text field of page numbers.
function choosable(grid, input) {
  const chosen = new Set();
  const show = () => grid.tiles.forEach((t, i) => t.classList.toggle('sel', chosen.has(i)));
  const list = () => [...chosen].sort((a, b) => a - b).map((i) => i + 1).join(', ');
  input.addEventListener('change', () => {
    chosen.clear();
    try { tools.parsePages(input.value, grid.tiles.length).forEach((i) => chosen.add(i)); say(''); } catch (e) { say(e.message, 'bad'); }
    show();
  });
  return {
    pick(i) { if (chosen.has(i)) chosen.delete(i); else chosen.add(i); input.value = list(); show(); },
    pages: () => tools.parsePages(input.value, grid.tiles.length),
  };
}

const setups = {
  async organize() {
    controls.append(el('p', { className: 'hint', textContent: 'Move pages with ◀ ▶, turn them with ⟳, leave them out with ✕. Click a page and use the arrow keys to move it.' }));
    const order = [];
    const rot = {};
    let grid;
    const redraw = () => arrange(grid, order, rot);
    const move = (i, d) => { const p = order.indexOf(i); const q = p + d; if (p < 0 || q < 0 || q >= order.length) return; [order[p], order[q]] = [order[q], order[p]]; redraw(); grid.tiles[i].focus(); };
    grid = await thumbs(bytes, view, {
      tools: (i) => [
        el('button', { textContent: '◀', title: 'Earlier', onclick: () => move(i, -1) }),
        el('button', { textContent: '▶', title: 'Later', onclick: () => move(i, 1) }),
        el('button', { textContent: '⟳', title: 'Turn', onclick: () => { rot[i] = ((rot[i] || 0) + 90) % 360; redraw(); } }),
        el('button', { textContent: '✕', title: 'Leave out', onclick: () => { const p = order.indexOf(i); if (p >= 0) order.splice(p, 1); else order.push(i); redraw(); } }),
      ],
    });
    grid.tiles.forEach((t, i) => { order.push(i); t.addEventListener('keydown', (e) => { if (e.key === 'ArrowLeft') move(i, -1); if (e.key === 'ArrowRight') move(i, 1); }); });
    return async () => one(' organized', await tools.organize(bytes, order, rot));
  },

  async split() {
    const n = el('input', { type: 'number', min: 1, value: 1, style: 'width:5em' });
    controls.append(field('Pages in each part ', n), el('p', { className: 'hint', textContent: 'Or click the pages after which a part ends.' }));
    const cuts = new Set();
    const grid = await thumbs(bytes, view, { onPick: (i) => { if (cuts.has(i)) cuts.delete(i); else cuts.add(i); grid.tiles.forEach((t, k) => t.classList.toggle('sel', cuts.has(k))); } });
    return async () => {
      const count = grid.tiles.length;
      let groups;
      if (cuts.size) {
        groups = [];
        let start = 0;
        for (const c of [...cuts].sort((a, b) => a - b).concat(count - 1)) {
          if (c >= start) groups.push(Array.from({ length: c - start + 1 }, (_, k) => start + k));
          start = c + 1;
        }
      } else groups = tools.everyN(count, Number(n.value));
      if (groups.length < 2) throw new UserError('That would make one part the same as the whole PDF; choose a smaller part.');
      const outs = await tools.split(bytes, groups);
      return store(outs.map((b, k) => ({ name: outName(file.name, 'pdf', ` part ${k + 1}`), bytes: b })));
    };
  },

  async extract() {
    const input = pagesText();
    controls.append(field('Pages to take out ', input), el('p', { className: 'hint', textContent: 'Click pages or write their numbers; they go into a new PDF in that order.' }));
    const grid = await thumbs(bytes, view, { onPick: (i) => pick.pick(i) });
    const pick = choosable(grid, input);
    return async () => one(' pages', await tools.extract(bytes, pick.pages()));
  },

  async remove() {
    const input = pagesText();
    controls.append(field('Pages to remove ', input));
    const grid = await thumbs(bytes, view, { onPick: (i) => pick.pick(i) });
    const pick = choosable(grid, input);
    return async () => one(' edited', await tools.remove(bytes, pick.pages()));
  },

  async watermark() {
    const text = el('input', { type: 'text', value: 'DRAFT', size: 24 });
    const op = el('input', { type: 'range', min: 5, max: 60, value: 18 });
    controls.append(el('div', { className: 'row' }, field('Text ', text), field('Strength ', op)));
    await thumbs(bytes, view);
    text.focus();
    return async () => one(' watermarked', await tools.watermark(bytes, text.value, { opacity: Number(op.value) / 100 }));
  },

  async sign() {
    const pad = el('canvas', { width: 480, height: 150, style: 'background:#fff;border-radius:8px;border:1px solid var(--line);touch-action:none;max-width:100%' });
    const ctx = pad.getContext('2d');
    ctx.lineWidth = 2.4; ctx.lineCap = 'round'; ctx.strokeStyle = '#12204a';
    let drawing = false, inked = false;
    const at = (e) => { const r = pad.getBoundingClientRect(); return [(e.clientX - r.left) * pad.width / r.width, (e.clientY - r.top) * pad.height / r.height]; };
    pad.onpointerdown = (e) => { drawing = true; inked = true; ctx.beginPath(); ctx.moveTo(...at(e)); capture(pad, e); };
    pad.onpointermove = (e) => { if (drawing) { ctx.lineTo(...at(e)); ctx.stroke(); } };
    pad.onpointerup = () => { drawing = false; };
    const pageNo = el('input', { type: 'number', min: 1, value: 1, style: 'width:5em' });
    const spot = el('select', {}, ...['bottom right', 'bottom left', 'bottom centre', 'top right'].map((s) => el('option', { textContent: s })));
    const clear = el('button', { textContent: 'Clear', onclick: () => { ctx.clearRect(0, 0, pad.width, pad.height); inked = false; } });
    controls.append(el('p', { className: 'hint', textContent: 'Sign in the box with the mouse or a pen.' }), pad, el('div', { className: 'row' }, field('Page ', pageNo), field('Place ', spot), clear));
    const grid = await thumbs(bytes, view, { onPick: (i) => { pageNo.value = i + 1; } });
    pageNo.value = grid.tiles.length;
    return async () => {
      if (!inked) throw new UserError('Sign in the box first.');
      const png = new Uint8Array(await (await new Promise((r) => pad.toBlob(r, 'image/png'))).arrayBuffer());
      const w = 0.3;
      const x = { 'bottom left': 0.08, 'bottom centre': 0.35 }[spot.value] ?? 0.62;
      const y = spot.value === 'top right' ? 0.06 : 0.82;
      return one(' signed', await tools.sign(bytes, png, { page: Number(pageNo.value) - 1, x, y, w }));
    };
  },

  async redact() {
    const { openPdf } = await import('../lib/pdfread.js');
    const pdf = await openPdf(bytes);
    const boxes = {};
    let n = 0;
    const stage = el('div', { className: 'stage' });
    const label = el('span');
    const prev = el('button', { textContent: '◀', title: 'Previous page', onclick: () => show(n - 1) });
    const next = el('button', { textContent: '▶', title: 'Next page', onclick: () => show(n + 1) });
    const undo = el('button', { textContent: 'Undo box', onclick: () => { boxes[n]?.pop(); if (boxes[n] && !boxes[n].length) delete boxes[n]; show(n); } });
    controls.append(el('p', { className: 'hint', textContent: 'Drag over what must go. Marked pages are saved as pictures, so the text under the boxes is gone from the file.' }), el('div', { className: 'row' }, prev, label, next, undo));
    view.replaceChildren(stage);
    async function show(k) {
      if (k < 0 || k >= pdf.numPages) return;
      n = k;
      label.textContent = `Page ${n + 1} of ${pdf.numPages}`;
      // The whole page in view, upright or on its side.
      const box = room(stage);
      const canvas = await render(pdf, n, Math.min(560, box.width), box.height);
      stage.replaceChildren(canvas);
      for (const b of boxes[n] || []) stage.append(boxEl(b));
      let start = null, live = null;
      const rel = (e) => { const r = canvas.getBoundingClientRect(); return [(e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height]; };
      canvas.onpointerdown = (e) => { start = rel(e); live = boxEl({ x: start[0], y: start[1], w: 0, h: 0 }); stage.append(live); capture(canvas, e); };
      canvas.onpointermove = (e) => { if (!start) return; const [x, y] = rel(e); Object.assign(live.style, place(norm(start, [x, y]))); };
      canvas.onpointerup = (e) => { if (!start) return; const b = norm(start, rel(e)); start = null; if (b.w > 0.005 && b.h > 0.005) (boxes[n] ??= []).push(b); else live.remove(); };
    }
    const norm = ([a, b], [c, d]) => ({ x: Math.max(0, Math.min(a, c)), y: Math.max(0, Math.min(b, d)), w: Math.abs(c - a), h: Math.abs(d - b) });
    const place = (b) => ({ left: `${b.x * 100}%`, top: `${b.y * 100}%`, width: `${b.w * 100}%`, height: `${b.h * 100}%` });
    const boxEl = (b) => { const d = el('div', { className: 'box' }); Object.assign(d.style, place(b)); return d; };
    await show(0);
    return async () => {
      const images = {};
      for (const k of Object.keys(boxes)) {
        const c = await render(pdf, Number(k), 1240 / (devicePixelRatio || 1));
        const ctx = c.getContext('2d');
        ctx.fillStyle = '#000';
        for (const b of boxes[k]) ctx.fillRect(b.x * c.width, b.y * c.height, b.w * c.width, b.h * c.height);
        images[k] = new Uint8Array(await (await new Promise((r) => c.toBlob(r, 'image/png'))).arrayBuffer());
      }
      return one(' redacted', await tools.redact(bytes, images));
    };
  },

  async protect() {
    const a = el('input', { type: 'password', id: 'password', autocomplete: 'new-password' });
    const b = el('input', { type: 'password', id: 'again', autocomplete: 'new-password' });
    // Labels in one column, fields in the next: the two fields line up.
    const form = el('div', { className: 'form' },
      el('label', { htmlFor: 'password', textContent: 'Password' }), a, el('label', { htmlFor: 'again', textContent: 'Again' }), b);
    controls.append(form, el('p', { className: 'hint', textContent: 'The PDF is locked with AES-256; without the password it cannot be opened.' }));
    a.focus();
    return async () => {
      if (a.value !== b.value) throw new UserError('The two passwords differ.');
      return one(' protected', await tools.protect(bytes, a.value));
    };
  },

  async unlock() {
    const a = el('input', { type: 'password' });
    controls.append(field('Password ', a), el('p', { className: 'hint', textContent: 'The unlocked copy opens without a password.' }));
    a.focus();
    return async () => one(' unlocked', await tools.unlock(bytes, a.value));
  },
};

(async () => {
  if (!file) return;
  const go = $('#go');
  go.disabled = true;
  const action = await job('Opening…', async () => {
    bytes = await readInput(file);
    if (tool !== 'unlock' && await tools.isLocked(bytes)) throw new UserError(`${file.name} is locked; unlock it first.`);
    return setups[tool]();
  });
  if (!action) return;
  say('');
  go.textContent = { split: 'Split', extract: 'Save pages', protect: 'Protect', unlock: 'Unlock' }[tool] || 'Save';
  go.disabled = false;
  go.onclick = () => job('Working…', action);
})();
