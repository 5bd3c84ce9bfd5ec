// PDF pages drawn with pdf.js: thumbnails for choosing and a larger view for marking.
import { openPdf } from '../lib/pdfread.js';
import { el } from './ui.js';

// Page n drawn at most `width` wide and `height` high (CSS pixels), its proportions kept.
export async function render(pdf, n, width, height = Infinity) {
  const page = await pdf.getPage(n + 1);
  const base = page.getViewport({ scale: 1 });
  const scale = Math.min(width / base.width, height / base.height);
  const view = page.getViewport({ scale: scale * (devicePixelRatio || 1) });
  const canvas = el('canvas', { width: Math.ceil(view.width), height: Math.ceil(view.height) });
  canvas.style.width = `${Math.round(view.width / (devicePixelRatio || 1))}px`;
  await page.render({ canvasContext: canvas.getContext('2d'), viewport: view }).promise;
  return canvas;
}

// One tile per page; tools(i) adds buttons to a tile.
export async function thumbs(bytes, container, { onPick, tools } = {}) {
  const pdf = await openPdf(bytes);
  const grid = el('div', { className: 'pages' });
  container.replaceChildren(grid);
  const tiles = [];
  for (let i = 0; i < pdf.numPages; i++) {
    const tile = el('div', { className: 'page', tabIndex: 0 });
    tile.dataset.index = i;
    tile.append(el('span', { className: 'n', textContent: `${i + 1}` }));
    if (tools) tile.append(el('div', { className: 'tools' }, ...tools(i, tile)));
    tile.addEventListener('click', (e) => { if (!e.target.closest('button')) onPick?.(i, e); });
    tile.addEventListener('keydown', (e) => { if (e.key === ' ' || e.key === 'Enter') { e.preventDefault(); onPick?.(i, e); } });
    grid.append(tile);
    tiles.push(tile);
  }
  // Drawn after the tiles stand, so the grid shows at once.
  (async () => { for (const [i, tile] of tiles.entries()) tile.prepend(await render(pdf, i, 120)); })();
  return { pdf, grid, tiles };
}

// Shows the tiles in `order` (page indexes), the pages left out after them and dimmed, each
// turned by rot[page] degrees. The tiles keep their place in the document: WebKitGTK shows a
// canvas that was taken out and put back blank.
export function arrange({ tiles }, order, rot) {
  const at = new Map(order.map((page, pos) => [page, pos]));
  tiles.forEach((tile, i) => {
    tile.style.order = at.has(i) ? at.get(i) : order.length + i;
    tile.style.opacity = at.has(i) ? '' : '.3';
    const c = tile.querySelector('canvas');
    if (c) c.style.transform = `rotate(${rot[i] || 0}deg)`;
  });
}
