// The PDF editor, also the page for files with no editor of their own: PDFs get page moves,
// turns, removal and added text; sheets get a cell grid; plain text files a text box.
import { inputs, readInput, save } from '../lib/bridge.js';
import * as tools from '../lib/pdftools.js';
import { XLSX } from '../lib/sheets.js';
import { decodeText } from '../lib/text.js';
import { extOf, outName, UserError } from '../lib/names.js';
import { $, el, job, room, saved, say, setup } from './ui.js';
import { arrange, render, thumbs } from './pages.js';

const file = inputs[0];
const ext = file ? extOf(file.name) : '';
const TEXTS = ['txt', 'md', 'csv', 'tsv', 'html', 'htm', 'json', 'xml', 'log', 'svg'];
const BOOKS = { xlsx: 'xlsx', xls: 'biff8', ods: 'ods' };
setup('Edit');
const controls = $('#controls');
const view = $('#view');
const go = $('#go');
let bytes;

async function editPdf() {
  const order = [];
  const rot = {};
  const notes = [];
  let grid;
  const big = el('div', { className: 'stage' });
  const text = el('input', { type: 'text', size: 28, placeholder: 'Text to add, then click the page' });
  controls.append(el('label', { className: 'row' }, 'Add text ', text), el('span', { className: 'hint', textContent: 'Click a page to open it; ◀ ▶ move, ⟳ turns, ✕ leaves it out.' }));
  const redraw = () => arrange(grid, order, rot);
  const move = (i, d) => { const p = order.indexOf(i); const q = p + d; if (p < 0 || q < 0 || q >= order.length) return; [order[p], order[q]] = [order[q], order[p]]; redraw(); };
  async function open(i) {
    // The page the view scrolls to, whole in the window.
    const box = room(big, true);
    const canvas = await render(grid.pdf, i, Math.min(500, box.width), box.height);
    big.replaceChildren(canvas);
    const mark = (n) => { const d = el('div', { textContent: n.text, style: `position:absolute;left:${n.x * 100}%;top:${n.y * 100}%;font:14px Helvetica,Arial,sans-serif;color:#0d0d1a;white-space:nowrap;pointer-events:none` }); big.append(d); };
    notes.filter((n) => n.page === i).forEach(mark);
    canvas.onclick = (e) => {
      if (!text.value.trim()) { text.focus(); say('Write the text first, then click where it goes.'); return; }
      const r = canvas.getBoundingClientRect();
      const n = { page: i, x: (e.clientX - r.left) / r.width, y: (e.clientY - r.top) / r.height, text: text.value };
      notes.push(n);
      mark(n);
      text.value = '';
      say(`Text added on page ${i + 1}.`);
    };
    big.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }
  grid = await thumbs(bytes, view, {
    onPick: (i) => open(i),
    tools: (i) => [
      el('button', { textContent: '◀', title: 'Earlier', onclick: () => move(i, -1) }),
      el('button', { textContent: '▶', title: 'Later', onclick: () => move(i, 1) }),
      el('button', { textContent: '⟳', title: 'Turn', onclick: () => { rot[i] = ((rot[i] || 0) + 90) % 360; redraw(); } }),
      el('button', { textContent: '✕', title: 'Leave out', onclick: () => { const p = order.indexOf(i); if (p >= 0) order.splice(p, 1); else order.push(i); redraw(); } }),
    ],
  });
  grid.tiles.forEach((_, i) => order.push(i));
  view.append(big);
  return async () => {
    const withText = notes.length ? await tools.addTexts(bytes, notes) : bytes;
    saved([await save(file, outName(file.name, 'pdf', ' edited'), await tools.organize(withText, order, rot))]);
  };
}

function editText() {
  const area = el('textarea', { className: ['csv', 'tsv', 'json', 'xml', 'log'].includes(ext) ? 'mono' : '', spellcheck: ext === 'txt' || ext === 'md' });
  area.value = decodeText(bytes);
  view.replaceChildren(area);
  area.focus();
  return async () => saved([await save(file, outName(file.name, ext, ' edited'), new TextEncoder().encode(area.value))]);
}

function editSheet() {
  let book;
  try { book = XLSX.read(bytes, { type: 'array', dense: true }); } catch { throw new UserError(`${file.name} can't be read as a spreadsheet.`); }
  const pickSheet = el('select', {}, ...book.SheetNames.map((n) => el('option', { textContent: n })));
  controls.append(el('label', { className: 'row' }, 'Sheet ', pickSheet), el('span', { className: 'hint', textContent: 'Cells of the sheets you change are kept as values.' }));
  const grids = {};
  const show = () => {
    const name = pickSheet.value;
    grids[name] ??= table(XLSX.utils.sheet_to_json(book.Sheets[name], { header: 1, raw: false, defval: '' }));
    view.replaceChildren(grids[name]);
  };
  pickSheet.onchange = show;
  show();
  return async () => {
    for (const [name, t] of Object.entries(grids)) {
      if (!t.dataset.changed) continue;
      // The grid's spare empty cells at the ends of rows and at the bottom are not saved.
      const rows = [...t.rows].map((r) => {
        const cells = [...r.cells].map((c) => c.textContent);
        while (cells.length && cells[cells.length - 1] === '') cells.pop();
        return cells.map((v) => (/^-?\d+(\.\d+)?$/.test(v.trim()) ? Number(v) : v));
      });
      while (rows.length && !rows[rows.length - 1].length) rows.pop();
      book.Sheets[name] = XLSX.utils.aoa_to_sheet(rows);
    }
    const out = new Uint8Array(XLSX.write(book, { type: 'array', bookType: BOOKS[ext], compression: true }));
    saved([await save(file, outName(file.name, ext, ' edited'), out)]);
  };
}

function table(rows) {
  const cols = Math.max(4, ...rows.map((r) => r.length)) + 1;
  const t = el('table', { className: 'grid' });
  for (const r of [...rows, [], []].slice(0, 2000)) {
    const tr = t.insertRow();
    for (let c = 0; c < Math.min(cols, 200); c++) {
      const td = tr.insertCell();
      td.contentEditable = 'true';
      td.textContent = r[c] ?? '';
      td.oninput = () => { t.dataset.changed = '1'; };
    }
  }
  return t;
}

(async () => {
  if (!file) return;
  go.disabled = true;
  const action = await job('Opening…', async () => {
    bytes = await readInput(file);
    if (ext === 'pdf') {
      if (await tools.isLocked(bytes)) throw new UserError(`${file.name} is locked; unlock it first.`);
      return editPdf();
    }
    if (BOOKS[ext]) return editSheet();
    if (TEXTS.includes(ext)) return editText();
    throw new UserError(`${file.name} can't be edited here.`);
  });
  if (!action) return;
  say('');
  go.disabled = false;
  go.onclick = () => job('Saving…', action);
})();
